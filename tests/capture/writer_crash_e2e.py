"""The files of a capture that is killed, and a stream reader that stalls or
goes away: the files keep every second of audio, the producers never wait."""
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import writer_wav
from writer_wav import PROBE


class Probe:
    """One recording by writer-probe; collects its progress lines."""

    def __init__(self, d, seconds, pcm_fd=None, pcm_buffer=None, prefix=()):
        self.mic = os.path.join(d, "mic.wav")
        self.system = os.path.join(d, "system.wav")
        args = list(prefix) + [PROBE, "record", "--mic", self.mic, "--system", self.system,
                               "--seconds", str(seconds)]
        if pcm_fd is not None:
            args += ["--pcm-out", str(pcm_fd)]
        if pcm_buffer is not None:
            args += ["--pcm-buffer", str(pcm_buffer)]
        self.traced = bool(prefix)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     pass_fds=() if pcm_fd is None else (pcm_fd,))
        self.lines = []  # (arrival time, object)
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append((time.monotonic(), json.loads(line)))

    def recorder(self):
        """The pid of writer-probe itself, also under a tracer."""
        pid = self.proc.pid
        if self.traced:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                pid = int(f.read().split()[0])
        return pid

    def wait(self):
        self.proc.wait(timeout=60)
        self.reader.join()
        return self.proc.returncode

    def progress_before(self, t):
        """The file frames the probe had written by time t."""
        seen = [o for at, o in self.lines if at <= t and "mic" in o]
        return (seen[-1]["mic"], seen[-1]["sys"]) if seen else (0, 0)


class Killed(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vesko-crash-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_sigkill_leaves_all_but_the_last_half_second(self):
        # Killed at random moments, also before the first header update and
        # while the disk takes seconds to sync: every reader sees all the
        # audio recorded until half a second before the kill, counted from
        # the first progress line (which comes after the recording began),
        # whatever the moment and however slow the machine.
        slow_sync = ["strace", "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null",
                     "-e", "trace=fdatasync", "-e", "inject=fdatasync:delay_enter=2000000"]
        for disk, prefix in (("normal", ()), ("slow sync", slow_sync)):
            for after in sorted(random.uniform(0.2, 4) for _ in range(3)):
                with self.subTest(disk=disk, killed_after=round(after, 3)):
                    d = tempfile.mkdtemp(dir=self.dir)
                    probe = Probe(d, seconds=60, prefix=prefix)
                    deadline = time.monotonic() + 30
                    while not probe.lines and time.monotonic() < deadline:
                        time.sleep(0.01)
                    began = probe.lines[0][0]
                    time.sleep(max(0, began + after - time.monotonic()))
                    killed = time.monotonic()
                    os.kill(probe.recorder(), signal.SIGKILL)
                    probe.wait()
                    for path, hz in ((probe.mic, 440), (probe.system, 660)):
                        frames = writer_wav.frames_every_reader_sees(path)
                        self.assertGreaterEqual(frames / 16000, killed - began - 0.5, path)
                        if frames > 4000:
                            _, samples = writer_wav.read_strict(path)
                            self.assertTrue(writer_wav.is_tone(samples[2000:], hz))

    def test_sigkill_at_creation_leaves_files_every_reader_opens(self):
        # Killed at each disk sync of the files' creation (strace's fault
        # injection makes the moment exact), and while replacing an older
        # file: whatever exists then opens in the strictest reader.
        cases = [("fsync,fdatasync", n, False) for n in (1, 2, 3, 4)] + [("ftruncate", 1, True)]
        for calls, when, older in cases:
            with self.subTest(calls=calls, when=when):
                d = tempfile.mkdtemp(dir=self.dir)
                mic, system = os.path.join(d, "mic.wav"), os.path.join(d, "system.wav")
                older_bytes = b"an older recording" * 1000
                if older:
                    for path in (mic, system):
                        with open(path, "wb") as f:
                            f.write(older_bytes)
                subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls,
                                "-e", "inject=%s:signal=SIGKILL:when=%d" % (calls, when),
                                PROBE, "record", "--mic", mic, "--system", system,
                                "--seconds", "1"], capture_output=True, timeout=60)
                for path in (mic, system):
                    # A kill before a file's turn leaves none, or the older one.
                    if os.path.exists(path) and open(path, "rb").read() != older_bytes:
                        writer_wav.read_strict(path)


