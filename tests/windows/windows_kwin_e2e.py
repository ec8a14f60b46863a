"""The window queries on KWin (kwin_wayland --virtual): native Wayland and
XWayland windows from a script KWin runs for the helper, and nothing of it
left loaded afterwards."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from vesko_test import HELPER, settle  # noqa: E402
import services  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
XFIXTURE = os.environ.get("XWIN_FIXTURE", "build/tests/windows/xwin-fixture")
DISPLAY = {"x": 0, "y": 0, "width": 1280, "height": 720}
SLOTS = ["com.kestrovane.vesko.windows-%d" % i for i in range(8)]


def number(internal_id):
    """A Wayland window's number: the tag bit and 31 bits of the FNV-1a hash
    of KWin's id."""
    h = 2166136261
    for c in internal_id.encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return 0x80000000 | (h & 0x7FFFFFFF)


@unittest.skipUnless(shutil.which("kwin_wayland"), "KWin is not installed")
class KWinWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kwin = services.KWin()
        cls.env = dict(cls.kwin.env, DBUS_SYSTEM_BUS_ADDRESS=cls.kwin.address)
        cls.state = os.path.join(cls.kwin.dir, "inhibitors.json")
        cls.set_inhibitors()
        fake = cls.kwin.spawn(["/usr/bin/python3", os.path.join(HERE, "fake_session.py"),
                               cls.state], env=cls.env, stdout=subprocess.PIPE)
        assert fake.stdout.readline().strip() == b"ready"
        fake.stdout.close()

    @classmethod
    def tearDownClass(cls):
        cls.kwin.stop()

    @classmethod
    def set_inhibitors(cls, powerdevil=None):
        state = {"session": [], "logind": [], "stallMs": 0}
        if powerdevil is not None:
            state["powerdevil"] = powerdevil
        with open(cls.state + ".new", "w") as f:
            json.dump(state, f)
        os.rename(cls.state + ".new", cls.state)

    def helper(self, *args):
        r = subprocess.run([HELPER] + [str(a) for a in args], env=self.env, capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Nothing of ours stays loaded.
        self.assertEqual([s for s in SLOTS if self.kwin.script_loaded(s)], [])
        return json.loads(r.stdout)

    def kwin_windows(self):
        """KWin's windows as a script of the test's own sees them."""
        marker = uuid.uuid4().hex
        path = os.path.join(self.kwin.dir, marker + ".js")
        with open(path, "w") as f:
            f.write('var l = workspace.clientList(), o = [];'
                    'for (var i = 0; i < l.length; ++i) o.push({id: String(l[i].internalId),'
                    ' pid: l[i].pid, windowId: l[i].windowId || 0, fullScreen: l[i].fullScreen});'
                    'print("%s" + JSON.stringify(o));' % marker)
        out = self.kwin.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                             "loadScript", path, "test-" + marker)
        script = "/" + out.strip("(,)").split()[-1]
        self.kwin.call("org.kde.KWin", script, "org.kde.kwin.Script", "run")
        found = []

        def logged():
            with open(self.kwin.log) as f:
                for line in f:
                    if marker + "[" in line:
                        found.append(json.loads(line.split(marker, 1)[1]))
                        return True
            return False
        settle(logged, 10)
        self.kwin.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                       "test-" + marker)
        return found[0] if found else []

    def window(self, title):
        p = self.kwin.spawn(["/usr/bin/python3", os.path.join(HERE, "wl_window.py"), title, "400",
                             "300"], env=dict(self.env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1"),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            death_signal=signal.SIGKILL)
        self.addCleanup(lambda: (p.kill(), p.wait(), p.stdin.close(), p.stdout.close()))
        self.assertEqual(p.stdout.readline().strip(), "ready")
        mine = []
        self.assertTrue(settle(lambda: mine.extend(w for w in self.kwin_windows()
                                                   if w["pid"] == p.pid) or mine))
        return p, mine[0]

    def tell(self, p, word):
        p.stdin.write(word + "\n")
        p.stdin.flush()
        self.assertEqual(p.stdout.readline().strip(), "ok")

    def test_native_and_xwayland_windows(self):
        p, w = self.window("native")
        x = self.kwin.spawn([XFIXTURE], env=dict(self.env, DISPLAY=self.kwin.x_display()),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (x.stdin.close(), x.wait(), x.stdout.close()))
        x.stdin.write("create 300 200\n")
        x.stdin.flush()
        xid = x.stdout.readline().strip()
        x.stdin.write("map %s\n" % xid)
        x.stdin.flush()
        self.assertTrue(settle(lambda: any(v["windowId"] == int(xid)
                                           for v in self.kwin_windows())))
        n = number(w["id"])
        self.assertEqual(self.helper("window-onscreen", n, xid, n ^ 1)["onscreen"],
                         {str(n): True, xid: True, str(n ^ 1): False})

    def test_fullscreen_video_named_by_powerdevil(self):
        p, w = self.window("video")
        self.tell(p, "fullscreen")
        self.assertTrue(settle(lambda: any(v["fullScreen"] for v in self.kwin_windows()
                                           if v["id"] == w["id"])))
        self.assertEqual(self.helper("fullscreen-video")["displays"], [])
        # PowerDevil knows the player by its desktop file's name only.
        self.set_inhibitors(powerdevil=[["org.example.WlWindow", "Playing video"]])
        try:
            self.assertEqual(self.helper("fullscreen-video")["displays"], [DISPLAY])
        finally:
            self.set_inhibitors()

    def test_a_killed_run_leaves_nothing_loaded_after_the_next(self):
        # What a run killed between loading its script and running it leaves:
        # the script loaded, and its file.
        path = os.path.join(self.kwin.run_dir, "com.kestrovane.vesko.kwin-0.js")
        with open(path, "w") as f:
            f.write("print('stale');")
        self.kwin.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", path,
                       SLOTS[0])
        self.assertTrue(self.kwin.script_loaded(SLOTS[0]))
        self.helper("window-onscreen", 1)  # checks that no slot stays loaded
        self.assertFalse(os.path.exists(path))

    def test_a_stopped_kwin_costs_the_deadline_and_leaves_nothing_loaded(self):
        p, w = self.window("native")
        n = number(w["id"])
        os.kill(self.kwin.proc.pid, signal.SIGSTOP)
        try:
            start = time.monotonic()
            r = subprocess.run([HELPER, "window-onscreen", str(n)], env=self.env,
                               capture_output=True, timeout=30)
            took = time.monotonic() - start
        finally:
            os.kill(self.kwin.proc.pid, signal.SIGCONT)
        self.assertEqual(r.returncode, 0, r.stderr)
        # XWayland's answer alone, within the read's deadline (1.5 s) and
        # what a loaded machine adds.
        self.assertEqual(json.loads(r.stdout)["onscreen"], {str(n): False})
        self.assertLess(took, 10)
        # What the stopped KWin was sent it does once it runs again, the
        # unload last.
        self.assertTrue(settle(lambda: not any(self.kwin.script_loaded(s) for s in SLOTS)))
        self.assertEqual(self.helper("window-onscreen", n)["onscreen"], {str(n): True})

    def test_without_kwin_on_the_bus(self):
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        env.pop("DISPLAY", None)
        r = subprocess.run([HELPER, "window-onscreen", str(0x80000001)], env=env, capture_output=True,
                           timeout=30)
        self.assertEqual(json.loads(r.stdout)["onscreen"], {str(0x80000001): False})


if __name__ == "__main__":
    unittest.main()
