"""capture-record on the simulated platform: its events, counters, stop and
failure paths and the order in which it releases what it made, in virtual
time."""
import json
import os
import re
import resource
import sys
import tempfile
import threading
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import HELPER, HELPER_SIM, run, run_sim  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from pcm_stream import demux, frames_of  # noqa: E402

USAGE = (b"usage: vesko-helper capture-record --mic <wav> --system <wav> [--mic-only] "
         b"[--pcm-out <fd>] [--system-app <bundle-root>]... [--system-pid <pid>]...\n")

MEETING, OTHER = 11, 12


def world(**over):
    w = {
        "microphone": {"devices": {"7": {"rate": 48000, "channels": 1, "level": 0.25},
                                   "9": {"rate": 44100, "channels": 2, "level": 0.5}},
                       "default": 7},
        "audioCapture": {"output": {"rate": 48000, "channels": 2},
                         "playing": [{"object": MEETING, "level": 0.5},
                                     {"object": OTHER, "level": 0.125}]},
        "core_audio": {"processes": [
            {"id": MEETING, "pid": 501, "bundleID": "org.example.Meeting"},
            {"id": OTHER, "pid": 502, "bundleID": "org.example.Other"}]},
    }
    for k, v in over.items():
        w[k] = dict(w.get(k, {}), **v)
    return w


def sigterm(at):
    return {"atMs": at, "type": "signal", "signal": "SIGTERM"}


