"""What a capture leaves when it is killed, and that a stalled stream reader
costs the files nothing."""
import os
import random
import signal
import subprocess
import sys
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(__file__))
from capture_lib import (CHECKS_CONTINUITY, MEETING_ID, assert_continuous, demux,  # noqa: E402
                         play, read_wav, Recording, ServerCase, ServerWatch, services,
                         sndfile_frames, wait_inputs)


@services.each_audio_server
class Durability(ServerCase):
    def setUp(self):
        super().setUp()
        play(self.pa, self.f["tone"], "micsink")
        play(self.pa, self.f["tone2"], "speakers", MEETING_ID)
        wait_inputs(self.pa, 2)

    def test_sigkill_leaves_readable_files(self):
        # Killed at a random moment, also while the server has not joined
        # the streams yet: every reader sees all but the last 0.5 s before
        # the kill, counted from the "recording" line, however slow the
        # machine.
        after = random.uniform(0.2, 5)
        rec = Recording(self.pa, self.mic, self.sys, ["--system-app", MEETING_ID])
        rec.wait_for(lambda l: l.get("result") == "recording")
        began = [t for t, l in rec.lines if l.get("result") == "recording"][0]
        time.sleep(max(0, began + after - time.monotonic()))
        killed = time.monotonic()
        self.assertEqual(rec.stop(signal.SIGKILL), -signal.SIGKILL)
        for path in (self.mic, self.sys):
            with self.subTest(os.path.basename(path), killed_after=round(killed - began, 3)):
                with wave.open(path) as w:  # the strict reader
                    frames = w.getnframes()
                    self.assertEqual(len(w.readframes(frames)), 2 * frames)
                self.assertGreaterEqual(frames / 16000, killed - began - 0.5)
                self.assertGreaterEqual(frames, (os.path.getsize(path) - 44) // 2 - 8000)
                self.assertEqual(sndfile_frames(path), frames)
                soxi = subprocess.run(["soxi", "-s", path], capture_output=True, text=True)
                self.assertEqual(soxi.returncode, 0, soxi.stderr)
                self.assertEqual(int(soxi.stdout), frames)
        if issubclass(self.Server, services.PipeWireServer):
            # The capture's streams and the links it made went with it.
            deadline = time.monotonic() + 10
            while self.capture_objects() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.capture_objects(), [])

    def capture_objects(self):
        """The helper's nodes and every link to one of them, on PipeWire."""
        import json
        dump = json.loads(subprocess.run(["pw-dump"], env=self.pa.native_env,
                                         capture_output=True, text=True).stdout or "[]")
        ours = {o["id"] for o in dump if o["type"].endswith(":Node") and
                str(((o.get("info") or {}).get("props") or {}).get("node.name", "")).startswith(
                    "vesko-")}
        return sorted(ours) + [o["id"] for o in dump if o["type"].endswith(":Link") and
                               (o.get("info") or {}).get("input-node-id") in ours]

    def test_stalled_reader_leaves_no_gap(self):
        rec = Recording(self.pa, self.mic, self.sys, read_pcm=False)
        rec.wait_for(lambda l: l.get("result") == "recording")
        watches = {self.mic: ServerWatch(self.pa, "micsink.monitor"),
                   self.sys: ServerWatch(self.pa, "speakers.monitor")}
        time.sleep(10)  # nobody reads the stream
        rec.reading.set()
        time.sleep(2)
        signalled = time.monotonic()
        self.assertEqual(rec.stop(), 0, rec.stderr)
        self.assertEqual(rec.events()[-1]["result"], "captured")
        levels = rec.events("level")
        self.assertGreaterEqual(len(levels), 5)  # the heartbeat went on
        began = [t for t, l in rec.lines if l.get("result") == "recording"][0]
        for path in (self.mic, self.sys):
            with self.subTest(os.path.basename(path)):
                _, x = read_wav(path)
                # From before the "recording" line to the signal at least;
                # durationMs also counts the stop, which a loaded machine
                # makes slow.
                self.assertGreater(len(x) / 16000, signalled - began - 0.5)
                if CHECKS_CONTINUITY:
                    assert_continuous(self, x, watches[path])
        # The stream stays whole: dropped frames are left out entirely.
        m, t, markers = demux(bytes(rec.pcm))
        self.assertEqual([tag for tag, _ in markers], [b"M", b"T"])
        self.assertEqual(len(m) % 2, 0)


    def test_reader_that_never_reads_costs_the_recording_nothing(self):
        # The stop waits for the reader up to its limit; durationMs is the
        # recording's, never that wait's.
        launched = time.monotonic()
        rec = Recording(self.pa, self.mic, self.sys, read_pcm=False)
        rec.wait_for(lambda l: l.get("result") == "recording")
        time.sleep(2)
        signalled = time.monotonic()
        self.assertEqual(rec.stop(), 0, rec.stderr)
        end = rec.events()[-1]
        self.assertEqual(end["result"], "captured")
        self.assertLess(end["durationMs"], (signalled - launched) * 1000 + 1000)
        self.assertIn(b"[capture-record] pcm-out dropped ", rec.stderr)

    def test_a_stopped_capture_keeps_both_tracks_with_the_clock(self):
        # Stopped (SIGSTOP) for longer than the server keeps for a stalled
        # client: afterwards neither track runs ahead of the clock, and the
        # heartbeat does not make up its missed beats in a burst.
        launched = time.monotonic()
        rec = Recording(self.pa, self.mic, self.sys, ["--system-app", MEETING_ID])
        rec.wait_for(lambda l: l.get("result") == "recording")
        time.sleep(2.5)
        os.kill(rec.proc.pid, signal.SIGSTOP)
        time.sleep(12)
        os.kill(rec.proc.pid, signal.SIGCONT)
        time.sleep(3)
        self.assertEqual(rec.stop(), 0, rec.stderr)
        stopped = time.monotonic()
        end = rec.events()[-1]["durationMs"] / 1000
        lengths = {}
        for path in (self.mic, self.sys):
            with wave.open(path) as w:
                lengths[path] = w.getnframes() / 16000
        for path, seconds in lengths.items():
            with self.subTest(os.path.basename(path)):
                # A track starts before durationMs does (the microphone before
                # the system audio is set up, which a loaded machine makes
                # slow), but it holds no more than the process lived: what
                # the server kept must not lengthen it.
                self.assertLess(seconds, stopped - launched + 0.05)
                self.assertGreater(seconds, end - 1.5)  # however slow the machine
        self.assertLess(abs(lengths[self.mic] - lengths[self.sys]), 1.5)
        beats = [t for t, l in rec.lines if l["kind"] == "level"]
        for a, b in zip(beats, beats[2:]):
            self.assertGreater(b - a, 1.0, beats)

if __name__ == "__main__":
    unittest.main()
