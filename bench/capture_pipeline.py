#!/usr/bin/env python3
"""The capture pipeline against what a user would script instead, on a
private PulseAudio server, side by side in one run:

- CPU of the capture client (capture-record with an app tap, the microphone
  and a live stream read by a pipe) and of the audio server, per minute of
  recording, with 1, 4 and 16 playing application streams; the yardstick is
  `parec | sox` per recorded stream and for the microphone (48 kHz stereo
  float in, 16 kHz mono 16-bit out, sox's high-quality rate, 100 ms
  fragments), measured the same way;
- context switches per second of the whole helper process (all threads);
- RSS growth per tapped stream (16 streams against 1), with its private part,
  on PulseAudio and on PipeWire;
- latency from a sample the application plays to the frame that carries it
  on --pcm-out (onsets of tone bursts after silence, played by a pacat this
  script feeds in real time), against a `parec` of the same stream.

    python3 bench/capture_pipeline.py [seconds] [latency]   (latency: that part only)
"""
import fcntl
import glob
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import services  # noqa: E402

HELPER = os.environ.get("VESKO_HELPER", os.path.join(HERE, "..", "build", "helper", "vesko-helper"))
APP = "org.example.Meeting"
RATE = 48000


def cpu_of(pid):
    """CPU seconds of every thread of the process, to the nanosecond (the
    clock-tick counts of /proc/<pid>/stat are too coarse for a client that
    uses a few milliseconds a second)."""
    total = 0
    for stat in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(stat) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def switches_of(pid):
    """(voluntary, all) context switches of every thread of the process: the
    voluntary ones are its own wake-ups, the others preemption by a busy
    machine."""
    voluntary = total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
                        if line.startswith("voluntary"):
                            voluntary += int(line.split()[1])
        except OSError:
            pass
    return voluntary, total


def rss_kib(pid):
    """(resident, of it private) KiB: the shared part is mostly the audio
    server's memory pool, mapped by every client that reads its blocks."""
    rss = private = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    private += int(line.split()[1])
    except OSError:
        pass
    return rss, private


def sink_inputs(pa):
    # A server busy with new clients may refuse one query; the caller asks again.
    out = pa.pactl("list", "short", "sink-inputs", check=False).stdout
    return [int(line.split()[0]) for line in out.splitlines() if line.strip()]


def wait_for_inputs(pa, n):
    deadline = time.monotonic() + 10
    while len(sink_inputs(pa)) < n and time.monotonic() < deadline:
        time.sleep(0.05)


def start_players(pa, d, streams, seconds):
    tone = os.path.join(d, "tone.wav")
    if not os.path.exists(tone):
        subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", tone, "synth", str(seconds + 5),
                        "sine", "440", "vol", "0.5"], check=True)
    players = [pa.spawn(["paplay", "--device=speakers", "--property=application.id=" + APP, tone])
               for _ in range(streams)]
    players.append(pa.spawn(["paplay", "--device=micsink",
                             "--property=application.id=org.example.Mic", tone]))
    wait_for_inputs(pa, streams + 1)
    time.sleep(0.5)
    return players


def stop(procs):
    for p in procs:
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            p.wait()


def drain(fd):
    threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(fd, 65536), b"")],
                     daemon=True).start()


def run_helper(pa, d, streams, seconds):
    players = start_players(pa, d, streams, seconds)
    server = pa.procs[0].pid
    r, w = os.pipe()
    p = subprocess.Popen([HELPER, "capture-record", "--mic", os.path.join(d, "m.wav"), "--system",
                          os.path.join(d, "s.wav"), "--pcm-out", str(w), "--system-app", APP],
                         env=pa.env, stdout=subprocess.PIPE, pass_fds=(w,))
    os.close(w)
    drain(r)
    p.stdout.readline()  # recording
    time.sleep(1.0)  # the tap's streams join
    s0, h0, c0 = cpu_of(server), cpu_of(p.pid), switches_of(p.pid)
    time.sleep(seconds)
    s1, h1, c1 = cpu_of(server), cpu_of(p.pid), switches_of(p.pid)
    rss = rss_kib(p.pid)
    p.send_signal(signal.SIGTERM)
    p.communicate(timeout=15)
    os.close(r)
    stop(players)
    per_min = 60.0 / seconds
    return {"client": (h1 - h0) * per_min, "server": (s1 - s0) * per_min,
            "switches": ((c1[0] - c0[0]) / seconds, (c1[1] - c0[1]) / seconds), "rss": rss}


