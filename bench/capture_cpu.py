#!/usr/bin/env python3
"""CPU cost of capture-record on each private audio server (PulseAudio, then
PipeWire with WirePlumber and pipewire-pulse): the helper's user+system CPU
seconds per minute of recording (whole process), and the server's (every
process of it), for a full capture (app tap + microphone) with a live
stream.

    python3 bench/capture_cpu.py [seconds] [runs]
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import services  # noqa: E402

HELPER = os.environ.get("VESKO_HELPER", os.path.join(HERE, "..", "build", "helper", "vesko-helper"))


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def one_run(server_class, seconds):
    with server_class() as pa, tempfile.TemporaryDirectory() as d:
        tone = os.path.join(d, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", tone, "synth", str(seconds + 5),
                        "sine", "440"], check=True)
        for dev, app in (("speakers", "org.example.Meeting"), ("micsink", "org.example.Mic")):
            pa.spawn(["paplay", "--device=" + dev, "--property=application.id=" + app, tone])
        time.sleep(0.5)
        servers = pa.pids
        r, w = os.pipe()
        p = subprocess.Popen([HELPER, "capture-record", "--mic", os.path.join(d, "m.wav"),
                              "--system", os.path.join(d, "s.wav"), "--pcm-out", str(w),
                              "--system-app", "org.example.Meeting"],
                             env=pa.env, stdout=subprocess.PIPE, pass_fds=(w,))
        os.close(w)
        threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(r, 65536), b"")],
                         daemon=True).start()
        p.stdout.readline()  # recording
        server0 = sum(cpu_of(s) for s in servers)
        helper0 = cpu_of(p.pid)
        time.sleep(seconds)
        helper1 = cpu_of(p.pid)
        server1 = sum(cpu_of(s) for s in servers)
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=15)
        per_min = 60.0 / seconds
        return (helper1 - helper0) * per_min, (server1 - server0) * per_min


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    for server_class in services.AUDIO_SERVERS:
        results = [one_run(server_class, seconds) for _ in range(runs)]
        helper = sorted(h for h, _ in results)
        server = sorted(s for _, s in results)
        h, sv = helper[len(helper) // 2], server[len(server) // 2]
        print("capture-record on %s, %g s x %d runs, CPU seconds per minute of recording" % (
            server_class.name, seconds, runs))
        print("  helper (whole process): median %.3f  (min %.3f, max %.3f)" %
              (h, helper[0], helper[-1]))
        print("  audio server:           median %.3f  (min %.3f, max %.3f)" %
              (sv, server[0], server[-1]))
        print("  helper per hour: %.1f CPU s; server / helper %.2f" % (h * 60, sv / h))


if __name__ == "__main__":
    main()
