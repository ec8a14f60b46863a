"""Latency of fn-listen's shortcut source against a plain D-Bus client."""
import os
import select
import statistics
import subprocess
import sys
import time

build, rounds = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "lib"))
import services  # noqa: E402

helper = os.path.join(build, "helper", "vesko-helper")


def first_line(proc, timeout=30):
    """Seconds until the process's first whole line on stdout."""
    out = proc.stdout.fileno()
    got = b""
    while b"\n" not in got:
        if not select.select([out], [], [], timeout)[0]:
            raise RuntimeError("no line")
        got += os.read(out, 4096)
    return got


def arrival(fds, start):
    """Milliseconds from start until each of fds has a line."""
    left, times = dict(fds), {}
    while left:
        ready, _, _ = select.select(list(left.values()), [], [], 30)
        if not ready:
            raise RuntimeError("a line never came")
        now = time.perf_counter_ns()
        for name, fd in list(left.items()):
            if fd in ready:
                os.read(fd, 65536)
                times[name] = (now - start) / 1e6
                del left[name]
    return times


with services.ShortcutPortal() as portal:
    env = portal.env
    # Start to ready, the shortcut bound at once; a gdbus call to the portal
    # as the yardstick (a process that connects and waits for one answer).
    ready, call = [], []
    for _ in range(20):
        t = time.perf_counter_ns()
        p = subprocess.Popen([helper, "fn-listen"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        first_line(p)
        ready.append((time.perf_counter_ns() - t) / 1e6)
        p.kill()
        p.wait()
        p.stdout.close()
        t = time.perf_counter_ns()
        subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.portal.Desktop", "-o",
                        "/org/freedesktop/portal/desktop", "-m",
                        "org.freedesktop.DBus.Properties.Get",
                        "org.freedesktop.portal.GlobalShortcuts", "version"],
                       env=env, capture_output=True, check=True)
        call.append((time.perf_counter_ns() - t) / 1e6)

    listener = subprocess.Popen([helper, "fn-listen"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, bufsize=0)
    first_line(listener)
    monitor = subprocess.Popen(["gdbus", "monitor", "--session", "--dest",
                                "org.freedesktop.portal.Desktop", "--object-path",
                                "/org/freedesktop/portal/desktop"],
                               env=env, stdout=subprocess.PIPE, bufsize=0)
    first_line(monitor)  # its banner
    time.sleep(0.5)
    if select.select([monitor.stdout], [], [], 0)[0]:
        os.read(monitor.stdout.fileno(), 65536)
    fds = {"helper": listener.stdout.fileno(), "monitor": monitor.stdout.fileno()}
    own, seen = [], []
    for i in range(rounds):
        start = time.perf_counter_ns()
        portal.backend.stdin.write(("%s push-to-talk\n" % ("activate", "deactivate")[i % 2])
                                   .encode())
        portal.backend.stdin.flush()
        t = arrival(fds, start)
        portal.wait_call("done")
        own.append(t["helper"] - t["monitor"])
        seen.append(t["monitor"])
    listener.kill()
    monitor.kill()
    for p in (listener, monitor):
        p.wait()
        p.stdout.close()

own.sort()
print(f"start to ready median {statistics.median(ready):.1f} ms (gdbus call to the portal "
      f"{statistics.median(call):.1f} ms, ratio {statistics.median(ready) / statistics.median(call):.2f}); "
      f"goal: within 50 ms")
print(f"shortcut signal: the backend's emit to gdbus monitor's line median "
      f"{statistics.median(seen):.3f} ms; the listener's line after the monitor's, median "
      f"{statistics.median(own):.3f} ms (p90 {own[int(len(own) * 0.9)]:.3f}); goal: under 1 ms")