def run_yardstick(pa, d, streams, seconds):
    players = start_players(pa, d, streams, seconds)
    server = pa.procs[0].pid
    # The application's streams are the first ones made; the microphone's
    # player is the last.
    ids = sorted(sink_inputs(pa))[:streams]
    pipes = []
    sources = [["--monitor-stream=%d" % i] for i in ids] + [["--device=micsink.monitor"]]
    for n, where in enumerate(sources):
        parec = subprocess.Popen(["parec"] + where + ["--latency-msec=100", "--format=float32le",
                                                      "--rate=%d" % RATE, "--channels=2"],
                                 env=pa.env, stdout=subprocess.PIPE, start_new_session=True)
        sox = subprocess.Popen(["sox", "-q", "-t", "raw", "-r", str(RATE), "-e", "floating-point", "-b",
                                "32", "-c", "2", "-", "-r", "16000", "-c", "1", "-b", "16",
                                os.path.join(d, "y%d.wav" % n)], stdin=parec.stdout,
                               start_new_session=True)
        parec.stdout.close()
        pipes += [parec, sox]
    time.sleep(1.0)
    s0, y0 = cpu_of(server), sum(cpu_of(p.pid) for p in pipes)
    time.sleep(seconds)
    s1, y1 = cpu_of(server), sum(cpu_of(p.pid) for p in pipes)
    rss = sum(rss_kib(p.pid)[0] for p in pipes)
    stop(pipes)
    stop(players)
    per_min = 60.0 / seconds
    return {"client": (y1 - y0) * per_min, "server": (s1 - s0) * per_min, "rss": rss}


class Feeder:
    """A pacat fed in real time through a one-page pipe (so the pipe holds
    at most 5 ms): silence with a 60 ms burst every 0.37 s, the time each
    burst's first sample went into the pipe kept in onsets."""

    def __init__(self, pa):
        self.p = pa.spawn(["pacat", "--playback", "--device=speakers", "--latency-msec=10",
                           "--format=float32le", "--rate=%d" % RATE, "--channels=2",
                           "--property=application.id=" + APP], stdin=subprocess.PIPE)
        fcntl.fcntl(self.p.stdin.fileno(), 1031, 4096)  # F_SETPIPE_SZ
        self.onsets, self.stopped = [], False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        block = 120  # 2.5 ms
        silence = struct.pack("<%df" % (block * 2), *([0.0] * block * 2))
        loud = struct.pack("<%df" % (block * 2), *([0.5, 0.5] * block))
        start, n = time.monotonic(), 0
        period, burst = int(0.37 * RATE / block), int(0.06 * RATE / block)
        while not self.stopped:
            due = start + n * block / RATE
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            phase = n % period
            try:
                self.p.stdin.write(loud if phase < burst else silence)
                self.p.stdin.flush()
            except (BrokenPipeError, ValueError):
                return
            if phase == 0:
                self.onsets.append(time.monotonic())
            n += 1

    def stop(self):
        self.stopped = True
        self.t.join()
        stop([self.p])


def arrivals(stream, is_loud):
    """Wall-clock times at which loud audio started to come after silence."""
    out, quiet = [], 0
    for t, loud in stream:
        if loud and quiet >= 3:
            out.append(t)
        quiet = 0 if loud else quiet + 1
    return out


def match(onsets, seen):
    lat = []
    for o in onsets:
        later = [s - o for s in seen if 0 <= s - o < 0.3]
        if later:
            lat.append(min(later))
    return sorted(lat)


