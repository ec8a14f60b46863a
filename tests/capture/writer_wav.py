"""Reading meeting-format WAV files the way the host's tools do: Python's
strict wave module, sox and libsndfile (through writer-probe)."""
import array
import json
import math
import os
import subprocess
import sys
import wave

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import vesko_test  # noqa: E402

PROBE = os.environ.get("WRITER_PROBE", os.path.join(vesko_test.BUILD, "tests/capture/writer-probe"))


def read_strict(path):
    """(frames, samples) through the wave module, which rejects malformed files."""
    with wave.open(path, "rb") as w:
        fmt = (w.getframerate(), w.getnchannels(), w.getsampwidth())
        if fmt != (16000, 1, 2):
            raise ValueError(f"{path}: not the meeting audio format: {fmt}")
        frames = w.getnframes()
        data = w.readframes(frames)
    if len(data) != frames * 2:
        raise ValueError(f"{path}: header promises {frames} frames, file holds {len(data) // 2}")
    samples = array.array("h")
    samples.frombytes(data)
    return frames, samples


def sox_frames(path):
    p = subprocess.run(["sox", "--i", "-s", path], capture_output=True, text=True)
    if p.returncode != 0:
        raise ValueError(f"sox: {p.stderr}")
    decoded = subprocess.run(["sox", path, "-t", "raw", "-"], capture_output=True)
    if decoded.returncode != 0 or len(decoded.stdout) != int(p.stdout) * 2:
        raise ValueError(f"sox could not decode {path}: {decoded.stderr}")
    return int(p.stdout)


def sndfile_frames(path):
    r = json.loads(subprocess.run([PROBE, "read", path], capture_output=True, check=True).stdout)
    if (r["rate"], r["channels"]) != (16000, 1) or r["readFrames"] != r["frames"]:
        raise ValueError(f"libsndfile: {r}")
    return r["frames"]


def frames_every_reader_sees(path):
    frames, _ = read_strict(path)
    return min(frames, sox_frames(path), sndfile_frames(path))


def power(samples, hz, rate=16000):
    """Goertzel power of one frequency."""
    w = 2 * math.pi * hz / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for v in samples:
        s1, s2 = v / 32768 + c * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (len(samples) ** 2)


def is_tone(samples, hz):
    """The tone dominates its neighbours and the speech band."""
    p = power(samples, hz)
    return all(p > 100 * power(samples, other) for other in (hz * 0.8, hz * 1.25, 1000, 3000))


def longest_quiet_run(samples, threshold=200):
    """Longest run of near-silence, in samples: a gap in a continuous tone."""
    longest = run = 0
    for v in samples:
        run = run + 1 if abs(v) < threshold else 0
        longest = max(longest, run)
    return longest
