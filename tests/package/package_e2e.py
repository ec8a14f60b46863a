"""The Debian packages built from this tree: installed on this machine, the
programs run from /usr/bin, and removed again without a trace. Needs root and
a machine where they are not installed already; skipped otherwise."""
import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ["VESKO_BUILD"]
SOURCE = os.environ["VESKO_SOURCE"]
PACKAGES = ["vesko-helper", "vesko-keychain"]


def installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return "install ok installed" in r.stdout


def dpkg(*args):
    # Another package manager may hold the lock for a while (an install elsewhere on the machine).
    deadline = time.monotonic() + 300
    while True:
        r = subprocess.run(["dpkg", *args], capture_output=True, text=True)
        if r.returncode == 0 or "lock" not in r.stderr or time.monotonic() > deadline:
            return r
        time.sleep(1)


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("dpkg"),
                     "installing a package needs root and dpkg")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if any(installed(p) for p in PACKAGES):
            raise unittest.SkipTest("already installed on this machine")
        cls.out = tempfile.mkdtemp()
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", cls.out], check=True, capture_output=True)
        cls.debs = {p: glob.glob(os.path.join(cls.out, p + "_*.deb"))[0] for p in PACKAGES}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def test_helper_depends_on_libc_alone_and_recommends_what_it_opens(self):
        deb = self.debs["vesko-helper"]
        self.assertRegex(field(deb, "Depends"), r"^libc6( \([^)]*\))?$")
        recommends = set(re.split(r",\s*", field(deb, "Recommends")))
        sources = subprocess.run(["git", "-C", SOURCE, "grep", "-h", "-o", "-E",
                                  r'"lib[a-z0-9_+.-]+\.so[.0-9]*"', "--", "platform", "helper"],
                                 capture_output=True, text=True).stdout.split()
        for soname in sorted({s.strip('"') for s in sources}):
            # A partial soname ("libicuuc.so.") stands for any version of it.
            pattern = "*/" + soname + ("[0-9]*" if soname.endswith(".") else "")
            owner = subprocess.run(["dpkg", "-S", pattern], capture_output=True,
                                   text=True).stdout.split(":")[0]
            with self.subTest(soname=soname):
                self.assertIn(owner, recommends)

    def test_install_run_remove(self):
        try:
            r = dpkg("-i", *self.debs.values())
            self.assertEqual(r.returncode, 0, r.stderr)
            files = [f for p in PACKAGES for f in
                     subprocess.run(["dpkg", "-L", p], capture_output=True, text=True).stdout.split()
                     if os.path.isfile(f)]
            env = {"PATH": "/usr/bin:/bin", "HOME": tempfile.gettempdir()}

            r = subprocess.run(["/usr/bin/vesko-helper", "--version"], capture_output=True, env=env)
            self.assertEqual((r.returncode, r.stdout), (0, b"vesko-helper/1\n"))
            r = subprocess.run(["/usr/bin/vesko-helper", "permissions"], capture_output=True, env=env)
            self.assertEqual(r.returncode, 0)
            self.assertRegex(r.stdout.decode(),
                             r"^input-monitoring=(granted|denied)\naccessibility=(granted|denied)\nrequested=0\n$")

            with tempfile.TemporaryDirectory() as d:
                scenario = os.path.join(d, "s.json")
                with open(scenario, "w") as f:
                    json.dump({"world": {"sim": {"endAtMs": 1000}}, "timeline": [
                        {"atMs": 100, "type": "key-flags", "keycode": 63, "fn": True, "control": False, "shift": False},
                        {"atMs": 200, "type": "key-flags", "keycode": 63, "fn": False, "control": False, "shift": False}]}, f)
                r = subprocess.run(["/usr/bin/vesko-helper-sim", "fn-listen"], capture_output=True,
                                   env=dict(env, VESKO_SIM_SCENARIO=scenario), timeout=60)
                self.assertEqual([json.loads(l)["event"] for l in r.stdout.splitlines()], ["ready", "down", "up"])
                r = subprocess.run(["/usr/bin/vesko-keychain-sim"], input=b'{"op":"read","account":"a"}',
                                   capture_output=True, env=dict(env, VESKO_SIM_SCENARIO=scenario), timeout=60)
                self.assertEqual(r.stdout, b'{"ok":true,"value":null}\n')
            self.assertTrue(os.path.isfile("/usr/share/vesko/protocol/lines/fn.schema.json"))
            # The shell loads an extension only from a folder named as its uuid.
            uuid = "windows@vesko.kestrovane.com"
            extension = os.path.join("/usr/share/gnome-shell/extensions", uuid)
            with open(os.path.join(extension, "metadata.json")) as f:
                self.assertEqual(json.load(f)["uuid"], uuid)
            self.assertTrue(os.path.isfile(os.path.join(extension, "extension.js")))
            with open(os.path.join(extension, "allowed-executables")) as f:
                self.assertIn("/usr/bin/vesko-helper", f.read().split())
        finally:
            r = dpkg("-r", *PACKAGES)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(any(installed(p) for p in PACKAGES))
        self.assertEqual([f for f in files if os.path.exists(f)], [])


if __name__ == "__main__":
    unittest.main()
