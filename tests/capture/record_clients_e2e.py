"""capture-record of applications that are not plain libpulse clients on the
host: PipeWire's own clients and sandboxed ones; and a capture through an
audio-server crash."""
import os
import shutil
import subprocess
import sys
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(__file__))
from capture_lib import (HELPER, MEETING_ID, best_correlation, first_sound, load_16k,  # noqa: E402
                         play, read_wav, Recording, ServerCase, services,
                         speech_correlation, wait_inputs)


@services.each_audio_server
class Clients(ServerCase):
    def record_app(self, seconds=4):
        rec = Recording(self.pa, self.mic, self.sys, ["--system-app", MEETING_ID], pcm=False)
        start = rec.wait_for(lambda l: l.get("result") in ("recording", "unavailable"))
        self.assertEqual((start["result"], start["systemScope"], start["systemProcesses"]),
                         ("recording", "app", 1))
        time.sleep(seconds)
        self.assertEqual(rec.stop(), 0, rec.stderr)
        return read_wav(self.sys)[1]

    def assert_only_speech(self, sysa):
        heard = sysa[first_sound(sysa):]
        self.assertGreater(len(heard), 16000)
        self.assertGreater(speech_correlation(heard, load_16k(self.f["speech"], self.dir)), 0.9)
        self.assertLess(abs(best_correlation(heard, load_16k(self.f["noise"], self.dir))), 0.1)

    def test_native_client(self):
        if not issubclass(self.Server, services.PipeWireServer):
            self.skipTest("PipeWire's own clients need PipeWire")
        self.pa.spawn(["pw-play", "--latency=200ms", "-P",
                       '{ application.id = "%s" }' % MEETING_ID, self.f["speech"]])
        play(self.pa, self.f["noise"], "speakers", "org.example.Music")
        wait_inputs(self.pa, 2)
        self.assert_only_speech(self.record_app())

    def test_sandboxed_client(self):
        # Every sandbox's first process claims pid 1, and alike ones on this
        # machine (another test's) cannot be told apart: a player of its own name.
        player = os.path.join(self.dir, "paplay-%d" % os.getpid())
        shutil.copy(shutil.which("pacat"), player)
        self.pa.spawn(["unshare", "--pid", "--fork", "--kill-child", player,
                       "--latency-msec=200", "--property=application.id=" + MEETING_ID,
                       self.f["speech"]])
        play(self.pa, self.f["noise"], "speakers", "org.example.Music")
        wait_inputs(self.pa, 2)
        self.assert_only_speech(self.record_app())

    def test_server_crash_ends_the_capture_with_its_files(self):
        play(self.pa, self.f["tone"], "micsink")
        play(self.pa, self.f["speech"], "speakers", MEETING_ID)
        wait_inputs(self.pa, 2)
        rec = Recording(self.pa, self.mic, self.sys, ["--system-app", MEETING_ID])
        rec.wait_for(lambda l: l.get("result") == "recording")
        time.sleep(2.5)
        self.pa.kill()
        end = rec.wait_for(lambda l: l.get("result") == "captured", timeout=20)
        rec.proc.wait(10)
        self.assertEqual(rec.proc.returncode, 0)
        self.pa.start()
        for path in (self.mic, self.sys):
            with wave.open(path) as w:
                self.assertGreater(w.getnframes(), 16000)
        self.assertGreater(end["durationMs"], 2000)

    def test_call_audio_record_goes_on_through_a_server_restart(self):
        # The server comes back while the recording still runs: what was made
        # on the lost connection is let go once, and the file holds the
        # seconds asked for.
        play(self.pa, self.f["speech"], "speakers", MEETING_ID)
        wait_inputs(self.pa, 1)
        out = os.path.join(self.dir, "call.wav")
        p = subprocess.Popen([HELPER, "call-audio-record", "--out", out,
                              "--seconds", "4", "--system-app", MEETING_ID], env=self.pa.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1)
        self.pa.restart()
        stdout, stderr = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, stderr)
        self.assertIn('"result":"captured"', stdout)
        with wave.open(out) as w:
            self.assertGreaterEqual(w.getnframes(), 4 * 16000 - 1600)


if __name__ == "__main__":
    unittest.main()
