"""capture-record against a private PulseAudio server: the meeting
application's audio alone in the system file, the microphone in the mic
file, the live stream, the heartbeat and a switch of microphone."""
import json
import os
import subprocess
import sys
import time
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from capture_lib import (CHECKS_CONTINUITY, MEETING_ID, assert_continuous,  # noqa: E402
                         best_correlation, demux, dominant_hz, first_sound, load_16k,
                         play, read_wav, Recording, ServerCase, ServerWatch, services, silent_tail,
                         source_spec, sox, speech_correlation, wait_inputs)
from vesko_test import HELPER  # noqa: E402


@services.each_audio_server
class RealServer(ServerCase):
    folder = "rec"

    def test_call_audio_record_holds_the_seconds_asked_for(self):
        # Silence where nothing played: also the server's delay in joining
        # the stream and the last fragment it had not handed over yet.
        for seconds, app in ((1, None), (2.5, MEETING_ID)):
            with self.subTest(seconds=seconds, app=app):
                out = os.path.join(self.dir, "call-%s.wav" % seconds)
                args = [HELPER, "call-audio-record", "--out", out, "--seconds", str(seconds)]
                if app:
                    args += ["--system-app", app]
                p = subprocess.run(args, env=self.pa.env, capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(json.loads(p.stdout)["result"], "captured")
                _, x = read_wav(out)
                self.assertGreaterEqual(len(x), 16000 * seconds)

    def test_system_track_keeps_the_level_played(self):
        # The track is the average of the channels as played, whoever does
        # the down-mix: a server's own mono conversion may add instead
        # (PipeWire: 3 dB louder, clipping a loud call).
        for name, channels, extra in (("stereo", 2, []), ("mono", 1, ["--channel-map=mono"])):
            with self.subTest(tone=name):
                tone = os.path.join(self.dir, name + ".wav")
                sox("-n", "-r", "48000", "-c", str(channels), tone, "synth", "20", "sine", "440",
                    "vol", "0.5")
                player = self.pa.spawn(["paplay", "--latency-msec=200", "--device=speakers",
                                        "--property=application.id=" + MEETING_ID] + extra +
                                       [tone])
                wait_inputs(self.pa, 1)
                out = os.path.join(self.dir, name + "-call.wav")
                p = subprocess.run([HELPER, "call-audio-record", "--out", out, "--seconds", "5",
                                    "--system-app", MEETING_ID], env=self.pa.env,
                                   capture_output=True, timeout=60)
                player.kill()
                player.wait()
                self.assertEqual(p.returncode, 0, p.stderr)
                _, x = read_wav(out)
                # A server that renders ahead of a monitor stream joins it
                # late: only the part where the tone is heard counts.
                blocks = np.abs(x[:len(x) // 160 * 160].reshape(-1, 160)).max(axis=1)
                heard = blocks[blocks > 0.1]
                self.assertGreater(len(heard), 25, "the tone was never heard")
                self.assertAlmostEqual(float(np.median(heard)), 0.5, delta=0.03)

    def test_typical_meeting_recording(self):
        play(self.pa, self.f["speech"], "speakers", MEETING_ID)
        play(self.pa, self.f["noise"], "speakers", "org.example.Music")
        play(self.pa, self.f["tone"], "micsink")
        wait_inputs(self.pa, 3)
        rec = Recording(self.pa, self.mic, self.sys, ["--system-app", MEETING_ID])
        start = rec.wait_for(lambda l: l.get("result") in ("recording", "unavailable"))
        self.assertEqual(start["result"], "recording", rec.events())
        self.assertEqual((start["systemScope"], start["systemProcesses"]), ("app", 1))
        watch = ServerWatch(self.pa, "micsink.monitor")
        time.sleep(6.5)
        self.assertEqual(rec.stop(), 0, rec.stderr)

        events = rec.events()
        self.assertEqual(events[-1]["result"], "captured")
        # The heartbeat's timing is the simulated platform's to check; here
        # only what holds however slow the machine is.
        levels = [(t, l) for t, l in rec.lines if l["kind"] == "level"]
        self.assertGreaterEqual(len(levels), 2)
        # A null sink's monitor takes about a second to deliver to a new
        # record stream, so the first window may miss the microphone.
        for _, l in levels[1:]:
            self.assertGreater(l["mic"], 0.1)
            self.assertGreater(l["sys"], 0.01)

        mic_raw, mic = read_wav(self.mic)
        sys_raw, sysa = read_wav(self.sys)
        # The stream carries the files' audio, then "M", "T" and end-of-file.
        m, t, markers = demux(bytes(rec.pcm))
        self.assertEqual(m, mic_raw)
        self.assertEqual(t, sys_raw)
        self.assertEqual([tag for tag, _ in markers], [b"M", b"T"])
        self.assertEqual(markers[-1][1], len(rec.pcm) - 1)

        # The meeting app's speech and not the other app's noise.
        heard = sysa[first_sound(sysa):]
        self.assertGreater(speech_correlation(heard, load_16k(self.f["speech"], self.dir)), 0.95)
        self.assertLess(abs(best_correlation(heard, load_16k(self.f["noise"], self.dir))), 0.1)
        self.assertAlmostEqual(dominant_hz(mic), 440, delta=3)
        # The track keeps time from the start, with silence while the
        # server joins the stream, and has no gap after that.
        if CHECKS_CONTINUITY:
            assert_continuous(self, mic, watch)

        # The counts of the end event agree with the files.
        end = events[-1]
        rate, ch = source_spec(self.pa, "micsink.monitor")
        self.assertAlmostEqual(end["micSamples"] / (rate * ch), len(mic) / 16000, delta=0.05)
        rate, ch = source_spec(self.pa, "speakers.monitor")
        self.assertAlmostEqual(end["systemSamples"] / (rate * ch), len(sysa) / 16000, delta=0.05)
        self.assertAlmostEqual(end["durationMs"] / 1000, len(sysa) / 16000, delta=0.6)
        self.assertGreater(end["systemPeak"], 0.1)
        self.assertEqual(levels[-1][1]["micBytes"] % 2, 0)

    def test_tracks_end_with_the_audio_played_until_the_stop(self):
        # The server hands over the stop's audio a fragment or graph cycle
        # later: both tracks wait for it rather than end in silence.
        play(self.pa, self.f["tone"], "speakers", MEETING_ID)
        play(self.pa, self.f["tone"], "micsink")
        wait_inputs(self.pa, 2)
        rec = Recording(self.pa, self.mic, self.sys, ["--system-app", MEETING_ID])
        rec.wait_for(lambda l: l.get("result") == "recording")
        time.sleep(3)
        self.assertEqual(rec.stop(), 0, rec.stderr)
        for path in (self.mic, self.sys):
            with self.subTest(track=os.path.basename(path)):
                _, x = read_wav(path)
                self.assertGreater(len(x), 16000 * 2)
                self.assertLess(silent_tail(x), 0.01)

    def test_app_tap_follows_moves_and_replaced_processes(self):
        self.pa.pactl("load-module", "module-null-sink", "sink_name=headset")
        first = play(self.pa, self.f["noise"], "speakers", MEETING_ID)
        play(self.pa, self.f["tone"], "micsink")
        wait_inputs(self.pa, 2)
        rec = Recording(self.pa, self.mic, self.sys, ["--system-app", MEETING_ID], pcm=False)
        rec.wait_for(lambda l: l.get("result") == "recording")
        rec.started_wall = time.time()
        time.sleep(4)
        # The user moves the call to another output: the tap follows it.
        index = next(l.split("\t")[0] for l in
                     self.pa.pactl("list", "short", "sink-inputs").stdout.splitlines()
                     if l.split("\t")[1] != "1")  # not the microphone's player
        self.pa.pactl("move-sink-input", index, "headset")
        time.sleep(3.5)
        # The meeting application restarts its audio process.
        first.kill()
        first.wait()
        play(self.pa, self.f["speech"], "headset", MEETING_ID)
        time.sleep(3)
        self.assertEqual(rec.stop(), 0, rec.stderr)
        self.assertIn(b"[capture-record] meeting app audio re-resolved: 1 process(es), status 0\n",
                      rec.stderr)
        _, sysa = read_wav(self.sys)
        noise = load_16k(self.f["noise"], self.dir)
        speech = load_16k(self.f["speech"], self.dir)
        # A stream that joins (at the start, after the move, the new
        # process) comes after the server's delay for a new record stream:
        # each stretch is looked for in quarter-second windows.
        def heard(source, start, end):
            x = sysa[int(start * 16000):int(end * 16000)]
            return max(best_correlation(x[i:i + 4000], source)
                       for i in range(0, len(x) - 4000, 2000))
        moved = 4 + rec.events()[0]["systemStartedAtMs"] / 1000 - rec.started_wall
        # (The server's own resampler keeps the noise from matching exactly.)
        self.assertGreater(heard(noise, 0, moved - 0.2), 0.85)
        self.assertGreater(heard(noise, moved + 0.3, moved + 3.4), 0.85)
        self.assertGreater(heard(speech, len(sysa) / 16000 - 2, len(sysa) / 16000), 0.9)
        self.assertLess(best_correlation(sysa[:int((moved + 3) * 16000)], speech), 0.2)

    def test_global_tap_follows_the_default_sink(self):
        self.pa.pactl("load-module", "module-null-sink", "sink_name=headset")
        play(self.pa, self.f["noise"], "speakers", "org.example.Music")
        play(self.pa, self.f["speech"], "headset", MEETING_ID)
        wait_inputs(self.pa, 2)
        rec = Recording(self.pa, self.mic, self.sys, pcm=False)
        start = rec.wait_for(lambda l: l.get("result") == "recording")
        self.assertEqual(start["systemScope"], "global")
        time.sleep(4)
        # Where the switch falls in the file: its time since the device started.
        switched = time.time() - start["systemStartedAtMs"] / 1000
        self.pa.pactl("set-default-sink", "headset")
        time.sleep(4)
        self.assertEqual(rec.stop(), 0, rec.stderr)
        _, sysa = read_wav(self.sys)
        noise = load_16k(self.f["noise"], self.dir)
        speech = load_16k(self.f["speech"], self.dir)

        def heard(source, a, b):
            x = sysa[int(a * 16000):int(b * 16000)]
            return max(best_correlation(x[i:i + 4000], source)
                       for i in range(0, len(x) - 4000, 2000))
        self.assertGreater(heard(noise, 0, switched - 0.2), 0.85)
        self.assertLess(best_correlation(sysa[:int((switched - 0.2) * 16000)], speech), 0.2)
        self.assertGreater(heard(speech, switched + 0.3, len(sysa) / 16000), 0.7)

    def test_default_source_switch_keeps_the_files(self):
        self.pa.pactl("load-module", "module-null-sink", "sink_name=micB")
        play(self.pa, self.f["tone"], "micsink")
        play(self.pa, self.f["tone2"], "micB")
        play(self.pa, self.f["speech"], "speakers", MEETING_ID)
        wait_inputs(self.pa, 3)
        launched = time.monotonic()
        rec = Recording(self.pa, self.mic, self.sys, pcm=False)
        rec.wait_for(lambda l: l["kind"] == "level" and l["micBytes"] > 16000, timeout=20)
        time.sleep(1)
        self.pa.pactl("set-default-source", "micB.monitor")
        rec.wait_for(lambda l: l["kind"] == "route-change")
        time.sleep(3)
        signalled = time.monotonic()
        self.assertEqual(rec.stop(), 0, rec.stderr)
        stopped = time.monotonic()
        kinds = [l["kind"] for l in rec.events()]
        self.assertEqual(kinds.count("route-change"), 1)
        self.assertEqual(kinds[-1], "capture-record")
        self.assertEqual(rec.events()[-1]["result"], "captured")
        self.assertGreater(kinds.index("level", kinds.index("route-change")), 0)
        at = rec.events("route-change")[0]["atMs"] / 1000
        _, mic = read_wav(self.mic)
        # One track in time with the capture: the first microphone until the
        # switch, the second one after it.
        cut = int(at * 16000)
        self.assertAlmostEqual(dominant_hz(mic[:cut - 4800]), 440, delta=3)
        self.assertAlmostEqual(dominant_hz(mic[cut + 4800:]), 880, delta=3)
        # The track runs from before the "recording" line to the signal: the
        # restart cost it no time. durationMs also counts the stop, which a
        # loaded machine makes slow.
        began = [t for t, l in rec.lines if l.get("result") == "recording"][0]
        self.assertGreater(len(mic) / 16000, signalled - began - 0.5)
        self.assertLess(len(mic) / 16000, stopped - launched + 0.05)


if __name__ == "__main__":
    unittest.main()
