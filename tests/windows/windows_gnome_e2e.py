"""The window queries on GNOME Shell (headless, Wayland) through the project's
extension: native Wayland windows and XWayland ones in one list, answered to
the helper only; without the extension, XWayland's windows alone."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import HELPER, answer as helper, settle  # noqa: E402
import services  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
XFIXTURE = os.environ.get("XWIN_FIXTURE", "build/tests/windows/xwin-fixture")
PYTHON = "/usr/bin/python3"
TAG = 0x80000000
LEFT = {"x": 0, "y": 0, "width": 1280, "height": 720}
RIGHT = {"x": 1280, "y": 0, "width": 800, "height": 600}

# Reads the extension's list as the helper does; this interpreter is on the
# test's allow-list.
PROBE = """
import json
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
try:
    r = bus.call_sync("com.kestrovane.vesko.Windows", "/com/kestrovane/vesko/Windows",
                      "com.kestrovane.vesko.Windows", "GetWindows", None, None, 0, 5000, None)
    print(r.unpack()[0])
except GLib.Error as e:
    print(json.dumps({"error": Gio.DBusError.get_remote_error(e)}))
"""


@unittest.skipUnless(shutil.which("gnome-shell"), "gnome-shell is not installed")
class GnomeShellWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = services.GnomeShell(monitors=("1280x720", "800x600"),
                                        allowed=(HELPER, PYTHON))
        cls.env = cls.shell.x_env()
        cls.clients = []

    @classmethod
    def tearDownClass(cls):
        cls.shell.stop()

    def tearDown(self):
        for p in self.clients:
            if p.poll() is None:
                p.kill()
            p.wait()
            for f in (p.stdin, p.stdout):
                if f:
                    f.close()
        self.clients.clear()
        settle(lambda: not [w for w in self.windows() if w.get("type") == "normal"])

    def probe(self, env=None):
        r = subprocess.run([PYTHON, "-c", PROBE], env=env or self.env, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def windows(self):
        return self.probe()["windows"]

    def window_of(self, pid):
        return next((w for w in self.windows() if w.get("pid") == pid), None)

    def native(self, title, width=400, height=300):
        """A native Wayland window (GTK 4); returns its process and entry."""
        p = self.shell.spawn([PYTHON, os.path.join(HERE, "wl_window.py"), title, str(width),
                              str(height)], env=dict(self.env, GDK_BACKEND="wayland"),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             death_signal=signal.SIGKILL)
        self.clients.append(p)
        self.assertEqual(p.stdout.readline().strip(), "ready")
        self.assertTrue(settle(lambda: (self.window_of(p.pid) or {}).get("width")))
        return p, self.window_of(p.pid)

    def xwindow(self):
        """An XWayland window; returns its process and X id."""
        p = subprocess.Popen([XFIXTURE], env=self.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        self.clients.append(p)
        xid = self.command(p, "create 300 200")
        self.command(p, "map %s" % xid)
        self.assertTrue(settle(lambda: self.window_of(p.pid)))
        return p, int(xid)

    def command(self, p, line):
        p.stdin.write(line + "\n")
        p.stdin.flush()
        return p.stdout.readline().strip()

    def answers(self, expected, *args):
        """Waits for the helper's answer to be expected: a shell busy drawing
        new windows can miss the helper's deadline for a moment, when the
        helper answers from XWayland alone."""
        key = {"window-onscreen": "onscreen", "fullscreen-video": "displays",
               "settings-window": "windows"}[args[0]]
        got = []
        settle(lambda: got.append(helper(self.env, *args)[key]) or got[-1] == expected)
        self.assertEqual(got[-1], expected)

    def tell(self, p, word):
        self.assertEqual(self.command(p, word), "ok")

    def test_native_and_xwayland_windows_on_screen(self):
        p, entry = self.native("native")
        number = TAG | (entry["id"] & 0x7FFFFFFF)
        x, xid = self.xwindow()
        # The shell names the XWayland window by its X id, as the X server does.
        self.assertEqual(self.window_of(x.pid)["xid"], xid)
        self.answers({str(number): True, str(xid): True, str(entry["id"]): entry["id"] == number},
                     "window-onscreen", number, xid, entry["id"])
        self.tell(p, "minimize")
        self.assertTrue(settle(lambda: self.window_of(p.pid)["minimized"]))
        self.assertEqual(helper(self.env, "window-onscreen", number, xid)["onscreen"],
                         {str(number): False, str(xid): True})

    def test_fullscreen_video_of_a_native_window(self):
        p, _ = self.native("video")
        state = os.path.join(self.shell.dir, "inhibitors.json")

        def inhibitors(session=(), logind=()):
            with open(state + ".new", "w") as f:
                json.dump({"session": list(session), "logind": list(logind)}, f)
            os.rename(state + ".new", state)
        inhibitors()
        # The session manager on the session bus, logind on the system bus.
        fakes = [self.shell.spawn([PYTHON, os.path.join(HERE, "fake_session.py"), state],
                                  env=env, stdout=subprocess.PIPE, death_signal=signal.SIGKILL)
                 for env in (self.env, self.shell.system_env)]
        try:
            for f in fakes:
                self.assertEqual(f.stdout.readline().strip(), b"ready")
            self.assertEqual(helper(self.env, "fullscreen-video")["displays"], [])
            self.tell(p, "fullscreen")
            self.assertTrue(settle(lambda: self.window_of(p.pid)["fullscreen"]))
            entry = self.window_of(p.pid)
            expected = LEFT if entry["x"] == 0 else RIGHT
            self.assertEqual({k: entry[k] for k in expected}, expected)
            # Nothing keeps the display awake.
            self.assertEqual(helper(self.env, "fullscreen-video")["displays"], [])
            # GTK's inhibitor on Wayland names no window, only the
            # application, whose windows the shell lists.
            inhibitors(session=[{"flags": 8, "appId": "org.example.WlWindow"}])
            self.answers([expected], "fullscreen-video")
            inhibitors(session=[{"flags": 8, "appId": "org.example.Other"}])
            self.assertEqual(helper(self.env, "fullscreen-video")["displays"], [])
            # logind names the process itself.
            inhibitors(logind=[["idle", "video", "playing", "block", 0, p.pid]])
            self.answers([expected], "fullscreen-video")
        finally:
            for f in fakes:
                f.kill()
                f.wait()
                f.stdout.close()

    def test_settings_window_of_a_native_application(self):
        root = "/sys/fs/cgroup/unified"
        if not os.path.isdir(root):
            root = "/sys/fs/cgroup"
        scope = os.path.join(root, "app-gnome-org.gnome.Settings-%d.scope" % os.getpid())
        try:
            os.mkdir(scope)
        except OSError as e:
            self.skipTest("cannot make a cgroup here: %s" % e)
        try:
            x, _ = self.xwindow()
            p, entry = self.native("settings", 500, 400)
            with open(os.path.join(scope, "cgroup.procs"), "w") as f:
                f.write(str(p.pid))
            # Its place among the windows on screen, front to back.
            shown = [w for w in self.windows() if w["width"] and w["onActiveWorkspace"] and
                     not w["hidden"] and not w["minimized"]]
            order = next(i for i, w in enumerate(shown) if w.get("pid") == p.pid)
            self.answers([{"order": order, "x": entry["x"], "y": entry["y"],
                           "width": entry["width"], "height": entry["height"]}],
                         "settings-window")
        finally:
            for c in self.clients:
                c.kill()
            for _ in range(100):
                try:
                    os.rmdir(scope)
                    break
                except OSError:
                    time.sleep(0.05)

    def test_only_the_helper_is_answered(self):
        p, entry = self.native("private")
        number = TAG | (entry["id"] & 0x7FFFFFFF)
        x, xid = self.xwindow()
        r = subprocess.run(["gdbus", "call", "--session", "-d", services.GnomeShell.WINDOWS_NAME,
                            "-o", "/com/kestrovane/vesko/Windows", "-m",
                            "com.kestrovane.vesko.Windows.GetWindows"], env=self.env,
                           capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("org.freedesktop.DBus.Error.AccessDenied", r.stderr)
        # A copy of the helper elsewhere is refused too: it answers from
        # XWayland alone.
        copy = os.path.join(self.shell.dir, "vesko-helper")
        shutil.copy(HELPER, copy)
        self.assertEqual(helper(self.env, "window-onscreen", number, xid, program=copy)[
            "onscreen"], {str(number): False, str(xid): True})

    def test_a_stopped_shell_costs_the_deadline(self):
        p, entry = self.native("stopped")
        number = TAG | (entry["id"] & 0x7FFFFFFF)
        os.kill(self.shell.proc.pid, signal.SIGSTOP)
        try:
            start = time.monotonic()
            r = subprocess.run([HELPER, "window-onscreen", str(number)], env=self.env,
                               capture_output=True, timeout=30)
            took = time.monotonic() - start
        finally:
            os.kill(self.shell.proc.pid, signal.SIGCONT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["onscreen"], {str(number): False})
        self.assertLess(took, 10)  # the read's 1.5 s and what a loaded machine adds
        self.answers({str(number): True}, "window-onscreen", number)

    def test_without_the_extension_xwayland_alone(self):
        p, entry = self.native("unlisted")
        number = TAG | (entry["id"] & 0x7FFFFFFF)
        x, xid = self.xwindow()
        self.shell.extension(False)
        try:
            self.assertEqual(helper(self.env, "window-onscreen", number, xid)["onscreen"],
                             {str(number): False, str(xid): True})
        finally:
            self.shell.extension(True)
        self.answers({str(number): True, str(xid): True}, "window-onscreen", number, xid)


if __name__ == "__main__":
    unittest.main()
