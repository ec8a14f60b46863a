#!/usr/bin/env python3
"""Whole-process benchmarks of the accessibility sub-commands on a private
X display with the accessibility bus.

  /usr/bin/python3 bench/ax_bench.py [build-dir] [runs]

1. `ax-active-speaker` on a GTK window of about 4000 elements (one speaker
   label among them), against `atspi_walk`, the same breadth-first walk
   with libatspi's synchronous calls, in the same run. Goals: a median of
   0.25 s, and at least 10 times faster than the walk.
2. `ax-read` on the same window and on a small one: medians.
"""
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
import services  # noqa: E402

APP = os.path.join(ROOT, "tests", "accessibility", "ax_app.py")


def timed(args, env):
    t = time.perf_counter()
    r = subprocess.run(args, env=env, capture_output=True)
    elapsed = time.perf_counter() - t
    if r.returncode != 0:
        raise RuntimeError("%s failed: %d %s" % (args, r.returncode, r.stderr))
    return elapsed * 1000, r.stdout


def median_of(args, env, runs):
    times = []
    out = None
    for _ in range(runs):
        ms, out = timed(args, env)
        times.append(ms)
    return statistics.median(times), min(times), max(times), out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    helper = os.path.join(build, "helper", "vesko-helper")
    walker = os.path.join(build, "bench", "atspi_walk")
    with services.AccessibilityDesktop() as desk:
        big = desk.start_app(["/usr/bin/python3", APP, json.dumps({
            "entry": "some text", "filler": 3900,
            "labels": [{"text": "Jane Doe is speaking", "depth": 3}]})])
        pid = str(big.pid)
        speaker = [helper, "ax-active-speaker", "--pid", pid]
        timed(speaker, desk.env)  # the toolkit builds its cache on the first request
        ms, lo, hi, out = median_of(speaker, desk.env, runs)
        walks = [timed([walker, pid], desk.env)[1].split() for _ in range(3)]
        elements = int(walks[0][0])
        walk_ms = statistics.median(float(w[1]) * 1000 for w in walks)
        print("ax-active-speaker on %d elements: median %.1f ms (min %.1f, max %.1f) -> %s"
              % (elements, ms, lo, hi, out.decode().strip()))
        print("synchronous libatspi walk of the same window: median %.1f ms" % walk_ms)
        print("ratio walk / ax-active-speaker %.1f (goal >= 10); goal median <= 250 ms"
              % (walk_ms / ms))
        for name, args in [("ax-read", []), ("ax-read --probe", ["--probe"])]:
            ms, lo, hi, _ = median_of([helper, "ax-read", "--pid", pid, *args], desk.env, runs)
            print("%s on the same window: median %.1f ms (min %.1f, max %.1f)"
                  % (name, ms, lo, hi))
        big.kill()
        big.wait()
        small = desk.start_app(["/usr/bin/python3", APP, json.dumps({"entry": "some text"})])
        ms, lo, hi, _ = median_of([helper, "ax-read", "--pid", str(small.pid)], desk.env, runs)
        print("ax-read on a small window: median %.1f ms (min %.1f, max %.1f)" % (ms, lo, hi))
        small.kill()
        small.wait()


if __name__ == "__main__":
    main()