class Capture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.mic = os.path.join(self.dir.name, "a", "mic.wav")
        self.sys = os.path.join(self.dir.name, "b", "sys.wav")

    def record(self, extra=(), w=None, timeline=(), pcm=False):
        args = ["capture-record", "--mic", self.mic, "--system", self.sys] + list(extra)
        if not pcm:
            return run_sim(args, world=w or world(), timeline=list(timeline))
        path = os.path.join(self.dir.name, "pcm.bin")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.set_inheritable(fd, True)
            r = run_sim(args + ["--pcm-out", str(fd)], world=w or world(),
                        timeline=list(timeline), pass_fds=(fd,))
        finally:
            os.close(fd)
        with open(path, "rb") as f:
            r.pcm = f.read()
        return r

    def test_full_capture_until_sigterm(self):
        r = self.record(timeline=[sigterm(5000)])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.lines()
        start, levels, end = lines[0], lines[1:-1], lines[-1]
        self.assertEqual(start["result"], "recording")
        self.assertEqual((start["systemAudio"], start["systemScope"], start["systemProcesses"]),
                         (True, "global", 0))
        self.assertEqual(start["systemStartedAtMs"], 1798761600000.0)
        self.assertEqual([l["kind"] for l in levels], ["level", "level"])
        # Every process plays into a global tap: 0.5 + 0.125.
        for l in levels:
            self.assertAlmostEqual(l["mic"], 0.25, places=5)
            self.assertAlmostEqual(l["sys"], 0.625, places=5)
        self.assertLess(levels[0]["micBytes"], levels[1]["micBytes"])
        self.assertLess(levels[0]["sysBytes"], levels[1]["sysBytes"])
        self.assertEqual(end["result"], "captured")
        self.assertEqual(end["durationMs"], 5000)
        self.assertAlmostEqual(end["systemPeak"], 0.625, places=5)
        # 4800-frame stereo cycles every 100 ms; 4096-frame mic buffers.
        self.assertEqual(end["systemSamples"], 50 * 4800 * 2)
        self.assertEqual(end["micSamples"], (5000 * 48 // 4096) * 4096)
        with wave.open(self.mic) as m, wave.open(self.sys) as s:
            for f in (m, s):
                self.assertEqual((f.getframerate(), f.getnchannels(), f.getsampwidth()),
                                 (16000, 1, 2))
            self.assertAlmostEqual(s.getnframes() / 16000, 5.0, delta=0.05)
            self.assertAlmostEqual(m.getnframes() / 16000, end["micSamples"] / 48000, delta=0.05)
        ops = [(e["facility"], e["op"]) for e in r.journal
               if e["facility"] in ("microphone", "audioCapture")]
        teardown = ops[ops.index(("microphone", "remove-tap")):]
        self.assertEqual(teardown, [("microphone", "remove-tap"), ("microphone", "stop"),
                                    ("audioCapture", "stop-device"),
                                    ("audioCapture", "destroy-aggregate"),
                                    ("audioCapture", "destroy-tap")])
        tap = next(e for e in r.journal if e["op"] == "create-tap")
        self.assertEqual((tap["name"], tap["global"], tap["private"], tap["muted"]),
                         ("Vesko meeting system audio", True, True, False))
        agg = next(e for e in r.journal if e["op"] == "create-aggregate")
        self.assertEqual(agg["name"], "Vesko meeting capture")
        self.assertRegex(agg["uid"], r"^com\.kestrovane\.vesko\.capture-record\."
                                     r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                     r"[0-9A-F]{12}$")

    def test_meeting_app_only_and_retargeting(self):
        restarted = {"atMs": 1000, "type": "audio-process", "id": 13, "pid": 601,
                     "bundleID": "org.example.Meeting.helper"}
        gone = {"atMs": 1000, "type": "audio-process", "id": MEETING, "gone": True}
        w = world()
        w["audioCapture"]["playing"].append({"object": 13, "level": 0.25})
        r = self.record(["--system-app", " org.example.meeting "], w=w,
                        timeline=[restarted, gone, sigterm(4100)])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.lines()
        self.assertEqual((lines[0]["systemScope"], lines[0]["systemProcesses"]), ("app", 1))
        self.assertGreater(lines[1]["sys"], 0.25)  # the meeting app's old process first
        self.assertAlmostEqual(lines[2]["sys"], 0.25, places=5)  # its new process alone
        updates = [e for e in r.journal if e["op"] == "update-tap"]
        self.assertEqual(len(updates), 1)
        self.assertEqual(updates[0]["processes"], [13])
        self.assertIn(b"[capture-record] meeting app audio re-resolved: 1 process(es), status 0\n",
                      r.stderr)

    def test_failed_retarget_keeps_the_tap_and_logs_its_status(self):
        added = {"atMs": 1000, "type": "audio-process", "id": 13, "pid": 601,
                 "bundleID": "org.example.Meeting"}
        w = world(audioCapture={"fail": {"writeTapDescription": -66}})
        r = self.record(["--system-pid", "501", "--system-app", "org.example.Meeting"], w=w,
                        timeline=[added, sigterm(2500)])
        self.assertEqual(r.lines()[0]["systemProcesses"], 1)
        self.assertIn(b"re-resolved: 2 process(es), status -66\n", r.stderr)

    def test_default_microphone_switch_is_followed(self):
        r = self.record(timeline=[{"atMs": 3000, "type": "microphone-default", "device": 9},
                                  sigterm(6000)])
        self.assertEqual(r.returncode, 0, r.stderr)
        kinds = [l["kind"] for l in r.lines()]
        self.assertEqual(kinds, ["capture-record", "level", "route-change", "level", "level",
                                 "capture-record"])
        self.assertEqual(r.lines()[2]["atMs"], 3000)
        self.assertAlmostEqual(r.lines()[4]["mic"], 0.5, places=5)  # the new microphone
        taps = [e for e in r.journal if e["op"] == "install-tap"]
        self.assertEqual([(t["rate"], t["channels"], t["frames"]) for t in taps],
                         [(48000, 1, 4096), (44100, 2, 4096)])
        with wave.open(self.mic) as m:  # one file across both microphones
            self.assertAlmostEqual(m.getnframes() / 16000, 6.0, delta=0.2)

    def test_configuration_changes_that_end_the_capture(self):
        cases = [
            ("same microphone", [], {"type": "microphone-config"}),
            ("microphone gone", [], {"type": "microphone-gone"}),
            ("mic-only follows nothing", ["--mic-only"],
             {"type": "microphone-default", "device": 9}),
        ]
        for name, extra, event in cases:
            with self.subTest(name):
                r = self.record(extra, timeline=[dict(event, atMs=2500), sigterm(9000)])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.lines()[-1]["result"], "captured")
                self.assertEqual(r.lines()[-1]["durationMs"], 2500)
                self.assertNotIn("route-change", [l["kind"] for l in r.lines()])

    def test_sigterm_twice_sigint_and_orphaning_stop_once(self):
        cases = [
            [sigterm(2100), sigterm(2100)],
            [{"atMs": 2100, "type": "signal", "signal": "SIGINT"}],
            [{"atMs": 1500, "type": "parent-exit"}],
        ]
        for timeline in cases:
            with self.subTest(timeline[0]["type"]):
                r = self.record(timeline=timeline)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([l["result"] for l in r.lines() if "result" in l],
                                 ["recording", "captured"])

    def test_pcm_stream_frames_and_markers(self):
        r = self.record(timeline=[sigterm(3000)], pcm=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        frames = frames_of(r.pcm)
        self.assertEqual(frames[-2:], [(b"M", None), (b"T", None)])
        self.assertNotIn((b"M", None), frames[:-2])
        mic = b"".join(p for t, p in frames if t == b"m")
        sys_ = b"".join(p for t, p in frames if t == b"t")
        # The stream carries exactly the files' audio.
        with wave.open(self.mic) as m, wave.open(self.sys) as s:
            self.assertEqual(mic, m.readframes(m.getnframes()))
            self.assertEqual(sys_, s.readframes(s.getnframes()))

    def test_mic_only(self):
        os.makedirs(os.path.dirname(self.sys))
        r = self.record(["--mic-only", "--system-app", "org.example.Meeting"],
                        timeline=[sigterm(2500)], pcm=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.lines()
        self.assertEqual(lines[0], {"v": 1, "kind": "capture-record", "result": "recording",
                                    "systemAudio": False})
        self.assertEqual((lines[1]["sys"], lines[1]["sysBytes"]), (0, 0))
        self.assertEqual((lines[-1]["systemSamples"], lines[-1]["systemPeak"]), (0, 0))
        self.assertEqual(frames_of(r.pcm)[-1], (b"M", None))
        self.assertNotIn(b"T", [t for t, _ in frames_of(r.pcm)])
        self.assertFalse([e for e in r.journal if e["facility"] == "audioCapture"])
        with wave.open(self.sys) as s:
            self.assertEqual(s.getnframes(), 0)

    def test_no_process_taps_records_the_microphone_only(self):
        os.makedirs(os.path.dirname(self.sys))
        r = self.record(w=world(audioCapture={"processTaps": False}), timeline=[sigterm(1000)])
        self.assertEqual(r.lines()[0]["systemAudio"], False)

    def test_start_failures(self):
        cases = [
            ("createProcessTap", "create process tap failed (-5)"),
            ("readTapUID", "read tap uid failed (-5)"),
            ("createAggregateDevice", "create aggregate device failed (-5)"),
            ("readInputStreamFormat", "read stream format failed (-5)"),
            ("createIOProc", "create system audio callback failed (-5)"),
            ("startDevice", "start system audio failed (-5)"),
        ]
        for step, message in cases:
            with self.subTest(step):
                r = self.record(w=world(audioCapture={"fail": {step: -5}}),
                                timeline=[sigterm(1000)], pcm=True)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.lines(), [{"v": 1, "kind": "capture-record",
                                              "result": "unavailable", "error": message}])
                self.assertEqual(r.pcm, b"")  # closed without markers
                made = [e["op"] for e in r.journal if e["op"].startswith("create-")]
                gone = [e["op"] for e in r.journal if e["op"].startswith("destroy-")]
                self.assertEqual(len(made), len(gone))  # what was made is released

    def test_microphone_failures(self):
        cases = [
            (world(microphone={"startError": "Connection refused"}), "Connection refused"),
            (world(microphone={"engineError": "audio server unavailable"}),
             "audio server unavailable"),
        ]
        for w, message in cases:
            with self.subTest(message):
                r = self.record(w=w)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.lines()[0]["error"], message)

    def test_mic_only_needs_the_system_folder(self):
        r = self.record(["--mic-only"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.lines()[0]["result"], "unavailable")
        self.assertTrue(os.path.isdir(os.path.dirname(self.mic)))

    def test_pcm_out_that_is_not_open_is_a_failed_stream(self):
        # Descriptors closed in the child: the lowest ones are the numbers the
        # capture's own files would get next.
        for fd in range(3, 9):
            with self.subTest(fd=fd):
                r = self.record(["--pcm-out", str(fd)], timeline=[sigterm(2500)])
                self.assertEqual(r.returncode, 0, r.stderr)
                end = r.lines()[-1]
                self.assertEqual(end["result"], "captured")
                self.assertEqual(end["durationMs"], 2500)  # nothing waited for at stop
                # Both files hold audio only: the constant levels, no frames.
                with wave.open(self.mic) as m, wave.open(self.sys) as s:
                    mic = m.readframes(m.getnframes())
                    sys_ = s.readframes(s.getnframes())
                # The resampler holds back a few hundred frames at the end.
                self.assertAlmostEqual(len(mic), end["micSamples"] // 3 * 2, delta=1600)
                self.assertEqual(set(mic[i:i + 2] for i in range(3200, len(mic) - 3200, 2)),
                                 {(8192).to_bytes(2, "little")})
                self.assertGreater(len(sys_), 2 * 16000 * 2)
                # Past the resampler's first ramp.
                self.assertFalse(b"t" in sys_[3200:], "stream frames in the system file")
                self.assertIn(b"--pcm-out %d is not an open descriptor" % fd, r.stderr)

    def test_one_file_for_both_tracks_is_refused(self):
        os.makedirs(os.path.join(self.dir.name, "a", "real"))
        os.symlink("real", os.path.join(self.dir.name, "a", "link"))
        d = os.path.join(self.dir.name, "a")
        existing = os.path.join(d, "real", "x.wav")
        with open(existing, "wb"):
            pass
        os.link(existing, os.path.join(d, "hard.wav"))
        cases = [
            (os.path.join(d, "x.wav"), os.path.join(d, "x.wav")),
            (os.path.join(d, "x.wav"), os.path.join(d, "b", "..", "x.wav")),
            (os.path.join(d, "x.wav"), os.path.join(d, ".", "x.wav")),
            (os.path.join(d, "real", "y.wav"), os.path.join(d, "link", "y.wav")),
            (existing, os.path.join(d, "hard.wav")),
        ]
        for mic, sys_ in cases:
            with self.subTest(mic=mic, system=sys_):
                p = run(["capture-record", "--mic", mic, "--system", sys_], binary=HELPER_SIM)
                self.assertEqual((p.returncode, p.stderr, p.stdout), (2, USAGE, b""))
        self.assertEqual(sorted(os.listdir(os.path.join(d, "real"))), ["x.wav"])
        self.assertEqual(os.path.getsize(existing), 0)  # nothing created or replaced
        # Different files in one folder are fine.
        r = run_sim(["capture-record", "--mic", os.path.join(d, "m.wav"), "--system",
                     os.path.join(d, "s.wav")], world=world(), timeline=[sigterm(1000)])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_folder_error_with_a_path_that_is_not_utf8(self):
        blocker = os.path.join(self.dir.name, "file")
        with open(blocker, "wb"):
            pass
        bad = os.fsdecode(os.path.join(os.fsencode(blocker), b"\xff\xfe", b"x.wav"))
        good = os.path.join(self.dir.name, "ok", "x.wav")
        for mic, sys_ in ((bad, good), (good, bad)):
            with self.subTest(mic=mic):
                r = run_sim(["capture-record", "--mic", mic, "--system", sys_], world=world(),
                            timeline=[sigterm(1000)])
                self.assertEqual(r.returncode, 1, r.stderr)
                line = r.lines()[0]
                self.assertEqual(line["result"], "unavailable")
                self.assertTrue(line["error"].startswith("could not create the folder of "))
                self.assertIn("\ufffd", line["error"])

    def record_with_reader(self, timeline, read, w=None, wrap=()):
        """A capture whose stream goes to a pipe, read (or not) by a thread;
        wrap: a command line that runs the helper."""
        r_fd, w_fd = os.pipe()
        got = bytearray()

        def reader():
            if read:
                while chunk := os.read(r_fd, 65536):
                    got.extend(chunk)

        t = threading.Thread(target=reader)
        t.start()
        try:
            args = ["capture-record", "--mic", self.mic, "--system", self.sys,
                    "--pcm-out", str(w_fd)]
            if wrap:
                args = list(wrap[1:]) + [HELPER_SIM] + args
            r = run_sim(args, world=w or world(), timeline=timeline, pass_fds=(w_fd,),
                        binary=wrap[0] if wrap else None)
        finally:
            os.close(w_fd)
            t.join()
            os.close(r_fd)
        r.pcm = bytes(got)
        return r

    def test_full_disk_keeps_recording_and_says_so(self):
        # A file size limit stands in for a full disk: appends past it fail.
        # The limit is inherited; the shell ignores the signal that comes with
        # it, which Python's subprocess would restore.
        limit = 48 * 1024
        old = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, old[1]))
        try:
            r = self.record_with_reader([sigterm(5000)], read=True,
                                        wrap=("/bin/sh", "-c", 'trap "" XFSZ; exec "$0" "$@"'))
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, old)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.lines()[-1]["result"], "captured")
        errors = r.stderr.decode().splitlines()
        # The file queue notices each refusal in its own batch: either may be
        # told first.
        self.assertCountEqual(errors, [
            "[capture-record] microphone file: write failed (File too large); recording goes "
            "on, the file keeps what it holds",
            "[capture-record] system audio file: write failed (File too large); recording goes "
            "on, the file keeps what it holds"])
        last = [l for l in r.lines() if l["kind"] == "level"][-1]
        with wave.open(self.mic) as m, wave.open(self.sys) as s:
            mic_bytes, sys_bytes = 2 * m.getnframes(), 2 * s.getnframes()
        self.assertLessEqual(44 + mic_bytes, limit)
        self.assertGreater(mic_bytes, limit - 8192)  # filled up to what fits
        # The counts are what the files took once the file queue has caught
        # up; a level may come before it has: never below what the file
        # holds. The stream still carries everything.
        self.assertGreaterEqual(last["micBytes"], mic_bytes)
        self.assertGreaterEqual(last["sysBytes"], sys_bytes - 3200)
        m, t, markers = demux(r.pcm)
        self.assertEqual([tag for tag, _ in markers], [b"M", b"T"])
        self.assertGreater(len(m), 3 * mic_bytes)
        self.assertGreater(len(t), 3 * sys_bytes)

    def test_dropped_stream_frames_are_counted_per_track(self):
        r = self.record_with_reader([sigterm(40000)], read=False)  # 40 s, nobody reads
        self.assertEqual(r.returncode, 0, r.stderr)
        errors = r.stderr.decode()
        self.assertIn("[capture-record] pcm-out: dropping microphone frames, the reader is not "
                      "keeping up\n", errors)
        self.assertIn("[capture-record] pcm-out: dropping system audio frames, the reader is not "
                      "keeping up\n", errors)
        summary = re.search(r"\[capture-record\] pcm-out dropped (\d+) microphone frames "
                            r"\((\d+) bytes\) and (\d+) system audio frames \((\d+) bytes\)\n$",
                            errors)
        self.assertIsNotNone(summary, errors)
        mf, mb, sf, sb = map(int, summary.groups())
        self.assertGreater(mf, 0)
        self.assertGreater(sf, 0)
        self.assertGreater(mb, mf * 5)
        self.assertGreater(sb, sf * 5)
        # A reader that keeps up hears nothing of it.
        r = self.record_with_reader([sigterm(40000)], read=True)
        self.assertEqual(r.stderr, b"")

    def test_usage(self):
        for args in [[], ["--mic", "m.wav"], ["--mic", "", "--system", "s.wav"],
                     ["--mic", "m", "--system", "s", "--loud"],
                     ["--mic", "m", "--system", "s", "--pcm-out", "x"],
                     ["--mic", "m", "--system", "s", "--pcm-out"],
                     ["--mic", "m", "--system", "s", "--system-pid", "0"],
                     ["--mic", "m", "--system", "s", "--system-app", "  "]]:
            for binary in (HELPER, HELPER_SIM):
                with self.subTest(args=args, binary=binary):
                    p = run(["capture-record"] + args, binary=binary)
                    self.assertEqual((p.returncode, p.stderr, p.stdout), (2, USAGE, b""))


if __name__ == "__main__":
    unittest.main()
