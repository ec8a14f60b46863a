"""The window queries against a real X server: the desktops' table on Xvfb with
openbox and two monitors, and what only X has (icon hints, forged pid hints,
session inhibitors naming an X window, servers that go away or stop)."""
import base64
import json
import os
import signal
import struct
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from vesko_test import HELPER  # noqa: E402
import desktops  # noqa: E402
import window_table  # noqa: E402
import xdesk  # noqa: E402

DESK = window_table.Module(desktops.X11, "Xvfb")
setUpModule, tearDownModule = DESK.start, DESK.stop
Table = window_table.tests(DESK)


def helper(desk, *args):
    r = subprocess.run([HELPER] + [str(a) for a in args], env=desk.env, capture_output=True,
                       timeout=30)
    assert r.returncode == 0, (args, r.returncode, r.stderr)
    return json.loads(r.stdout)


def onscreen(desk, *ids):
    return helper(desk, "window-onscreen", *ids)["onscreen"]


class FrozenRun:
    """The helper started at once on a display that stops reading after cut
    bytes of its requests, as a server that stops mid-query."""

    def __init__(self, desk, cut, args):
        self.proxy = xdesk.CuttingProxy(desk, cut, freeze=True)
        self.start = time.monotonic()
        self.proc = subprocess.Popen([HELPER] + [str(a) for a in args], env=self.proxy.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self):
        """Its exit code, output, error output and seconds taken."""
        try:
            out, err = self.proc.communicate(timeout=30)
        finally:
            self.proxy.close()
        return self.proc.returncode, out, err, time.monotonic() - self.start


