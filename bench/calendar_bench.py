#!/usr/bin/env python3
"""calendar-events --attendees end to end as a whole process, over a private
Evolution Data Server whose calendar holds 500 occurrences in the window (320
of them from 40 daily series), against the yardstick: a plain libecal client
(bench/ecal_list.c) that lists the same occurrences and does nothing else.
Goal: the helper's median under 100 ms.

    bench/calendar_bench.py [build] [--runs N]
"""
import argparse
import datetime as dt
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import services  # noqa: E402

IDENTITY = """[Data Source]
DisplayName=Me
Enabled=true
Parent=

[Mail Identity]
Address=me@example.com
"""


def store():
    today = dt.datetime.now(dt.timezone.utc).replace(hour=0, minute=0, second=0, microsecond=0)
    fmt = lambda t: t.strftime("%Y%m%dT%H%M%SZ")  # noqa: E731
    people = "".join("ATTENDEE;CN=Guest %d;PARTSTAT=ACCEPTED:mailto:guest%d@example.com\n"
                     % (k, k) for k in range(12))
    people += "ATTENDEE;CN=Me;PARTSTAT=ACCEPTED:mailto:me@example.com\n"
    out = ["BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//vesko bench//EN\n"]
    for i in range(180):
        t = today + dt.timedelta(hours=1, minutes=i * 60)
        out.append("BEGIN:VEVENT\nUID:single-%d\nDTSTART:%s\nDTEND:%s\nSUMMARY:Meeting %d\n"
                   "LOCATION:Room %d / https://acme.zoom.us/j/%d\n%sEND:VEVENT\n"
                   % (i, fmt(t), fmt(t + dt.timedelta(minutes=30)), i, i, 9000 + i, people))
    for i in range(40):
        t = today + dt.timedelta(hours=8, minutes=i * 15)
        out.append("BEGIN:VEVENT\nUID:series-%d\nDTSTART:%s\nDTEND:%s\nRRULE:FREQ=DAILY;COUNT=10\n"
                   "SUMMARY:Daily %d\nURL:https://meet.google.com/abc-defg-%03d\n%sEND:VEVENT\n"
                   % (i, fmt(t), fmt(t + dt.timedelta(minutes=15)), i, i, people))
    out.append("END:VCALENDAR\n")
    return "".join(out).replace("\n", "\r\n")


def timed(args, env):
    t = time.perf_counter()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = p.communicate()
    wall = time.perf_counter() - t
    return wall * 1000, out, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--runs", type=int, default=60)
    ap.add_argument("--warmup", type=int, default=5)
    opts = ap.parse_args()
    helper = os.path.join(opts.build, "helper", "vesko-helper")
    yardstick = os.path.join(opts.build, "bench", "ecal_list")

    with services.SessionBus(activation=False) as bus, \
            services.EvolutionDataServer(bus, store(), {"me": IDENTITY}) as eds:
        env = dict(eds.env, TZ="UTC")
        commands = {
            "calendar-events --attendees": [helper, "calendar-events", "--attendees"],
            "libecal client (yardstick)": [yardstick, "-v"],
            "vesko-helper --version": [helper, "--version"],
        }
        times = {name: [] for name in commands}
        cpu = []
        phases = []
        for i in range(opts.warmup + opts.runs):
            for name, args in commands.items():
                r0 = os.times()
                ms, out, err = timed(args, env)
                r1 = os.times()
                if name.startswith("calendar"):
                    if not out.startswith(b'{"v":1,"kind":"calendar-events","authorization":"authorized"'):
                        sys.exit("helper answered %r %r" % (out[:200], err))
                    if i >= opts.warmup:
                        cpu.append((r1.children_user + r1.children_system
                                    - r0.children_user - r0.children_system) * 1000)
                elif name.startswith("libecal"):
                    if int(out) != 500:
                        sys.exit("the store lists %s occurrences, not 500" % out)
                    if i >= opts.warmup:
                        phases.append([float(x.split()[1]) for x in err.decode().split(", ")])
                if i >= opts.warmup:
                    times[name].append(ms)
        medians = {}
        for name, ts in times.items():
            ts.sort()
            medians[name] = statistics.median(ts)
            print("%-30s median %6.1f ms   p10 %6.1f   p90 %6.1f   (%d runs)" % (
                name, medians[name], ts[len(ts) // 10], ts[len(ts) * 9 // 10], len(ts)))
        reg, con, gen = (statistics.median(p[k] for p in phases) for k in range(3))
        print("yardstick steps (medians): registry %.1f ms, connecting the calendars %.1f ms, "
              "generating the occurrences %.1f ms" % (reg, con, gen))
        print("helper CPU (user+system) median %.1f ms" % statistics.median(cpu))
        h, y = medians["calendar-events --attendees"], medians["libecal client (yardstick)"]
        print("ratio to the yardstick %.2f; goal under 100 ms: %s" % (
            h / y, "met" if h < 100 else "MISSED"))


if __name__ == "__main__":
    main()