def pcm_reader(fd, out):
    buf = b""
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        now = time.monotonic()
        buf += chunk
        while buf:
            if buf[:1] in (b"M", b"T"):
                buf = buf[1:]
                continue
            if len(buf) < 5:
                break
            (n,) = struct.unpack("<I", buf[1:5])
            if len(buf) < 5 + n:
                break
            tag, payload = buf[:1], buf[5:5 + n]
            buf = buf[5 + n:]
            if tag == b"t":
                samples = struct.unpack("<%dh" % (n // 2), payload)
                # 2.5 ms pieces, so an onset inside a frame is seen as one.
                for i in range(0, len(samples), 40):
                    out.append((now, max(abs(s) for s in samples[i:i + 40]) > 3000))


def parec_reader(p, out):
    piece = 120 * 8  # 2.5 ms of stereo float
    while True:
        data = p.stdout.read(piece)
        if not data:
            return
        now = time.monotonic()
        samples = struct.unpack("<%df" % (len(data) // 4), data)
        out.append((now, max(abs(s) for s in samples) > 0.1))


def latency_run(pa, d, seconds):
    feeder = Feeder(pa)
    wait_for_inputs(pa, 1)
    index = sink_inputs(pa)[0]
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
    parec = subprocess.Popen(["parec", "--monitor-stream=%d" % index, "--latency-msec=10",
                              "--format=float32le", "--rate=%d" % RATE, "--channels=2"],
                             env=pa.env, stdout=subprocess.PIPE, start_new_session=True)
    threading.Thread(target=parec_reader, args=(parec, theirs), daemon=True).start()
    time.sleep(2.5)  # the server joins the tap's stream
    feeder.onsets.clear()
    time.sleep(seconds)
    onsets = list(feeder.onsets)
    feeder.stop()
    helper.send_signal(signal.SIGTERM)
    helper.communicate(timeout=15)
    reader.join(5)
    os.close(r)
    stop([parec])
    onsets = onsets[:-1]
    return match(onsets, arrivals(ours, True)), match(onsets, arrivals(theirs, True)), len(onsets)


def pct(values, q):
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(q * len(values)))] * 1000


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10
    print("capture pipeline, %g s per measurement, CPU seconds per minute of recording" % seconds)
    rss, yard_rss = {}, {}
    only_latency = len(sys.argv) > 2 and sys.argv[2] == "latency"
    with tempfile.TemporaryDirectory() as d:
        for streams in () if only_latency else (1, 4, 16):
            with services.PulseServer() as pa:
                ours = run_helper(pa, d, streams, seconds)
            with services.PulseServer() as pa:
                yard = run_yardstick(pa, d, streams, seconds)
            rss[streams] = ours["rss"]
            yard_rss[streams] = yard["rss"]
            print("  %2d stream(s): client %.3f vs parec|sox %.3f (ratio %.2f); server %.3f vs %.3f"
                  " (ratio %.2f); %.0f context switches/s (%.0f voluntary); RSS %d KiB (%d private)" %
                  (streams, ours["client"], yard["client"], ours["client"] / yard["client"],
                   ours["server"], yard["server"], ours["server"] / max(yard["server"], 1e-9),
                   ours["switches"][1], ours["switches"][0], ours["rss"][0], ours["rss"][1]))
        if rss:
            grow = (rss[16][0] - rss[1][0]) / 15.0
            print("  RSS growth per tapped stream: %.0f KiB (%.0f private); parec|sox RSS per stream "
                  "%.0f KiB (ratio %.2f)" % (grow, (rss[16][1] - rss[1][1]) / 15.0,
                                             (yard_rss[16] - yard_rss[1]) / 15.0,
                                             grow / max((yard_rss[16] - yard_rss[1]) / 15.0, 1e-9)))
        if rss:
            # PipeWire's server hands audio over without a shared memory pool.
            pw = {}
            for streams in (1, 16):
                with services.PipeWireServer() as pa:
                    pw[streams] = run_helper(pa, d, streams, 5)["rss"]
            print("  on PipeWire: RSS growth per tapped stream %.0f KiB (%.0f private)" %
                  ((pw[16][0] - pw[1][0]) / 15.0, (pw[16][1] - pw[1][1]) / 15.0))
        with services.PulseServer() as pa:
            ours, theirs, n = latency_run(pa, d, max(seconds, 10))
    print("  stream latency, %d onsets: --pcm-out median %.0f ms (p10 %.0f, p90 %.0f, max %.0f, "
          "%d seen); parec median %.0f ms (p90 %.0f, %d seen); ratio %.2f" %
          (n, pct(ours, 0.5), pct(ours, 0.1), pct(ours, 0.9), pct(ours, 1.0), len(ours),
           pct(theirs, 0.5), pct(theirs, 0.9), len(theirs),
           pct(ours, 0.5) / max(pct(theirs, 0.5), 1e-9)))


if __name__ == "__main__":
    main()
