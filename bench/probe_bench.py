#!/usr/bin/env python3
"""meeting-probe against `pactl list sink-inputs` on a private PulseAudio
server with 5, 50 and 200 playing streams, and on PipeWire with 50.

  python3 bench/probe_bench.py [build-dir] [runs]

The streams come from up to 50 client processes (bench/stream_players; the
server takes at most 64 connections), each with its own application id, and
one recorder. Two cases at each size: no label names an application that
launchers show (the probe does not list the running applications), and one
label does (it lists them once, which reads every process of the system).
The commands run alternately on the same server; goal: the probe's median at
most 1.5 times pactl's. The open calls each makes in one run (strace) are
reported beside.
"""
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
import services  # noqa: E402
from timing import timed  # noqa: E402

MAX_CLIENTS = 50


def opens(args, env):
    if not shutil.which("strace"):
        return None
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "trace")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log,
                        *args], env=env, stdout=subprocess.DEVNULL, check=True)
        with open(log) as f:
            return sum(1 for _ in f)


def shown_application():
    """The id of an application that launchers show on this machine, if any."""
    for path in sorted(glob.glob("/usr/share/applications/*.desktop")):
        with open(path, errors="replace") as f:
            text = f.read()
        if "Type=Application" in text and "NoDisplay=true" not in text \
                and "Hidden=true" not in text:
            return os.path.basename(path)[:-len(".desktop")]
    return None


def start_client(pa, players, n, app_id):
    p = pa.spawn([players, str(n), app_id], stdout=subprocess.PIPE)
    if p.stdout.readline().strip() != b"ready":
        raise RuntimeError("players did not start")
    return p


def wait_for_streams(pa, streams):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        out = pa.pactl("list", "short", "sink-inputs").stdout
        if len(out.splitlines()) == streams and pa.pactl("list", "short",
                                                         "source-outputs").stdout.strip():
            return
        time.sleep(0.05)
    raise RuntimeError("streams did not appear")


def start_players(pa, players, streams):
    """Returns the client of the first stream, which plays one stream alone."""
    clients = min(streams, MAX_CLIENTS)
    first = start_client(pa, players, 1, "org.example.Player0")
    rest = streams - 1
    for i in range(1, clients):  # one at a time: the server's listen queue is short
        n = rest // (clients - 1) + (1 if i - 1 < rest % (clients - 1) else 0)
        start_client(pa, players, n, "org.example.Player%d" % i)
    pa.spawn(["parec", "--device=micsink.monitor", "--latency-msec=50",
              "--property=application.id=org.example.Recorder"])
    wait_for_streams(pa, streams)
    return first


def compare(pa, helper, streams, runs, case):
    ours_cmd = [helper, "meeting-probe"]
    theirs_cmd = ["pactl", "list", "sink-inputs"]
    for _ in range(5):
        timed(ours_cmd, pa.env), timed(theirs_cmd, pa.env)
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(timed(ours_cmd, pa.env))
        theirs.append(timed(theirs_cmd, pa.env))
    a, b = statistics.median(ours), statistics.median(theirs)
    o_ours, o_theirs = opens(ours_cmd, pa.env), opens(theirs_cmd, pa.env)
    files = "" if o_ours is None else ", open calls %d vs %d" % (o_ours, o_theirs)
    print("%3d streams, %s: meeting-probe median %.2f ms, pactl list sink-inputs %.2f ms: "
          "ratio %.2f (goal <= 1.5)%s" % (streams, case, a, b, a / b, files))


def one_size(helper, players, streams, runs, shown, server=services.PulseServer):
    with server() as pa:
        first = start_players(pa, players, streams)
        compare(pa, helper, streams, runs, "no shown application")
        if shown is None:
            return
        first.kill()
        first.wait()
        start_client(pa, players, 1, shown)
        wait_for_streams(pa, streams)
        compare(pa, helper, streams, runs, "label %r shown" % shown)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    helper = os.path.join(build, "helper", "vesko-helper")
    players = os.path.join(build, "bench", "stream_players")
    print("processes on this machine: %d" % sum(1 for d in os.listdir("/proc") if d.isdigit()))
    shown = shown_application()
    for streams in (5, 50, 200):
        one_size(helper, players, streams, runs, shown)
    # PipeWire spoken natively (its clients through pipewire-pulse), where
    # the goal is at most 1.0 times pactl's.
    print("on PipeWire:")
    one_size(helper, players, 50, runs, None, services.PipeWireServer)


if __name__ == "__main__":
    main()
