#!/usr/bin/env python3
"""Whole-process benchmarks of the accessibility sub-commands on a private
X display with the accessibility bus.

  /usr/bin/python3 bench/ax_bench.py [build-dir] [runs]

On GTK windows of 400, 4,000 and 40,000 elements, and on a 400-element
meeting window of an application that also holds a 40,000-element window,
`ax-read` and `ax-active-speaker` run interleaved with `atspi_walk`, the
same breadth-first walk with libatspi's synchronous calls: medians of the
wall time and of the peak RSS, as ratios against the walk of the same run,
and each answer. Goals: both sub-commands at most 0.3 times the walk, with
the right answer (the speaker named where the window is small enough to
scan whole; on the 40,000-element window "bounded" after examining some of
it, never none), and an RSS at most 1.5 times the walk's. `ax-read` on a
small window: median.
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
SPEAKER = [{"text": "Jane Doe is speaking", "depth": 3}]


def spoken(a):
    return a == {"v": 1, "kind": "ax-active-speaker", "result": "speaker", "name": "Jane Doe"}


def bounded(a):
    # Too large to cover: any scan ends at a bound; one that examined
    # nothing is blind.
    return a["result"] == "bounded" and a["scanned"] > 0


FIXTURES = [
    ("400 elements", {"filler": 350}, spoken, "the speaker"),
    ("4,000 elements", {"filler": 3900}, spoken, "the speaker"),
    ("400-element window, 40,000 more in the application", {"filler": 350, "other": 40000},
     spoken, "the speaker"),
    ("40,000 elements", {"filler": 40000}, bounded, "bounded after examining some"),
]


def measured(args, env):
    """Wall seconds, peak RSS in kB, exit code and output of one process."""
    t = time.perf_counter()
    p = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - t
    p.returncode = os.waitstatus_to_exitcode(status)
    p.stdout.close()
    p.stderr.close()
    return elapsed, usage.ru_maxrss, p.returncode, out, err


def bench(desk, helper, walker, name, layout, right, want, runs):
    app = desk.start_app(["/usr/bin/python3", APP, json.dumps(
        dict(layout, entry="some text", labels=SPEAKER))])
    pid = str(app.pid)
    commands = {
        "ax-read": [helper, "ax-read", "--pid", pid],
        "ax-active-speaker": [helper, "ax-active-speaker", "--pid", pid],
        "walk": [walker, pid],
    }
    # The toolkit builds its cache for the first client that listens.
    measured(commands["ax-active-speaker"], desk.env)
    times = {k: [] for k in commands}
    rss = {k: [] for k in commands}
    answers = {k: {} for k in commands}
    for _ in range(runs):
        for k, args in commands.items():
            s, kb, code, out, err = measured(args, desk.env)
            times[k].append(s)
            rss[k].append(kb)
            if k == "walk":
                text = "%s elements" % out.split()[0].decode()
            elif code == 0:
                text = out.decode().strip()
            else:
                text = "exit %d %s" % (code, err.decode().strip())
            answers[k][text] = answers[k].get(text, 0) + 1
    app.kill()
    app.wait()
    app.stdout.close()
    desk.procs.remove(app)
    walk = statistics.median(times["walk"])
    walk_rss = statistics.median(rss["walk"])
    print("== %s (walk: %s, median %.0f ms, RSS %.0f MB)"
          % (name, " ".join(answers["walk"]), walk * 1000, walk_rss / 1024))
    for k in ("ax-read", "ax-active-speaker"):
        t = statistics.median(times[k])
        m = statistics.median(rss[k])
        verdict = ""
        if k == "ax-active-speaker":
            ok = all(a.startswith("{") and right(json.loads(a)) for a in answers[k])
            verdict = " right" if ok else " WRONG (want %s)" % want
        print("  %-17s median %6.1f ms = %.2fx walk (goal <= 0.3); RSS %5.1f MB = %.2fx walk "
              "(goal <= 1.5); answers %s%s"
              % (k, t * 1000, t / walk, m / 1024, m / walk_rss, summary(answers[k]), verdict))


def summary(answers):
    """Each answer with its count; "bounded" ones by their range of "scanned"."""
    scanned = []
    out = {}
    for a, n in answers.items():
        if a.startswith("{") and json.loads(a).get("result") == "bounded":
            scanned += [json.loads(a)["scanned"]] * n
        else:
            out[a] = n
    if scanned:
        out["bounded, scanned %d..%d (median %d)" % (
            min(scanned), max(scanned), statistics.median(scanned))] = len(scanned)
    return out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    helper = os.path.join(build, "helper", "vesko-helper")
    walker = os.path.join(build, "bench", "atspi_walk")
    only = sys.argv[3] if len(sys.argv) > 3 else None
    with services.AccessibilityDesktop() as desk:
        for name, layout, right, want in FIXTURES:
            if only is None or only in name:
                bench(desk, helper, walker, name, layout, right, want, runs)
        small = desk.start_app(["/usr/bin/python3", APP, json.dumps({"entry": "some text"})])
        times = [measured([helper, "ax-read", "--pid", str(small.pid)], desk.env)[0]
                 for _ in range(runs)]
        print("== ax-read on a small window: median %.1f ms (min %.1f, max %.1f)"
              % (statistics.median(times) * 1000, min(times) * 1000, max(times) * 1000))
        small.kill()
        small.wait()


if __name__ == "__main__":
    main()
