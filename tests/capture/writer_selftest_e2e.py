"""capture-selftest end to end: counts, the file every reader sees, the tone,
and the refusals."""
import json
import os
import shutil
import tempfile
import unittest

import writer_wav
from writer_wav import vesko_test

USAGE = b"usage: vesko-helper capture-selftest --out <path> [--rate <hz>] [--channels <n>]\n"


class CaptureSelftest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vesko-selftest-")
        self.addCleanup(shutil.rmtree, self.dir)

    def selftest(self, *args):
        return vesko_test.run(["capture-selftest"] + list(args))

    def check_file(self, path, result):
        """What every common reader sees of the finished file."""
        frames, samples = writer_wav.read_strict(path)
        self.assertEqual(frames * 2, result["bytesWritten"])
        self.assertEqual(result["fileBytes"], result["bytesWritten"] + 44)
        self.assertEqual(writer_wav.sox_frames(path), frames)
        self.assertEqual(writer_wav.sndfile_frames(path), frames)
        steady = samples[2000:]
        self.assertTrue(writer_wav.is_tone(steady, 440))
        self.assertAlmostEqual(max(abs(v) for v in steady) / 32768, 0.25, delta=0.01)
        return frames

    def test_defaults_and_sixteen_kilohertz_stereo(self):
        # (arguments, source rate, channels, blocks of 4096 frames)
        cases = [([], 48000, 1, 12), (["--rate", "16000", "--channels", "2"], 16000, 2, 4),
                 (["--rate", "44100", "--channels", "2"], 44100, 2, 11)]
        for args, rate, channels, blocks in cases:
            with self.subTest(args=args):
                out = os.path.join(self.dir, "new", "folder", f"{rate}-{channels}.wav")
                p = self.selftest("--out", out, *args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stderr, b"")
                lines = p.stdout.decode().splitlines()
                self.assertEqual(len(lines), 1)
                r = json.loads(lines[0])
                self.assertEqual({k: r[k] for k in ("v", "kind", "result", "sourceRate",
                                                    "sourceChannels")},
                                 {"v": 1, "kind": "capture-selftest", "result": "ok",
                                  "sourceRate": rate, "sourceChannels": channels})
                self.assertEqual(r["streamedBytes"], r["bytesWritten"])
                frames = self.check_file(out, r)
                produced = blocks * 4096 * 16000 / rate
                if rate == 16000:
                    self.assertEqual(frames, produced)  # 16384 frames: nothing to hold back
                else:
                    # Only what the resampler still holds at the end is missing.
                    self.assertLessEqual(frames, produced)
                    self.assertGreater(frames, produced - 800)

    def test_refusals(self):
        out = os.path.join(self.dir, "x.wav")
        cases = [[], ["--out"], ["--rate", "16000"], ["--out", out, "--rate", "0"],
                 ["--out", out, "--rate", "-8000"], ["--out", out, "--rate", "abc"],
                 ["--out", out, "--rate", " 16000"], ["--out", out, "--rate", "16000x"],
                 ["--out", out, "--rate", "inf"], ["--out", out, "--rate", "nan"],
                 ["--out", out, "--rate", "1e300"], ["--out", out, "--channels", "0"],
                 ["--out", out, "--channels", "x"], ["--out", out, "--channels", "-1"],
                 ["--out", out, "--channels"], ["--out", out, "--bogus", "1"]]
        for args in cases:
            with self.subTest(args=args):
                p = self.selftest(*args)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (2, b"", USAGE))
        self.assertFalse(os.path.exists(out))

    def test_later_pairs_override_earlier_ones(self):
        first = os.path.join(self.dir, "first.wav")
        out = os.path.join(self.dir, "second.wav")
        p = self.selftest("--out", first, "--rate", "8000", "--out", out, "--rate", "16000")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout)["sourceRate"], 16000)
        self.assertEqual(json.loads(p.stdout)["bytesWritten"], 4 * 4096 * 2)
        self.assertFalse(os.path.exists(first))
        self.assertTrue(os.path.exists(out))

    def test_unavailable(self):
        blocker = os.path.join(self.dir, "plain-file")
        open(blocker, "w").close()
        cases = [
            (["--out", os.path.join(blocker, "sub", "x.wav")], "cannot create folder "),
            (["--out", os.path.join(self.dir, "x.wav"), "--channels", "65"],
             "source format unavailable"),
            (["--out", os.path.join(self.dir, "x.wav"), "--rate", "100"],
             "meeting audio converter unavailable"),
            (["--out", self.dir], "cannot create audio file "),
            # A path that is not UTF-8 still gives a line the host can read.
            (["--out", os.path.join(blocker, os.fsdecode(b"\xff"), "x.wav")],
             "cannot create folder "),
            (["--out", os.path.join(self.dir, os.fsdecode(b"\xfe"), "")], "cannot create audio file "),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                p = self.selftest(*args)
                self.assertEqual(p.returncode, 1)
                r = json.loads(p.stdout)
                self.assertEqual((r["v"], r["kind"], r["result"]), (1, "capture-selftest",
                                                                    "unavailable"))
                self.assertTrue(r["error"].startswith(error), r["error"])


if __name__ == "__main__":
    vesko_test.main()
