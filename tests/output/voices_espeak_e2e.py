"""list-voices lists what espeak-ng --voices lists, in the same order."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import HELPER  # noqa: E402


@unittest.skipUnless(shutil.which("espeak-ng"), "espeak-ng is not installed")
class Voices(unittest.TestCase):
    def test_same_voices_as_espeak(self):
        r = subprocess.run([HELPER, "list-voices"], capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1)
        answer = json.loads(lines[0])
        self.assertEqual((answer["v"], answer["kind"]), (1, "voices"))
        voices = answer["voices"]
        for v in voices:
            self.assertEqual(set(v), {"id", "name", "language", "quality"})
            self.assertEqual((v["id"], v["quality"]), (v["name"], "standard"))
        # espeak-ng prints: priority, language, age/gender, name (blanks as
        # underscores), file, other languages.
        table = subprocess.run(["espeak-ng", "--voices"], capture_output=True, text=True,
                               check=True).stdout.splitlines()[1:]
        want = [(row.split()[1], row.split()[3]) for row in table]
        got = [(v["language"], v["name"].replace(" ", "_")) for v in voices]
        self.assertGreater(len(want), 0)
        self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
