"""list-voices lists what espeak-ng --voices lists, in the same order."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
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

    def test_voice_files_in_another_encoding(self):
        # The system's voice data, with voices whose files were saved in Latin-1.
        real = subprocess.run(["espeak-ng", "--version"], capture_output=True, text=True,
                              check=True).stdout.split("Data at:")[-1].strip()
        with tempfile.TemporaryDirectory() as root:
            data = os.path.join(root, "espeak-ng-data")
            os.mkdir(data)
            for entry in os.listdir(real):
                if entry != "lang":
                    os.symlink(os.path.join(real, entry), os.path.join(data, entry))
            shutil.copytree(os.path.join(real, "lang"), os.path.join(data, "lang"))
            bad = {"zz-a": b"name Caf\xe9 Cr\xe8me\nlanguage zz-a\n",
                   "zz-b": b"name Plain\nlanguage zz-\xe9\xff\n"}
            for file, text in bad.items():
                with open(os.path.join(data, "lang", file), "wb") as f:
                    f.write(text)
            env = dict(os.environ, ESPEAK_DATA_PATH=root)
            r = subprocess.run([HELPER, "list-voices"], env=env, capture_output=True, timeout=30)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            voices = json.loads(r.stdout)["voices"]
            table = subprocess.run(["espeak-ng", "--voices"], env=env, capture_output=True,
                                   check=True).stdout.splitlines()[1:]
            self.assertEqual(len(voices), len(table))
            listed = {(v["name"], v["language"]) for v in voices}
            self.assertIn(("Caf\ufffd Cr\ufffdme", "zz-a"), listed)
            self.assertIn(("Plain", "zz-\ufffd\ufffd"), listed)


if __name__ == "__main__":
    unittest.main()
