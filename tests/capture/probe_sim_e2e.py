"""capture-probe, call-audio-targets and call-audio-record on the simulated
platform: answers, statuses and what they leave behind."""
import os
import sys
import tempfile
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import HELPER, HELPER_SIM, run, run_sim  # noqa: E402

TARGETS_USAGE = (b"usage: vesko-helper call-audio-targets [--system-app <bundle-root>]... "
                 b"[--system-pid <pid>]...\n")
RECORD_USAGE = (b"usage: vesko-helper call-audio-record --out <wav> --seconds <n> "
                b"[--system-app <bundle-root>]... [--system-pid <pid>]...\n")

CORE = {"processes": [{"id": 11, "pid": 501, "bundleID": "org.example.Meeting"},
                      {"id": 12, "pid": 502, "bundleID": ""},
                      {"id": 13, "pid": 4242, "bundleID": "org.example.Meeting"}]}


def probe(capture):
    r = run_sim(["capture-probe"], world={"audioCapture": capture})
    return r.returncode, r.lines(), [e["op"] for e in r.journal if e["facility"] == "audioCapture"]


class Probe(unittest.TestCase):
    def test_answers(self):
        level = lambda v: [{"object": 1, "level": v}]  # noqa: E731
        cases = [
            ({"playing": level(0.0), "authorized": True}, "granted", 0.0),
            ({"playing": level(0.0)}, "silent", 0.0),
            ({"playing": level(0.5)}, "granted", 0.5),
            ({"playing": level(0.5), "authorized": False}, "granted", 0.5),
            ({"playing": level(0.000001), "authorized": False}, "silent", 0.000001),
        ]
        for capture, result, peak in cases:
            with self.subTest(capture):
                code, lines, ops = probe(capture)
                self.assertEqual(code, 0)
                (line,) = lines
                self.assertEqual((line["result"], line["status"]), (result, 0))
                self.assertAlmostEqual(line["peak"], peak, places=6)
                # 1.25 s of 4800-frame stereo cycles at 48 kHz.
                self.assertEqual(line["samples"], 12 * 4800 * 2)
                self.assertEqual(ops[-3:], ["stop-device", "destroy-aggregate", "destroy-tap"])

    def test_no_samples_is_silent_without_asking(self):
        code, lines, _ = probe({"ioFrames": 96000, "authorized": True})
        self.assertEqual((lines[0]["result"], lines[0]["samples"]), ("silent", 0))

    def test_failures(self):
        cases = [
            ({"processTaps": False}, {"v": 1, "kind": "capture-probe", "result": "unsupported"},
             []),
            ({"fail": {"createProcessTap": 7}}, {"result": "unavailable", "status": 7}, []),
            ({"fail": {"readTapUID": 8}}, {"result": "unavailable", "status": 8},
             ["create-tap", "destroy-tap"]),
            ({"fail": {"createAggregateDevice": 9}}, {"result": "unavailable", "status": 9},
             ["create-tap", "destroy-tap"]),
            ({"fail": {"createIOProc": 10}}, {"result": "unavailable", "status": 10},
             ["create-tap", "create-aggregate", "destroy-aggregate", "destroy-tap"]),
            ({"noIOProcID": True}, {"result": "unavailable", "status": 0},
             ["create-tap", "create-aggregate", "destroy-aggregate", "destroy-tap"]),
            ({"fail": {"startDevice": 11}},
             {"result": "silent", "status": 11, "samples": 0, "peak": 0},
             ["create-tap", "create-aggregate", "destroy-aggregate", "destroy-tap"]),
        ]
        for capture, expected, ops in cases:
            with self.subTest(capture):
                code, lines, journal = probe(capture)
                self.assertEqual(code, 0)
                self.assertEqual(lines[0], dict({"v": 1, "kind": "capture-probe"}, **expected))
                self.assertEqual(journal, ops)


class Targets(unittest.TestCase):
    def targets(self, args, capture=None):
        return run_sim(["call-audio-targets"] + args,
                       world={"core_audio": CORE, "audioCapture": capture or {},
                              "process": {"pid": 4242}})

    def test_lists(self):
        r = self.targets([])
        self.assertEqual(r.lines(), [{"v": 1, "kind": "call-audio-targets", "result": "ok",
                                      "scope": "global", "processes": []}])
        r = self.targets(["--system-app", "org.example.meeting", "--system-pid", "502"])
        self.assertEqual(r.lines()[0]["scope"], "app")
        self.assertEqual(r.lines()[0]["processes"],
                         [{"pid": 501, "bundleIdentifier": "org.example.Meeting"},
                          {"pid": 502, "bundleIdentifier": ""}])  # never the helper itself
        r = self.targets(["--system-app", "x"], {"processTaps": False})
        self.assertEqual((r.returncode, r.lines()[0]["result"]), (0, "unavailable"))

    def test_usage(self):
        for args in [["--system-app"], ["--system-pid", "0"], ["--mic", "x"],
                     ["--system-app", "a", "--system-pid"]]:
            for binary in (HELPER, HELPER_SIM):
                p = run(["call-audio-targets"] + args, binary=binary)
                self.assertEqual((p.returncode, p.stderr, p.stdout), (2, TARGETS_USAGE, b""))


class Record(unittest.TestCase):
    def test_records_for_the_given_time(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "x.wav")
            r = run_sim(["call-audio-record", "--seconds", "3", "--out", out,
                         "--system-pid", "501"],
                        world={"core_audio": CORE,
                               "audioCapture": {"playing": [{"object": 11, "level": 0.5},
                                                            {"object": 12, "level": 0.25}]}})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.lines(), [{"v": 1, "kind": "call-audio-record",
                                          "result": "captured", "scope": "app", "processes": 1,
                                          "samples": 30 * 4800 * 2, "peak": 0.5}])
            with wave.open(out) as w:
                self.assertAlmostEqual(w.getnframes() / 16000, 3.0, delta=0.05)

    def test_missing_folder_fails_at_the_file(self):
        r = run_sim(["call-audio-record", "--out", "/nonexistent/dir/x.wav", "--seconds", "1"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.lines(), [{"v": 1, "kind": "call-audio-record", "result": "unavailable",
                                      "error": "create system audio file failed (2)"}])

    def test_without_process_taps(self):
        r = run_sim(["call-audio-record", "--out", "x.wav", "--seconds", "1"],
                    world={"audioCapture": {"processTaps": False}})
        self.assertEqual((r.returncode, r.lines()),
                         (0, [{"v": 1, "kind": "call-audio-record", "result": "unavailable"}]))

    def test_usage(self):
        for args in [[], ["--out", "x"], ["--out", "x", "--seconds", "0"],
                     ["--out", "x", "--seconds", "30.5"], ["--out", "x", "--seconds", "abc"],
                     ["--out", "x", "--seconds", " 2"], ["--out", "x", "--seconds", "nan"],
                     ["--out", "x", "--seconds", "inf"], ["--seconds", "2"],
                     ["--out", "x", "--seconds", "2", "--system-pid"],
                     ["--out", "x", "--seconds", "2", "--system-pid", "0"]]:
            with self.subTest(args):
                p = run(["call-audio-record"] + args, binary=HELPER_SIM)
                self.assertEqual((p.returncode, p.stderr, p.stdout), (2, RECORD_USAGE, b""))

    def test_thirty_seconds_in_any_order(self):
        with tempfile.TemporaryDirectory() as d:
            r = run_sim(["call-audio-record", "--seconds", "30", "--out",
                         os.path.join(d, "x.wav")])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.lines()[0]["samples"], 300 * 4800 * 2)


if __name__ == "__main__":
    unittest.main()
