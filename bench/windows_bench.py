"""The figures of bench/windows.sh."""
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "windows"))
import xdesk  # noqa: E402

BUILD = os.environ.get("VESKO_BUILD", "build")
HELPER = os.path.join(BUILD, "helper", "vesko-helper")
HELLO = os.path.join(BUILD, "bench", "hello_cpp")


def medians(desk, commands):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["hyperfine", "-N", "--warmup", "10", "--runs", "200", "--export-json",
                        out.name] + commands, env=desk.env, check=True,
                       stdout=subprocess.DEVNULL)
        return [r["median"] * 1000 for r in json.load(open(out.name))["results"]]


def round_trips(desk, args):
    """Waits for the X server: each time the helper, having written requests
    to the X socket, blocks for its replies (the connection set-up included)."""
    r = subprocess.run(["strace", "-yy", "-e", "trace=connect,poll,writev,sendmsg,write"] + args,
                       env=desk.env, capture_output=True, text=True, check=True)
    fd, waits, wrote = None, 0, False
    for line in r.stderr.splitlines():
        m = re.match(r"connect\((\d+)<.*X11-unix", line)
        if m:
            fd = m.group(1)
            continue
        if fd is None:
            continue
        if re.match(r"(writev|sendmsg|write)\(%s<" % fd, line):
            wrote = True
        elif re.match(r"poll\(\[\{fd=%s<[^}]*events=POLLIN\}\]" % fd, line) and wrote:
            waits, wrote = waits + 1, False
    return waits + 1  # the set-up reply is read without a poll


def main():
    desk = xdesk.Desktop()
    try:
        first = int(desk.cmd("many", 199))
        video = desk.cmd("create", 300, 200)
        desk.show_fullscreen(video)
        desk.set_inhibitors(session=[{"flags": 8, "xid": int(video)}])
        check = json.loads(subprocess.run([HELPER, "fullscreen-video"], env=desk.env,
                                          capture_output=True, text=True).stdout)
        assert check["displays"], check
        ids = [str(first), str(first + 1), video]
        commands = [HELLO, "xprop -root _NET_CLIENT_LIST_STACKING",
                    HELPER + " window-onscreen " + " ".join(ids), HELPER + " fullscreen-video"]
        hello, xprop, onscreen, fullscreen = medians(desk, commands)
        # The same without the session services, whose fakes answer slowly.
        quiet = dict(desk.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent",
                     DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        saved, desk.env = desk.env, quiet
        try:
            (alone,) = medians(desk, [HELPER + " fullscreen-video"])
        finally:
            desk.env = saved
        print(f"200 windows open; medians: hello_cpp {hello:.2f} ms, xprop {xprop:.2f} ms")
        for name, value, args in [("window-onscreen", onscreen, ["window-onscreen"] + ids),
                                  ("fullscreen-video", fullscreen, ["fullscreen-video"])]:
            # Least of a few runs: a busy server can split one batch's writes.
            rt = min(round_trips(desk, [HELPER] + args) for _ in range(5))
            print(f"  {name}: median {value:.2f} ms (goal < 10 ms), {value / hello:.1f}x hello_cpp, "
                  f"{value / xprop:.2f}x xprop; {rt} X round trips per call")
        print(f"  fullscreen-video without reachable session services: median {alone:.2f} ms, "
              f"{alone / hello:.1f}x hello_cpp (the rest is D-Bus and the services' fakes)")
    finally:
        desk.stop()


if __name__ == "__main__":
    main()
