"""Shared pieces of the real-server capture tests: fixtures, a capture-record
run with its events and PCM stream read as they come, and audio checks."""
import ctypes
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from pcm_stream import demux, frames_of  # noqa: E402,F401

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import services  # noqa: E402
from vesko_test import HELPER  # noqa: E402

MEETING_ID = "org.example.Meeting"


def _thread_sanitizer_build():
    cache = os.path.join(os.environ.get("VESKO_BUILD", ""), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return "VESKO_TSAN:BOOL=ON" in f.read()
    except OSError:
        return False


# Under ThreadSanitizer the helper runs many times slower: on a loaded
# machine its passes can find the server's delivery starved for longer than
# the pacer waits before it fills silence, so a track's continuity is the
# other builds' to check there.
CHECKS_CONTINUITY = not _thread_sanitizer_build()


def sox(*args):
    subprocess.run(["sox"] + list(args), check=True, capture_output=True)


def fixtures(d):
    """Speech (the far side of a call), noise (another application) and two
    microphone tones, as WAV files in d."""
    f = {k: os.path.join(d, k + ".wav") for k in ("speech", "noise", "tone", "tone2")}
    raw = os.path.join(d, "speech-raw.wav")
    subprocess.run(["espeak-ng", "-w", raw, "The quarterly numbers look good. We should ship "
                    "the new release next week, and then plan the roadmap for the spring. "
                    "Does anyone have questions about the budget?"], check=True)
    sox(raw, "-r", "48000", "-c", "2", f["speech"], "repeat", "3")
    sox("-n", "-r", "48000", "-c", "2", f["noise"], "synth", "20", "whitenoise", "vol", "0.3",
        "sinc", "-6000")  # below the meeting format's band edge: no resampler changes it
    sox("-n", "-r", "48000", "-c", "1", f["tone"], "synth", "20", "sine", "440", "vol", "0.5")
    sox("-n", "-r", "48000", "-c", "1", f["tone2"], "synth", "20", "sine", "880", "vol", "0.5")
    return f


def play(pa, path, device, app_id=None):
    # Smaller server blocks than a player's default 2 s (a monitor stream
    # that joins late misses what was rendered ahead), yet enough not to run
    # dry on a loaded machine.
    args = ["paplay", "--latency-msec=200", "--device=" + device, path]
    if app_id:
        args.insert(1, "--property=application.id=" + app_id)
    return pa.spawn(args)


def wait_inputs(pa, n, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = pa.pactl("list", "sink-inputs", "short").stdout
        if len(out.strip().splitlines()) >= n:
            return
        time.sleep(0.05)
    raise RuntimeError("players did not start")


class ServerCase(unittest.TestCase):
    """A capture test on a private audio server of its row (services.each_audio_server):
    the sound fixtures once, and a fresh server and folder for the two files each test."""
    folder = ""  # below the test's own folder, for the files

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.f = fixtures(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.pa = self.Server()
        self.addCleanup(self.pa.stop)
        self.dir = tempfile.mkdtemp(dir=self.tmp.name)
        self.mic = os.path.join(self.dir, self.folder, "mic.wav")
        self.sys = os.path.join(self.dir, self.folder, "sys.wav")


class Recording:
    """capture-record under a private server, its lines and stream collected
    by threads with their arrival times."""

    def __init__(self, pa, mic, system, extra=(), pcm=True, read_pcm=True):
        self.lines, self.pcm = [], bytearray()
        self.pcm_done = threading.Event()
        args = [HELPER, "capture-record", "--mic", mic, "--system", system] + list(extra)
        fds = ()
        if pcm:
            r, w = os.pipe()
            args += ["--pcm-out", str(w)]
            fds = (w,)
        self.proc = subprocess.Popen(args, env=pa.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=fds)
        if pcm:
            os.close(w)
            self.pcm_fd = r
            self.reading = threading.Event()
            if read_pcm:
                self.reading.set()
            threading.Thread(target=self._read_pcm, daemon=True).start()
        threading.Thread(target=self._read_lines, daemon=True).start()

    def _read_lines(self):
        for raw in self.proc.stdout:
            self.lines.append((time.monotonic(), json.loads(raw)))

    def _read_pcm(self):
        while True:
            self.reading.wait()
            chunk = os.read(self.pcm_fd, 65536)
            if not chunk:
                break
            self.pcm += chunk
        os.close(self.pcm_fd)
        self.pcm_done.set()

    def wait_for(self, pred, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for _, line in list(self.lines):
                if pred(line):
                    return line
            time.sleep(0.02)
        raise AssertionError("no such line in %r" % [l for _, l in self.lines])

    def stop(self, sig=signal.SIGTERM, timeout=15):
        self.proc.send_signal(sig)
        self.proc.wait(timeout)
        self.stderr = self.proc.stderr.read()
        if hasattr(self, "pcm_fd"):
            self.reading.set()
            self.pcm_done.wait(timeout)
        time.sleep(0.05)  # the line reader's last line
        return self.proc.returncode

    def events(self, kind=None):
        return [l for _, l in self.lines if kind is None or l["kind"] == kind]


def read_wav(path):
    with wave.open(path) as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (16000, 1, 2)
        raw = w.readframes(w.getnframes())
    return raw, np.frombuffer(raw, dtype="<i2").astype(np.float64) / 32768


def load_16k(path, d):
    out = os.path.join(d, os.path.basename(path) + ".16k.wav")
    # A minimum-phase filter, as the helper's own resampler has: a linear-phase
    # one shifts the top of the band against what the helper records.
    sox(path, "-c", "1", "-b", "16", out, "rate", "-M", "16000")
    return read_wav(out)[1]


_spectra = {}  # the sources' spectra, kept with the sources they belong to


def best_correlation(recorded, source):
    """Pearson correlation of the recording with the source at the lag where
    they line up best."""
    n = 1 << int(np.ceil(np.log2(len(recorded) + len(source))))
    key = (id(source), n)
    if key not in _spectra:
        _spectra[key] = (source, np.conj(np.fft.rfft(source, n)))
    xc = np.fft.irfft(np.fft.rfft(recorded, n) * _spectra[key][1], n)
    lag = int(np.argmax(np.abs(xc)))
    if lag > n // 2:
        lag -= n
    # recorded[t] ~ source[t - lag]
    if lag >= 0:
        a, b = recorded[lag:], source
    else:
        a, b = recorded, source[-lag:]
    m = min(len(a), len(b))
    a, b = a[:m], b[:m]
    if m == 0 or a.std() == 0 or b.std() == 0:
        return 0.0
    return float(np.corrcoef(a, b)[0, 1])


def speech_correlation(recorded, source):
    """best_correlation where a track's continuity is checked; elsewhere
    (ThreadSanitizer, above) the median over its seconds, each lined up on
    its own, so that a gap costs only the second it falls in."""
    seconds = [recorded[i:i + 16000] for i in range(0, len(recorded) - 15999, 16000)]
    if CHECKS_CONTINUITY or len(seconds) < 3:
        return best_correlation(recorded, source)
    return float(np.median([best_correlation(s, source) for s in seconds]))


def dominant_hz(x, rate=16000):
    spec = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    return float(np.argmax(spec) * rate / len(x))


class ServerWatch:
    """A client of the test's own (parec) on one source, started once the
    capture records: when the server hands it audio. A server that the
    machine starves goes that long without handing anyone anything, and a
    track then has a silent stretch of the server's making."""

    def __init__(self, pa, source):
        self.arrivals = []
        self.proc = pa.spawn(["parec", "--latency-msec=100", "--device=" + source,
                              "--format=s16le", "--channels=1", "--rate=16000", "--raw"],
                             stdout=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while os.read(self.proc.stdout.fileno(), 65536):
            self.arrivals.append(time.monotonic())

    def longest_wait(self):
        """The longest time in seconds without a delivery, until now."""
        times = self.arrivals + [time.monotonic()]
        return max(b - a for a, b in zip(times, times[1:])) if len(times) > 1 else float("inf")


def assert_continuous(test, x, watch):
    """A track never falls silent after its first sound (a null sink's
    monitor joins a new record stream late) but for its last 0.3 s, the
    audio the server had not handed over by the stop; unless the server
    itself went over the pacer's wait without handing over anything, and
    then for no longer than the server did."""
    checked = x[first_sound(x) + 1600:-4800]
    waited = watch.longest_wait()
    if waited < 0.8:
        test.assertGreater(quietest_window(checked), 0.1, "a gap while the server delivered")
    else:
        test.assertLessEqual(silent_stretch(checked), waited, "a gap longer than the server's")


def silent_stretch(x, window=800, level=0.1):
    """The longest run of 50 ms windows quieter than level, in seconds."""
    k = len(x) // window
    quiet = np.sqrt((x[:k * window].reshape(k, window) ** 2).mean(axis=1)) < level
    longest = run = 0
    for q in quiet:
        run = run + 1 if q else 0
        longest = max(longest, run)
    return longest * window / 16000


def silent_tail(x, window=32, level=0.05):
    """How long the recording ends quieter than level, in seconds, by 2 ms
    windows."""
    k = len(x) // window
    loud = np.abs(x[len(x) - k * window:].reshape(k, window)).max(axis=1) >= level
    heard = np.nonzero(loud)[0]
    return (k - 1 - int(heard[-1]) if len(heard) else k) * window / 16000


def quietest_window(x, window=800):
    """The lowest RMS over any 50 ms window: a gap shows as silence."""
    k = len(x) // window
    w = x[:k * window].reshape(k, window)
    return float(np.sqrt((w ** 2).mean(axis=1)).min())


def first_sound(x, window=800, level=0.05):
    """Index of the first 50 ms window whose RMS reaches level."""
    k = len(x) // window
    r = np.sqrt((x[:k * window].reshape(k, window) ** 2).mean(axis=1))
    loud = np.nonzero(r >= level)[0]
    return int(loud[0]) * window if len(loud) else len(x)


def sndfile_frames(path):
    """Frames as libsndfile reads them; None when it cannot open the file."""
    lib = ctypes.CDLL("libsndfile.so.1")

    class Info(ctypes.Structure):
        _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int),
                    ("channels", ctypes.c_int), ("format", ctypes.c_int),
                    ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]

    lib.sf_open.restype = ctypes.c_void_p
    info = Info()
    h = lib.sf_open(path.encode(), 0x10, ctypes.byref(info))
    if not h:
        return None
    lib.sf_close(ctypes.c_void_p(h))
    return info.frames


def source_spec(pa, name):
    """(rate, channels) of a source as the server lists it."""
    for line in pa.pactl("list", "short", "sources").stdout.splitlines():
        cols = line.split("\t")
        if cols[1] == name:
            spec = cols[3].split()
            return int(spec[2].rstrip("Hz")), int(spec[1].rstrip("ch"))
    raise KeyError(name)
