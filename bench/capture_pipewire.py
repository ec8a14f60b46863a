#!/usr/bin/env python3
"""capture-record on one headless PipeWire (WirePlumber, pipewire-pulse), side
by side in one run:

- CPU seconds per minute above idle (two native players, nothing recording),
  server (pipewire + wireplumber + pipewire-pulse) + client, for the
  microphone and one application: the helper on PipeWire's own protocol, the
  helper through pipewire-pulse (PipeWire's socket hidden from it), and
  `pw-record | sox` for the same two streams (the yardstick);
- latency from a burst played into the application's stream to the frame of
  --pcm-out that carries it, against `pw-record --latency=10ms` of the same
  stream.

    python3 bench/capture_pipewire.py [seconds] [rounds]
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
sys.path.insert(0, HERE)
import services  # noqa: E402
from capture_pipeline import (APP, RATE, Feeder, arrivals, match, parec_reader, pcm_reader,  # noqa: E402
                              pct, stop)

HELPER = os.environ.get("VESKO_HELPER", os.path.join(HERE, "..", "build", "helper", "vesko-helper"))
MEETING = "org.example.Meeting"


def cpu_of(pid):
    """CPU seconds of pid's threads so far, to the nanosecond: the scheduler's
    own count (/proc's stat counts whole clock ticks, a tenth or more of what
    a client that runs a few ms a second spends in a round)."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0.0
    total = 0
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that has just ended
    return total / 1e9


def serial_of(pa, app_id):
    for _ in range(100):
        dump = json.loads(subprocess.run(["pw-dump"], env=pa.native_env, capture_output=True,
                                         text=True).stdout)
        for o in dump:
            props = (o.get("info") or {}).get("props") or {}
            if o["type"].endswith("Node") and props.get("application.id") == app_id and \
                    props.get("media.class") == "Stream/Output/Audio":
                return str(props["object.serial"])
        time.sleep(0.05)
    raise RuntimeError("no stream of " + app_id)


def measure(pa, clients, seconds):
    """CPU seconds per minute of the server and of clients over seconds."""
    servers = pa.pids
    s0, c0 = sum(map(cpu_of, servers)), sum(map(cpu_of, clients))
    time.sleep(seconds)
    s1, c1 = sum(map(cpu_of, servers)), sum(map(cpu_of, clients))
    return (s1 - s0) * 60 / seconds, (c1 - c0) * 60 / seconds


def helper_run(pa, d, seconds, env):
    r, w = os.pipe()
    p = subprocess.Popen([HELPER, "capture-record", "--mic", os.path.join(d, "m.wav"),
                          "--system", os.path.join(d, "s.wav"), "--pcm-out", str(w),
                          "--system-app", MEETING], env=env, stdout=subprocess.PIPE, pass_fds=(w,))
    os.close(w)
    threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(r, 65536), b"")],
                     daemon=True).start()
    p.stdout.readline()  # recording
    time.sleep(1)
    got = measure(pa, [p.pid], seconds)
    p.send_signal(signal.SIGTERM)
    p.communicate(timeout=15)
    os.close(r)
    return got


def yardstick_run(pa, d, seconds, meeting_serial):
    procs = []
    for name, target, props in (("a", meeting_serial, "{ }"),
                                ("m", "micsink", "{ stream.capture.sink = true }")):
        rec = pa.spawn(["pw-record", "--target", target, "-P", props, "--rate", "48000",
                        "--channels", "2", "--format", "f32", "-"], stdout=subprocess.PIPE)
        sox = subprocess.Popen(["sox", "-t", "raw", "-r", "48000", "-c", "2", "-e", "float", "-b",
                                "32", "-", "-r", "16000", "-c", "1", "-b", "16",
                                os.path.join(d, name + ".wav")], stdin=rec.stdout)
        rec.stdout.close()
        procs += [rec, sox]
    time.sleep(1)
    got = measure(pa, [p.pid for p in procs], seconds)
    stop(procs)
    return got


