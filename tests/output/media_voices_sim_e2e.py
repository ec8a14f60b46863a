"""media-key's arguments and list-voices' answer on the simulated platform."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import run_sim  # noqa: E402

USAGE = b"usage: vesko-helper media-key play-pause\n"


def presses(run):
    return [e for e in run.journal if e["facility"] == "mediaKey"]


class MediaKey(unittest.TestCase):
    def test_arguments(self):
        cases = [
            (["play-pause"], 0, b""),
            ([], 2, USAGE),
            (["play"], 2, USAGE),
            (["Play-Pause"], 2, USAGE),
            (["play-pause", "now"], 2, USAGE),
            (["--play-pause"], 2, USAGE),
        ]
        for args, code, stderr in cases:
            with self.subTest(args=args):
                r = run_sim(["media-key", *args])
                self.assertEqual((r.returncode, r.stdout, r.stderr), (code, b"", stderr))
                self.assertEqual(len(presses(r)), 1 if code == 0 else 0)

    def test_request_that_cannot_be_built(self):
        r = run_sim(["media-key", "play-pause"], world={"mediaKey": {"buildFails": True}})
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (5, b"", b"could not construct media key event\n"))
        self.assertEqual(presses(r), [])


class ListVoices(unittest.TestCase):
    def test_quality_and_order(self):
        world = {"voices": {"voices": [
            {"name": "Alex", "language": "en-US", "quality": 1},
            {"name": "Zoe", "language": "en-US", "quality": 3},
            {"name": "Anna", "language": "de-DE", "quality": 2},
            {"name": "Alex", "language": "fr-FR", "quality": 7},
            {"name": "Ünal", "language": "tr-TR", "quality": 0},
        ]}}
        r = run_sim(["list-voices"], world=world)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.lines(), [{"v": 1, "kind": "voices", "voices": [
            {"id": "Alex", "name": "Alex", "language": "en-US", "quality": "standard"},
            {"id": "Zoe", "name": "Zoe", "language": "en-US", "quality": "premium"},
            {"id": "Anna", "name": "Anna", "language": "de-DE", "quality": "enhanced"},
            {"id": "Alex", "name": "Alex", "language": "fr-FR", "quality": "standard"},
            {"id": "Ünal", "name": "Ünal", "language": "tr-TR", "quality": "standard"},
        ]}])
        self.assertIn("Ünal".encode(), r.stdout)  # UTF-8, not escaped

    def test_no_voices(self):
        r = run_sim(["list-voices"])
        self.assertEqual(r.lines(), [{"v": 1, "kind": "voices", "voices": []}])

    def test_extra_argument(self):
        r = run_sim(["list-voices", "en"])
        self.assertEqual((r.returncode, r.stderr), (2, b"usage: vesko-helper list-voices\n"))


if __name__ == "__main__":
    unittest.main()
