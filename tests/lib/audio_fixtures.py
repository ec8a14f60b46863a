"""Audio fixtures for tests against a private PulseAudio server: tones made
with sox, line readers with time-outs, and a level meter on a sink's monitor."""
import array
import atexit
import math
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

_tone = None


def tone_wav():
    """A 60 s stereo 440 Hz sine, made once per test process."""
    global _tone
    if _tone is None:
        d = tempfile.mkdtemp(prefix="vesko-tone-")
        atexit.register(shutil.rmtree, d, True)  # 11 MB a test process
        _tone = os.path.join(d, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", _tone, "synth", "60", "sine",
                        "440", "vol", "0.5"], check=True)
    return _tone


class Lines:
    """Reads a process's stdout lines on a thread; next() waits with a limit."""

    def __init__(self, stream):
        self.q = queue.Queue()
        self.t = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self.t.start()

    def _pump(self, stream):
        for line in stream:
            self.q.put(line)
        self.q.put(None)

    def next(self, timeout=10.0):
        try:
            return self.q.get(timeout=timeout)
        except queue.Empty:
            return None

    def quiet_for(self, seconds):
        """True when nothing arrives within seconds."""
        return self.next(timeout=seconds) is None


class LevelMeter:
    """RMS of a source, in 100 ms blocks stamped with their arrival time."""

    RATE = 8000

    def __init__(self, pa, source):
        self.proc = pa.spawn(["parec", "--device=" + source, "--raw", "--format=s16le",
                              "--channels=1", "--rate=%d" % self.RATE, "--latency-msec=20"],
                             stdout=subprocess.PIPE)
        self.blocks = []
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        size = self.RATE // 10 * 2
        while True:
            data = self.proc.stdout.read(size)
            if not data or len(data) < size:
                return
            samples = array.array("h", data)
            rms = math.sqrt(sum(s * s for s in samples) / len(samples))
            with self.lock:
                self.blocks.append((time.monotonic(), rms))

    def level(self, after, seconds=0.5, timeout=10.0):
        """Mean RMS of the blocks that arrived in [after, after + seconds]."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.blocks and self.blocks[-1][0] >= after + seconds:
                    picked = [r for t, r in self.blocks if after <= t <= after + seconds]
                    return sum(picked) / max(len(picked), 1)
            time.sleep(0.05)
        raise AssertionError("no audio from the monitor")

    def settle(self, predicate, timeout=10.0, window=0.2):
        """The level of the first window, from now on, for which predicate holds
        and whose neighbour agrees within 10 % (the level has settled)."""
        deadline = time.monotonic() + timeout
        previous = None
        while True:
            level = self.level(time.monotonic(), window)
            if (predicate(level) and previous is not None
                    and abs(level - previous) <= 0.1 * max(previous, 1.0)):
                return level
            if time.monotonic() > deadline:
                raise AssertionError("level never settled: last %.1f" % level)
            previous = level