def latency_run(pa, d, seconds):
    feeder = Feeder(pa)
    serial = serial_of(pa, APP)
    r, w = os.pipe()
    helper = subprocess.Popen([HELPER, "capture-record", "--mic", os.path.join(d, "lm.wav"),
                               "--system", os.path.join(d, "ls.wav"), "--pcm-out", str(w),
                               "--system-app", APP], env=pa.env, stdout=subprocess.PIPE,
                              pass_fds=(w,))
    os.close(w)
    ours, theirs = [], []
    reader = threading.Thread(target=pcm_reader, args=(r, ours), daemon=True)
    reader.start()
    helper.stdout.readline()
    rec = pa.spawn(["pw-record", "--latency=10ms", "--target", serial, "--rate", str(RATE),
                    "--channels", "2", "--format", "f32", "-"], stdout=subprocess.PIPE)
    threading.Thread(target=parec_reader, args=(rec, theirs), daemon=True).start()
    time.sleep(2.5)
    feeder.onsets.clear()
    time.sleep(seconds)
    onsets = list(feeder.onsets)
    feeder.stop()
    helper.send_signal(signal.SIGTERM)
    helper.communicate(timeout=15)
    reader.join(5)
    os.close(r)
    stop([rec])
    onsets = onsets[:-1]
    return match(onsets, arrivals(ours, True)), match(onsets, arrivals(theirs, True)), len(onsets)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    rows = {"idle": [], "native": [], "pulse": [], "yard": []}
    with tempfile.TemporaryDirectory() as d, services.PipeWireServer() as pa:
        tone = os.path.join(d, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "3600", "sine",
                        "440"], check=True)
        pa.spawn(["pw-play", "-P", '{ application.id = "%s" }' % MEETING, tone])
        pa.spawn(["pw-play", "--target", "micsink", "-P", '{ application.id = "org.example.Mic" }',
                  tone])
        serial = serial_of(pa, MEETING)
        time.sleep(1)
        hidden = dict(pa.env, PIPEWIRE_REMOTE="vesko-no-such-pipewire")
        for _ in range(rounds):
            rows["idle"].append(measure(pa, [], seconds))
            rows["native"].append(helper_run(pa, d, seconds, pa.env))
            rows["pulse"].append(helper_run(pa, d, seconds, hidden))
            rows["yard"].append(yardstick_run(pa, d, seconds, serial))
    idle = sorted(s for s, _ in rows["idle"])[len(rows["idle"]) // 2]
    print("capture-record on PipeWire, microphone + one app, %g s x %d rounds, CPU s per minute"
          % (seconds, rounds))
    print("  idle server: %s" % ", ".join("%.3f" % s for s, _ in rows["idle"]))
    above = {}
    for key, label in (("native", "helper, PipeWire's own protocol"),
                       ("pulse", "helper through pipewire-pulse"),
                       ("yard", "pw-record | sox")):
        vals = [(s, c, s - idle + c) for s, c in rows[key]]
        above[key] = sorted(v[2] for v in vals)[len(vals) // 2]
        print("  %-32s server %s; client %s; above idle (server + client) median %.3f" % (
            label, ", ".join("%.3f" % v[0] for v in vals), ", ".join("%.3f" % v[1] for v in vals),
            above[key]))
    print("  ratio native / through pipewire-pulse %.2f; native / pw-record|sox %.2f" % (
        above["native"] / max(above["pulse"], 1e-9), above["native"] / max(above["yard"], 1e-9)))
    # Each round's own ratios, above that round's own idle (the server's idle
    # drifts with the machine's load), for the spread.
    per = {k: [s - i + c for (s, c), (i, _) in zip(rows[k], rows["idle"])]
           for k in ("native", "pulse", "yard")}
    for key, label in (("pulse", "through pipewire-pulse"), ("yard", "pw-record|sox")):
        r = [n / max(y, 1e-9) for n, y in zip(per["native"], per[key])]
        print("  per round native / %s: %s" % (label, ", ".join("%.2f" % v for v in r)))
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as d, services.PipeWireServer() as pa:
            ours, theirs, n = latency_run(pa, d, max(seconds, 10))
        print("  stream latency, %d onsets: --pcm-out median %.0f ms (p90 %.0f, %d seen); "
              "pw-record --latency=10ms median %.0f ms (p90 %.0f, %d seen); ratio %.2f" %
              (n, pct(ours, 0.5), pct(ours, 0.9), len(ours), pct(theirs, 0.5), pct(theirs, 0.9),
               len(theirs), pct(ours, 0.5) / max(pct(theirs, 0.5), 1e-9)))


if __name__ == "__main__":
    main()
