"""The window queries on a Wayland desktop (sway, headless): native Wayland
windows and XWayland ones in one list."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from vesko_test import HELPER, answer as helper, settle  # noqa: E402
import services  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
XFIXTURE = os.environ.get("XWIN_FIXTURE", "build/tests/windows/xwin-fixture")
LEFT = {"x": 0, "y": 0, "width": 1280, "height": 720}
RIGHT = {"x": 1280, "y": 0, "width": 800, "height": 600}
TAG = 0x80000000


@unittest.skipUnless(shutil.which("sway"), "sway is not installed")
class SwayWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sway = services.Sway(outputs=("1280x720", "800x600"))
        cls.env = cls.sway.env

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()

    def tearDown(self):
        self.sway.msg("[title=.] kill", check=False)
        settle(lambda: not self.sway.views())

    def window(self, title, width=400, height=300):
        """A native Wayland window; returns (process, its view once mapped)."""
        p = self.sway.spawn(["/usr/bin/python3", os.path.join(HERE, "wl_window.py"), title,
                             str(width), str(height)],
                            env=dict(self.env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1"),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            death_signal=signal.SIGKILL)
        self.assertEqual(p.stdout.readline().strip(), "ready")
        view = []
        self.assertTrue(settle(lambda: view.extend(v for v in self.sway.views()
                                                   if v["pid"] == p.pid) or view))
        return p, view[0]

    def tell(self, p, word):
        p.stdin.write(word + "\n")
        p.stdin.flush()
        self.assertEqual(p.stdout.readline().strip(), "ok")

    def view_of(self, pid):
        return next((v for v in self.sway.views() if v["pid"] == pid), None)

    def test_native_and_xwayland_windows_on_screen(self):
        p, view = self.window("native")
        number = TAG | view["id"]
        display = self.sway.x_display()
        x = subprocess.Popen([XFIXTURE], env=dict(self.env, DISPLAY=display),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            x.stdin.write("create 300 200\n")
            x.stdin.flush()
            xid = x.stdout.readline().strip()
            x.stdin.write("map %s\n" % xid)
            x.stdin.flush()
            self.assertTrue(settle(lambda: self.view_of(x.pid)))
            self.assertEqual(self.view_of(x.pid)["window"], int(xid))
            self.assertEqual(helper(self.env, "window-onscreen", number, xid, view["id"])[
                "onscreen"], {str(number): True, xid: True, str(view["id"]): False})
            # On a workspace not shown: off screen, although XWayland knows
            # of no workspaces.
            self.sway.msg("[pid=%d] move container to workspace 7" % x.pid)
            self.sway.msg("[pid=%d] move container to workspace 8" % p.pid)
            self.assertTrue(settle(lambda: not self.view_of(x.pid)["visible"]))
            self.assertEqual(helper(self.env, "window-onscreen", number, xid)["onscreen"],
                             {str(number): False, xid: False})
        finally:
            x.stdin.close()
            x.wait()
            x.stdout.close()

    def test_fullscreen_video_on_either_output(self):
        p, view = self.window("video")
        self.assertEqual(helper(self.env, "fullscreen-video")["displays"], [])
        self.tell(p, "fullscreen")
        self.assertTrue(settle(lambda: self.view_of(p.pid)["fullscreen_mode"] == 1))
        # Fullscreen but nothing keeps the display awake.
        self.assertEqual(helper(self.env, "fullscreen-video")["displays"], [])
        self.tell(p, "inhibit")
        self.assertTrue(settle(lambda: self.view_of(p.pid)["inhibit_idle"]))
        output = self.view_of(p.pid)["rect"]
        expected = LEFT if output["x"] == 0 else RIGHT
        self.assertEqual(helper(self.env, "fullscreen-video")["displays"], [expected])
        # The other output.
        self.tell(p, "unfullscreen")
        other = "HEADLESS-2" if expected is LEFT else "HEADLESS-1"
        self.sway.msg("[pid=%d] move container to output %s" % (p.pid, other))
        self.sway.msg("[pid=%d] focus" % p.pid)
        self.tell(p, "fullscreen")
        moved = RIGHT if expected is LEFT else LEFT
        self.assertTrue(settle(lambda: helper(self.env, "fullscreen-video")["displays"] ==
                               [moved]), helper(self.env, "fullscreen-video"))
        self.tell(p, "uninhibit")
        self.assertTrue(settle(lambda: not self.view_of(p.pid)["inhibit_idle"]))
        self.assertEqual(helper(self.env, "fullscreen-video")["displays"], [])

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
            other, _ = self.window("other")
            p, view = self.window("settings", 500, 400)
            with open(os.path.join(scope, "cgroup.procs"), "w") as f:
                f.write(str(p.pid))
            self.sway.msg("[pid=%d] floating enable, resize set 600 450, move position 100 50"
                          % p.pid)
            self.assertTrue(settle(lambda: self.view_of(p.pid)["rect"]["width"] == 600))
            rect, deco = self.view_of(p.pid)["rect"], self.view_of(p.pid)["deco_rect"]
            # The floating window is in front of the tiled one, with its title bar.
            self.assertEqual(helper(self.env, "settings-window")["windows"], [
                {"order": 0, "x": rect["x"], "y": rect["y"] - deco["height"],
                 "width": rect["width"], "height": rect["height"] + deco["height"]}])
            self.sway.msg("[pid=%d] resize set 150 450" % p.pid)
            self.assertTrue(settle(lambda: self.view_of(p.pid)["rect"]["width"] < 200))
            self.assertEqual(helper(self.env, "settings-window")["windows"], [])
        finally:
            self.sway.msg("[title=.] kill", check=False)
            settle(lambda: not self.sway.views())
            for _ in range(100):
                try:
                    os.rmdir(scope)
                    break
                except OSError:
                    time.sleep(0.05)

    def test_a_stopped_compositor_costs_the_deadline(self):
        p, view = self.window("native")
        number = TAG | view["id"]
        os.kill(self.sway.proc.pid, signal.SIGSTOP)
        try:
            start = time.monotonic()
            r = subprocess.run([HELPER, "window-onscreen", str(number)], env=self.env,
                               capture_output=True, timeout=30)
            took = time.monotonic() - start
        finally:
            os.kill(self.sway.proc.pid, signal.SIGCONT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["onscreen"], {str(number): False})
        self.assertLess(took, 10)  # the read's 1.5 s and what a loaded machine adds
        self.assertEqual(helper(self.env, "window-onscreen", number)["onscreen"],
                         {str(number): True})

    def test_a_client_without_swaysock_finds_it(self):
        p, view = self.window("native")
        number = TAG | view["id"]
        env = dict(self.env, XDG_CURRENT_DESKTOP="sway")
        env.pop("SWAYSOCK")
        self.assertEqual(helper(env, "window-onscreen", number)["onscreen"], {str(number): True})
        env.pop("XDG_CURRENT_DESKTOP")
        self.assertEqual(helper(env, "window-onscreen", number)["onscreen"], {str(number): False})

    def test_a_compositor_that_is_gone_leaves_x11(self):
        env = dict(self.env, SWAYSOCK=os.path.join(self.sway.dir, "gone.sock"))
        env.pop("DISPLAY", None)
        self.assertEqual(helper(env, "window-onscreen", TAG | 5)["onscreen"],
                         {str(TAG | 5): False})
        self.assertEqual(helper(env, "fullscreen-video")["displays"], [])


if __name__ == "__main__":
    unittest.main()