class StreamReader(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vesko-stream-")
        self.addCleanup(shutil.rmtree, self.dir)

    def parse(self, data):
        frames, markers, i = {b"m": 0, b"t": 0}, b"", 0
        while i < len(data):
            tag = data[i:i + 1]
            if tag in (b"M", b"T"):
                markers += tag
                i += 1
                continue
            self.assertIn(tag, frames)
            self.assertEqual(markers, b"", "a frame after an end marker")
            n = int.from_bytes(data[i + 1:i + 5], "little")
            self.assertTrue(n > 0 and n % 2 == 0)
            self.assertLessEqual(i + 5 + n, len(data), "a frame cut short")
            frames[tag] += n // 2
            i += 5 + n
        return frames, markers

    def check_files_whole(self, probe, seconds):
        done = probe.lines[-1][1]
        self.assertTrue(done["done"])
        for path, frames, nbytes, hz in ((probe.mic, done["micFrames"], done["micBytes"], 440),
                                         (probe.system, done["sysFrames"], done["sysBytes"], 660)):
            with self.subTest(path=os.path.basename(path)):
                self.assertEqual(frames * 2, nbytes)  # every converted chunk reached the file
                self.assertEqual(writer_wav.frames_every_reader_sees(path), frames)
                self.assertGreater(frames, 16000 * 0.5)  # however slow the machine
                _, samples = writer_wav.read_strict(path)
                self.assertLess(writer_wav.longest_quiet_run(samples[2000:]), 40)  # no gap
        return done

    def test_stalled_reader_loses_stream_frames_never_file_audio(self):
        r, w = os.pipe()
        # Pipe and buffer hold about 1.25 s of both tracks.
        probe = Probe(self.dir, seconds=6, pcm_fd=w, pcm_buffer=16 * 1024)
        os.close(w)
        # The producers go on while nobody reads; had they waited for the
        # reader they would have stopped near 1.25 s. Waited for, not timed:
        # a loaded machine only gets there later.
        deadline = time.monotonic() + 5.5
        while time.monotonic() < deadline:
            stalled = [o for _, o in probe.lines if "mic" in o]
            if stalled and stalled[-1]["mic"] > 16000 * 1.75:
                break
            time.sleep(0.05)
        self.assertGreater(stalled[-1]["mic"], 16000 * 1.75)
        data = b""
        while chunk := os.read(r, 65536):
            data += chunk
        os.close(r)
        self.assertEqual(probe.wait(), 0, probe.proc.stderr.read())
        done = self.check_files_whole(probe, 6)
        self.assertGreater(done["framesDropped"], 0)
        frames, markers = self.parse(data)
        self.assertEqual(markers, b"MT")
        self.assertGreater(frames[b"m"], 16000)  # the stream went on after the stall
        self.assertLess(frames[b"m"], done["micFrames"])

    def test_vanished_reader_ends_the_stream_quietly(self):
        r, w = os.pipe()
        probe = Probe(self.dir, seconds=2, pcm_fd=w)
        os.close(w)
        time.sleep(0.3)
        os.close(r)
        self.assertEqual(probe.wait(), 0, probe.proc.stderr.read())  # no death by SIGPIPE
        self.assertEqual(probe.proc.stderr.read(), b"")
        done = self.check_files_whole(probe, 2)
        self.assertTrue(done["readerGone"])


if __name__ == "__main__":
    unittest.main()