def png_rgba(data):
    """The pixels of an 8-bit RGBA, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    w, h, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 6, 0), header
    raw, stride, rows, prev = zlib.decompress(idat), w * 4, [], bytearray(w * 4)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, rows


def hint_pixel(x, y):  # the fixture's icon pattern, as RGBA
    return bytes([(x * 7) & 255, (y * 5) & 255, (x ^ y) & 255, (255 - x) & 255])


class X11Windows(unittest.TestCase):
    """Windows of the X fixture's own (xdesk), on the table's desktop."""

    def setUp(self):
        self.desk = DESK.x

    def test_mapped_and_unmapped(self):
        d = self.desk
        shown, hidden = d.cmd("create", 200, 100), d.cmd("create", 200, 100)
        d.cmd("map", shown)
        self.assertTrue(d.settle(lambda: onscreen(d, shown)[shown]))
        self.assertEqual(onscreen(d, shown, hidden, "+0"), {shown: True, hidden: False, "0": False})
        d.cmd("unmap", shown)
        self.assertTrue(d.settle(lambda: not onscreen(d, shown)[shown]))
        d.cmd("destroy", shown)
        d.cmd("destroy", hidden)

    def test_fullscreen_window_with_idle_inhibitor(self):
        d = self.desk
        display = DESK.displays[0]  # where the window opens
        win = d.cmd("create", 300, 200)
        try:
            d.show_fullscreen(win)
            # Not awake yet: nothing to report.
            self.assertEqual(helper(d, "fullscreen-video")["displays"], [])
            d.set_inhibitors(session=[{"flags": 8, "xid": int(win)}])
            self.assertTrue(d.settle(lambda: helper(d, "fullscreen-video")["displays"] ==
                                     [display]), helper(d, "fullscreen-video"))
            # A suspend-only inhibitor does not keep the display on.
            d.set_inhibitors(session=[{"flags": 4, "xid": int(win)}])
            self.assertEqual(helper(d, "fullscreen-video")["displays"], [])
            # logind names the process itself.
            d.set_inhibitors(logind=[["sleep:idle", "player", "video", "block", 0,
                                      d.fixture.pid]])
            self.assertEqual(helper(d, "fullscreen-video")["displays"], [display])
            # Services that stall are waited for only so long.
            d.set_inhibitors(logind=[["idle", "player", "video", "block", 0, d.fixture.pid]],
                             stall_ms=60000)
            self.assertEqual(helper(d, "fullscreen-video")["displays"], [])
            d.set_inhibitors()
            self.assertEqual(helper(d, "fullscreen-video")["displays"], [])
            # A forged pid hint does not move the window to another process.
            d.cmd("pid", win, 1)
            d.set_inhibitors(logind=[["idle", "init", "x", "block", 0, 1]])
            self.assertEqual(helper(d, "fullscreen-video")["displays"], [])
        finally:
            d.set_inhibitors()
            d.cmd("destroy", win)

    def test_no_display_and_gone_server(self):
        env = dict(DESK.env, DISPLAY=":999")
        for args, expected in [(["window-onscreen", "5"], {"5": False}),
                               (["fullscreen-video"], []), (["app-icon", "1"], None),
                               (["settings-window"], [])]:
            with self.subTest(args):
                r = subprocess.run([HELPER] + args, env=env, capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(r.stdout.splitlines()), 1)


class ServerFaults(unittest.TestCase):
    """Without a window manager (which may give windows icons of its own): a
    window's icon hint, a server that goes away mid-query, and windows that
    are gone when read."""

    @classmethod
    def setUpClass(cls):
        cls.fixture = desktops.X11(wm=None)
        cls.desk = cls.fixture.x

    @classmethod
    def tearDownClass(cls):
        cls.fixture.stop()

    def screen_window(self, icon=True):
        """A window as large as the screen, mapped and alone in the stacking
        list; with icon, a 16x16 icon hint too."""
        win = self.desk.cmd("create", 1280, 1024)
        self.desk.cmd("map", win)
        if icon:
            self.desk.cmd("icon", win, 16, 16)
        self.desk.cmd("stacking", win)
        return win

    def test_app_icon_from_the_icon_hint(self):
        d = self.desk
        win = d.cmd("create", 100, 100)
        try:
            d.cmd("map", win)
            d.cmd("stacking", win)
            self.assertTrue(d.settle(lambda: onscreen(d, win)[win]))
            pid = d.fixture.pid
            self.assertEqual(helper(d, "app-icon", pid), {"name": "XwinFixture"})
            # The server knows the window's process without the hint.
            d.cmd("pid", win, 0)
            self.assertEqual(helper(d, "app-icon", pid), {"name": "XwinFixture"})
            d.cmd("icon", win, 48, 48)
            a = helper(d, "app-icon", pid)
            w, h, rows = png_rgba(base64.b64decode(a["iconPNG"]))
            self.assertEqual((w, h), (48, 48))
            for y in range(48):
                self.assertEqual(rows[y], b"".join(hint_pixel(x, y) for x in range(48)), y)
            # Bogus sizes are passed over for the sound entry after them, and
            # an entry that overruns the data ends the list.
            solid = [0xFF2040C0] * 4
            for items, has_icon in [([0, 0, 2, 2] + solid, True),
                                    ([70000, 70000, 2, 2] + solid, False),
                                    ([2, 2] + solid + [100, 100, 1], True),
                                    ([5], False)]:
                with self.subTest(items=items):
                    d.cmd("rawicon", win, *items)
                    a = helper(d, "app-icon", pid)
                    self.assertEqual("iconPNG" in a, has_icon, a)
                    if has_icon:
                        _, _, rows = png_rgba(base64.b64decode(a["iconPNG"]))
                        self.assertEqual(rows[24][24 * 4:25 * 4], bytes([0x20, 0x40, 0xC0, 0xFF]))
        finally:
            d.cmd("destroy", win)

    def test_server_gone_mid_query(self):
        d = self.desk
        win = self.screen_window()
        d.set_inhibitors(logind=[["idle", "player", "video", "block", 0, d.fixture.pid]])
        try:
            # Sound through the proxy, then cut after ever more of the requests.
            whole = xdesk.CuttingProxy(d, 1 << 30)
            try:
                r = subprocess.run([HELPER, "window-onscreen", win], env=whole.env,
                                   capture_output=True, timeout=30)
                self.assertEqual(json.loads(r.stdout)["onscreen"], {win: True})
            finally:
                whole.close()
            failed = {"window-onscreen": {"onscreen": {win: False}},
                      "fullscreen-video": {"displays": []}, "app-icon": {"name": None},
                      "settings-window": {"windows": []}}
            for cut in (1, 12, 200, 700, 800, 900, 3000):
                for args in (["window-onscreen", win], ["fullscreen-video"],
                             ["app-icon", d.fixture.pid], ["settings-window"]):
                    with self.subTest(cut=cut, args=args):
                        proxy = xdesk.CuttingProxy(d, cut)
                        try:
                            r = subprocess.run([HELPER] + [str(a) for a in args], env=proxy.env,
                                               capture_output=True, timeout=30)
                        finally:
                            proxy.close()
                        self.assertEqual(r.returncode, 0, r.stderr)
                        answer = json.loads(r.stdout)
                        if answer != dict(answer, **failed[args[0]]):
                            # Cut late enough, the whole answer got through.
                            self.assertGreaterEqual(cut, 200, answer)
        finally:
            d.set_inhibitors()
            d.cmd("destroy", win)

    def frozen_table(self, win):
        """Each query with the answer it gives without a server."""
        return [(["window-onscreen", win], {"v": 1, "kind": "window-onscreen",
                                            "onscreen": {win: False}}),
                (["fullscreen-video"], {"v": 1, "kind": "fullscreen-video", "displays": []}),
                (["settings-window"], {"v": 1, "kind": "settings-window", "windows": []}),
                (["app-icon", self.desk.fixture.pid], {"name": None}),
                (["display-notch", 0], {"notch": None})]

    def test_stopped_server(self):
        d = self.desk
        win = self.screen_window(icon=False)
        os.kill(d.xvfb.pid, signal.SIGSTOP)
        try:
            for args, expected in self.frozen_table(win):
                with self.subTest(args):
                    start = time.monotonic()
                    r = subprocess.run([HELPER] + [str(a) for a in args], env=d.env,
                                       capture_output=True, timeout=30)
                    elapsed = time.monotonic() - start
                    self.assertEqual((r.returncode, json.loads(r.stdout)), (0, expected), r.stderr)
                    self.assertLess(elapsed, 2.0)
        finally:
            os.kill(d.xvfb.pid, signal.SIGCONT)
            d.cmd("destroy", win)

    def test_server_stopping_mid_query(self):
        d = self.desk
        win = self.screen_window()
        try:
            # Stopped after ever more of the requests: every wait has its deadline.
            for cut in (1, 12, 200, 700, 900, 3000):
                runs = [(args, fallback, FrozenRun(d, cut, args))
                        for args, fallback in self.frozen_table(win)]
                for args, fallback, run in runs:
                    with self.subTest(cut=cut, args=args):
                        code, out, err, elapsed = run.finish()
                        self.assertEqual(code, 0, err)
                        answer = json.loads(out)
                        if answer != fallback:
                            self.assertGreaterEqual(cut, 200, answer)
                        # Two queries at most (the windows, then an icon).
                        self.assertLess(elapsed, 3.0)
        finally:
            d.cmd("destroy", win)

    def test_server_stopping_among_many_windows(self):
        d = self.desk
        first = int(d.cmd("many", 3000))
        ids = list(range(first, first + 3000))
        d.cmd("stacking", *ids)
        try:
            # Far more requests than the socket holds: stopped after a few of
            # them, the server leaves the helper's writes to the deadline too.
            for cut in (3000, 30000):
                runs = [(args, FrozenRun(d, cut, args))
                        for args in (["window-onscreen"] + ids, ["fullscreen-video"],
                                     ["settings-window"], ["app-icon", d.fixture.pid])]
                for args, run in runs:
                    with self.subTest(cut=cut, args=args[0]):
                        code, out, err, elapsed = run.finish()
                        self.assertEqual(code, 0, err)
                        self.assertEqual(len(out.splitlines()), 1)
                        json.loads(out)
                        self.assertLess(elapsed, 3.0)
        finally:
            d.cmd("destroy", *ids)

    def test_listed_windows_that_are_gone(self):
        d = self.desk
        a, gone = d.cmd("create", 100, 100), d.cmd("create", 100, 100)
        d.cmd("map", a)
        d.cmd("destroy", gone)
        d.cmd("stacking", gone, a, 12345)
        try:
            self.assertEqual(onscreen(d, a, gone, 12345), {a: True, gone: False, "12345": False})
            self.assertEqual(helper(d, "fullscreen-video")["displays"], [])
            self.assertEqual(helper(d, "app-icon", d.fixture.pid), {"name": "XwinFixture"})
        finally:
            d.cmd("destroy", a)

    def test_without_a_window_manager(self):
        d = self.desk
        d.cmd("stacking")  # no list: the root's children decide
        subprocess.run(["xprop", "-root", "-remove", "_NET_CLIENT_LIST_STACKING"], env=d.env,
                       check=True)
        shown, hidden = d.cmd("create", 100, 100), d.cmd("create", 100, 100)
        d.cmd("map", shown)
        try:
            self.assertEqual(onscreen(d, shown, hidden), {shown: True, hidden: False})
        finally:
            d.cmd("destroy", shown)
            d.cmd("destroy", hidden)


class ProcessRecords(unittest.TestCase):
    def test_a_pipe_in_another_process_root_is_not_waited_on(self):
        import tempfile
        import time
        with tempfile.TemporaryDirectory() as root:
            os.mkfifo(os.path.join(root, ".flatpak-info"))
            ready_r, ready_w = os.pipe()
            pid = os.fork()
            if pid == 0:
                try:
                    os.chroot(root)
                    os.write(ready_w, b"y")
                except OSError:
                    os.write(ready_w, b"n")
                time.sleep(60)
                os._exit(0)
            try:
                os.close(ready_w)
                if os.read(ready_r, 1) != b"y":
                    self.skipTest("no chroot here")
                for args, expected in [(["dock-app", pid], {"v": 1, "kind": "dock-app",
                                                             "pid": pid, "dockApp": True}),
                                       (["app-icon", pid], {"name": None})]:
                    with self.subTest(args):
                        r = subprocess.run([HELPER] + [str(a) for a in args], env=dict(
                            os.environ, DISPLAY=":999"), capture_output=True, timeout=10)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(json.loads(r.stdout), expected)
            finally:
                os.close(ready_r)
                os.kill(pid, 9)
                os.waitpid(pid, 0)


if __name__ == "__main__":
    unittest.main()
