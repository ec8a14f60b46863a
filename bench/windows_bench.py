"""The figures of bench/windows.sh."""
import json
import os
import re
import subprocess
import sys
import statistics
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "windows"))
import xdesk  # noqa: E402

BUILD = os.environ.get("VESKO_BUILD", "build")
HELPER = os.path.join(BUILD, "helper", "vesko-helper")
HELLO = os.path.join(BUILD, "bench", "hello_cpp")
COUNTS = (200, 2000)
QUIET = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]


def medians(commands, rounds=200, warmup=10):
    """Medians in ms of whole processes, each command a list of words with
    its environment, run in turn round after round so that the load of the
    machine falls on all alike."""
    times = [[] for _ in commands]
    for round in range(warmup + rounds):
        for i, (args, env) in enumerate(commands):
            start = time.perf_counter()
            pid = os.posix_spawn(args[0], args, env, file_actions=QUIET)
            _, status = os.waitpid(pid, 0)
            elapsed = time.perf_counter() - start
            if os.waitstatus_to_exitcode(status) != 0:
                raise RuntimeError("%s failed" % args)
            if round >= warmup:
                times[i].append(elapsed * 1000)
    return [statistics.median(t) for t in times]


def round_trips(desk, args):
    """Waits for the X server: each time the helper, having written requests
    to the X socket, reads replies again (the connection set-up included)."""
    r = subprocess.run(["strace", "-f", "-yy", "-e",
                        "trace=connect,writev,sendmsg,write,recvmsg,recvfrom,read"] + args,
                       env=desk.env, capture_output=True, text=True, check=True)
    fd, waits, wrote = None, 0, False
    for line in r.stderr.splitlines():
        line = re.sub(r"^\[pid +\d+\] ", "", line)  # the connection is made on a thread
        m = re.match(r"connect\((\d+)<.*X11-unix", line)
        if m:
            fd = m.group(1)
            continue
        if fd is None:
            continue
        if re.match(r"(writev|sendmsg|write)\(%s<" % fd, line):
            wrote = True
        elif re.match(r"(recvmsg|recvfrom|read)\(%s<" % fd, line) and wrote:
            waits, wrote = waits + 1, False
    return waits


def open_desktop(count):
    """A desktop with count windows open, one of them a fullscreen video:
    the ids window-onscreen asks about."""
    desk = xdesk.Desktop()
    first = int(desk.cmd("many", count - 1))
    video = desk.cmd("create", 300, 200)
    desk.show_fullscreen(video)
    desk.set_inhibitors(session=[{"flags": 8, "xid": int(video)}])
    listed = lambda: len(desk.xprop("-root", "_NET_CLIENT_LIST_STACKING").split(",")) >= count
    if not desk.settle(listed, 120):
        raise RuntimeError("the window manager did not take every window")
    check = json.loads(subprocess.run([HELPER, "fullscreen-video"], env=desk.env,
                                      capture_output=True, text=True).stdout)
    assert check["displays"], check
    return desk, [str(first), str(first + 1), video]


def main():
    desks = []
    try:
        for count in COUNTS:
            desks.append(open_desktop(count))
        commands = [([HELLO], desks[0][0].env)]
        for desk, ids in desks:
            commands += [(["/usr/bin/xprop", "-root", "_NET_CLIENT_LIST_STACKING"], desk.env),
                         ([HELPER, "window-onscreen"] + ids, desk.env),
                         ([HELPER, "fullscreen-video"], desk.env)]
        hello, *rest = medians(commands)
        figures = {count: rest[3 * i:3 * i + 3] for i, count in enumerate(COUNTS)}
        print(f"medians of runs taken in turn: hello_cpp {hello:.2f} ms")
        for (desk, ids), count in zip(desks, COUNTS):
            xprop, onscreen, fullscreen = figures[count]
            print(f"{count} windows open: xprop {xprop:.2f} ms")
            for name, value, args in [("window-onscreen", onscreen, ["window-onscreen"] + ids),
                                      ("fullscreen-video", fullscreen, ["fullscreen-video"])]:
                # Least of a few runs: a busy server can split one batch's writes.
                rt = min(round_trips(desk, [HELPER] + args) for _ in range(5))
                print(f"  {name}: median {value:.2f} ms, {value / hello:.1f}x hello_cpp, "
                      f"{value / xprop:.2f}x xprop; {rt} X round trips per call")
        small, large = figures[COUNTS[0]], figures[COUNTS[1]]
        print(f"{COUNTS[1]} windows against {COUNTS[0]}: xprop {large[0] / small[0]:.2f}x, "
              f"window-onscreen {large[1] / small[1]:.2f}x (goal <= 1.5x), "
              f"fullscreen-video {large[2] / small[2]:.2f}x")
        # The same without the session services, whose fakes answer slowly.
        desk = desks[0][0]
        quiet = dict(desk.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent",
                     DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        alone, hello = medians([([HELPER, "fullscreen-video"], quiet), ([HELLO], quiet)])
        print(f"  fullscreen-video at {COUNTS[0]} windows without reachable session services: "
              f"median {alone:.2f} ms, {alone / hello:.1f}x hello_cpp (the rest is D-Bus and the "
              f"services' fakes)")
    finally:
        for desk, _ in desks:
            desk.stop()


if __name__ == "__main__":
    main()
