#!/usr/bin/env python3
"""Whole-process benchmarks of audio-activity on each private audio server
(PulseAudio, then PipeWire with pipewire-pulse).

  python3 bench/activity_bench.py [build-dir] [runs]

1. `vesko-helper audio-activity` against `pactl list sink-inputs`, run
   alternately on the same server (two players and a recorder connected);
   goal: the helper's median at most 1.0 times pactl's.
2. `audio-activity --listen`: time from a stream starting, as another
   subscriber (`pactl subscribe`) sees its "new sink-input" event, to the
   helper's snapshot line; the median is reported.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
import audio_fixtures as af  # noqa: E402
import services  # noqa: E402
from timing import timed  # noqa: E402


def snapshot_bench(pa, helper, runs):
    ours, theirs = [], []
    cmd_ours = [helper, "audio-activity"]
    cmd_theirs = ["pactl", "list", "sink-inputs"]
    for _ in range(20):
        timed(cmd_ours, pa.env), timed(cmd_theirs, pa.env)
    for _ in range(runs):
        ours.append(timed(cmd_ours, pa.env))
        theirs.append(timed(cmd_theirs, pa.env))
    a, b = statistics.median(ours), statistics.median(theirs)
    print("audio-activity        median %.2f ms (p10 %.2f, p90 %.2f)" % (
        a, *statistics.quantiles(ours, n=10)[::8]))
    print("pactl list sink-inputs median %.2f ms (p10 %.2f, p90 %.2f)" % (
        b, *statistics.quantiles(theirs, n=10)[::8]))
    print("ratio %.2f (goal <= 1.0)" % (a / b))


def listen_bench(pa, helper, runs):
    events = []
    sub = pa.spawn(["pactl", "subscribe"], stdout=subprocess.PIPE)

    def pump():
        for line in sub.stdout:
            if b"'new' on sink-input" in line:
                events.append(time.monotonic())
    threading.Thread(target=pump, daemon=True).start()
    listener = subprocess.Popen([helper, "audio-activity", "--listen"], env=pa.env,
                                stdout=subprocess.PIPE, text=True)
    lines = af.Lines(listener.stdout)
    assert json.loads(lines.next())["event"] == "ready"
    time.sleep(0.3)
    latencies = []
    for _ in range(runs):
        before = len(events)
        player = pa.spawn(["paplay", "--device=speakers", "--latency-msec=50", af.tone_wav()])
        line = lines.next()
        got = time.monotonic()
        assert line and json.loads(line)["outputActive"] is True, line
        deadline = time.monotonic() + 2
        while len(events) == before and time.monotonic() < deadline:
            time.sleep(0.001)
        latencies.append((got - events[before]) * 1000)
        player.kill()
        player.wait()
        lines.next()  # the sink going idle
        while not lines.quiet_for(0.2):
            pass
    listener.kill()
    listener.wait()
    print("listen: stream start -> snapshot line median %.2f ms (min %.2f, max %.2f, %d runs)" % (
        statistics.median(latencies), min(latencies), max(latencies), len(latencies)))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    helper = os.path.join(build, "helper", "vesko-helper")
    for server in services.AUDIO_SERVERS:
        print("-- on %s" % server.name)
        with server() as pa:
            for device in ("speakers", "micsink"):
                pa.spawn(["paplay", "--device=" + device, "--latency-msec=50", af.tone_wav()])
            pa.spawn(["parec", "--device=micsink.monitor", "--latency-msec=50"])
            time.sleep(0.5)
            snapshot_bench(pa, helper, runs)
        with server() as pa:
            listen_bench(pa, helper, max(runs // 10, 10))


if __name__ == "__main__":
    main()
