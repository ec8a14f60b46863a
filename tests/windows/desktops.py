"""One fixture per desktop for the window tests, all with the same face: the
compositor (or X server and window manager) started through services.py
with two displays, a stand-in session manager, logind and PowerDevil on its
buses (fake_session.py), and clients spawned on it: native windows (GTK 4,
wl_window.py; on X11 the same client is an X client) and X windows
(xwin-fixture, through XWayland on a Wayland desktop).

Each fixture reads the compositor's own view of its windows (entries()) to
wait for what the test has asked and to name what the helper should
answer; the helper itself is never asked for that."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import HELPER, settle  # noqa: E402
import services  # noqa: E402
import xdesk  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
TAG = 0x80000000  # the bit of a native Wayland window's number
APP_ID = "org.example.WlWindow"  # wl_window.py's application id
# Two displays side by side where the desktop takes sizes; KWin's virtual
# outputs all have one size.
LEFT = {"x": 0, "y": 0, "width": 1280, "height": 720}
RIGHT = {"x": 1280, "y": 0, "width": 800, "height": 600}


class Window:
    """A client's window: its process, and its number for the helper once
    the desktop lists it."""

    def __init__(self, desk, proc, native):
        self.desk, self.proc, self.pid, self.native = desk, proc, proc.pid, native
        self.number = None
        self.xid = None  # an X client's window

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def tell(self, word):
        """A command to a native window (wl_window.py)."""
        answer = self.command(word)
        assert answer == "ok", (word, answer)

    def entry(self):
        return next((e for e in self.desk.entries() if e["pid"] == self.pid and
                     (self.xid is None or e["xid"] == self.xid)), None)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            if f:
                f.close()


class Desk:
    """What every desktop's fixture offers. entries() is the compositor's
    list: dicts with "pid", "xid" (None for a native Wayland window),
    "number" (what the helper should call it), "frame", "fullscreen" and
    "shown" (on screen as the compositor tells)."""

    name = None
    displays = (LEFT, RIGHT)
    gdk_backend = "wayland"

    def __init__(self):
        self.windows = []
        self.state_file = os.path.join(self.service.dir, "inhibitors.json")
        self.set_inhibitors()
        self.fakes = []
        for env in self.fake_buses():
            fake = self.service.spawn([PYTHON, os.path.join(HERE, "fake_session.py"),
                                       self.state_file], env=env, stdout=subprocess.PIPE,
                                      death_signal=signal.SIGKILL)
            ready = fake.stdout.readline().strip()
            fake.stdout.close()
            if ready != b"ready":
                raise RuntimeError("the stand-in session services did not start")

    # What the helper is run with, and the clients.
    env = property(lambda self: self.service.env)

    def fake_buses(self):
        return [self.env]

    def set_inhibitors(self, **inhibitors):
        xdesk.write_inhibitors(self.state_file, **inhibitors)

    def helper(self, *args, env=None, program=None):
        r = subprocess.run([program or HELPER] + [str(a) for a in args], env=env or self.env,
                           capture_output=True, timeout=30)
        assert r.returncode == 0, (args, r.returncode, r.stderr)
        self.after_helper()
        return json.loads(r.stdout)

    def after_helper(self):
        """A check after every run of the helper (KWin: nothing left loaded)."""

    def helper_while_stopped(self, *args):
        """The helper's answer, and the seconds it took, while the
        compositor is stopped (SIGSTOP), as a hung one is."""
        pid = self.service.proc.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            start = time.monotonic()
            r = subprocess.run([HELPER] + [str(a) for a in args], env=self.env,
                               capture_output=True, timeout=30)
            took = time.monotonic() - start
        finally:
            os.kill(pid, signal.SIGCONT)
        assert r.returncode == 0, (args, r.returncode, r.stderr)
        return json.loads(r.stdout), took

    def native(self, title="native", width=400, height=300):
        """A native window of wl_window.py's, once the desktop lists it."""
        p = self.service.spawn([PYTHON, os.path.join(HERE, "wl_window.py"), title, str(width),
                                str(height)],
                               env=dict(self.env, GDK_BACKEND=self.gdk_backend, NO_AT_BRIDGE="1",
                                        GSK_RENDERER="cairo"),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               death_signal=signal.SIGKILL)
        w = Window(self, p, native=True)
        self.windows.append(w)
        ready = p.stdout.readline().strip()
        assert ready == "ready", ready
        self._listed(w)
        return w

    def xwindow(self, width=300, height=200):
        """An X client's window (XWayland on a Wayland desktop), mapped."""
        p = self.service.spawn([xdesk.FIXTURE], env=self.x_env(), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, death_signal=signal.SIGKILL)
        w = Window(self, p, native=False)
        self.windows.append(w)
        w.xid = int(w.command("create %d %d" % (width, height)))
        w.command("map %d" % w.xid)
        self._listed(w)
        return w

    def _listed(self, w):
        found = []
        assert settle(lambda: found.append(w.entry()) or (found[-1] or {}).get("shown")), \
            "%s never showed the window of %d: %s" % (self.name, w.pid, self.entries())
        w.number = found[-1]["number"]

    def hide(self, w):
        """Takes the window off screen the way this desktop does: minimised,
        or on a workspace not shown."""
        if w.native:
            w.tell("minimize")
        else:
            w.command("iconify %d" % w.xid)
        self.wait(lambda: not w.entry()["shown"], "%d hidden" % w.pid)

    def fullscreen(self, w, display=None):
        """Makes a window fullscreen, on the display given (a native one) or
        where it is; returns that display."""
        if not w.native:
            assert display is None
            w.command("fullscreen %d" % w.xid)
        elif display is None:
            w.tell("fullscreen")
        else:
            w.tell("fullscreen-at %d %d" % (display["x"] + 10, display["y"] + 10))
        self.wait(lambda: w.entry()["fullscreen"] and
                  (display is None or w.entry()["frame"] == display),
                  "%d fullscreen on %s" % (w.pid, display))
        return self.display_of(w)

    def unfullscreen(self, w):
        w.tell("unfullscreen")
        self.wait(lambda: not w.entry()["fullscreen"], "%d back from fullscreen" % w.pid)

    def display_of(self, w):
        f = w.entry()["frame"]
        cx, cy = f["x"] + f["width"] // 2, f["y"] + f["height"] // 2
        return next(d for d in self.displays if d["x"] <= cx < d["x"] + d["width"] and
                    d["y"] <= cy < d["y"] + d["height"])


    def place(self, w, width, height):
        """Gives the window this size where the desktop decides sizes (sway
        tiles); elsewhere it has the size it asked for."""

    def order(self, w):
        """The window's place among those on screen, front to back."""
        shown = [e for e in self.entries() if e["shown"]]
        return next(i for i, e in enumerate(shown) if e["pid"] == w.pid)

    def wait(self, predicate, what):
        assert settle(predicate), "%s: never %s" % (self.name, what)

    def clear(self):
        """Ends every client and waits until the desktop lists none."""
        pids = {w.pid for w in self.windows}
        for w in self.windows:
            w.end()
        self.windows.clear()
        self.wait(lambda: not [e for e in self.entries() if e["pid"] in pids],
                  "without the clients' windows")

    def stop(self):
        for w in self.windows:
            w.end()
        self.service.stop()

    def x_env(self):
        raise NotImplementedError

    def entries(self):
        raise NotImplementedError


class X11(Desk):
    """Xvfb with two RandR monitors and openbox (which fullscreens a window
    onto its monitor and minimises), or another window manager, or none."""

    name = "x11"
    gdk_backend = "x11"
    displays = ({"x": 0, "y": 0, "width": 640, "height": 1024},
                {"x": 640, "y": 0, "width": 640, "height": 1024})

    def __init__(self, wm="openbox"):
        monitors = [("LEFT", "640/170x1024/270+0+0", "screen"),
                    ("RIGHT", "640/170x1024/270+640+0", "none")]
        self.service = self.x = xdesk.Desktop(wm=wm, monitors=monitors if wm == "openbox" else ())
        if wm != "openbox":
            self.displays = ({"x": 0, "y": 0, "width": 1280, "height": 1024},)
        self.windows = []
        self.state_file = self.x.state_file  # xdesk runs the stand-ins itself
        self.set_inhibitors()

    def x_env(self):
        return self.env

    def _listed(self, w):
        if w.native and w.xid is None:
            w.xid = int(w.command("xid"))
        super()._listed(w)

    def fullscreen(self, w, display=None):
        # openbox knows no _NET_WM_FULLSCREEN_MONITORS: a window is made
        # fullscreen on the monitor it is on.
        if display is not None and self.display_of(w) != display:
            self.x.cmd("move", w.xid, display["x"] + 20, display["y"] + 40)
            self.wait(lambda: self.display_of(w) == display, "%d moved" % w.pid)
        super().fullscreen(w)
        self.wait(lambda: display is None or w.entry()["frame"] == display,
                  "%d fullscreen on %s" % (w.pid, display))
        return self.display_of(w)

    @staticmethod
    def _prop(out, name):
        for line in out.splitlines():
            if line.startswith(name):
                return line
        return ""

    def entries(self):
        root = self.x.xprop("-root", "_NET_CLIENT_LIST_STACKING")
        ids = [int(t.strip(","), 16) for t in root.split()[4:]] if "#" in root else []
        found = []
        for xid in reversed(ids):  # front to back
            props = self.x.xprop("-id", str(xid), "_NET_WM_PID", "_NET_WM_STATE", "WM_STATE",
                                 "_NET_FRAME_EXTENTS")
            pid = self._prop(props, "_NET_WM_PID")
            if "=" not in pid:
                continue
            info = subprocess.run(["xwininfo", "-id", str(xid)], env=self.env,
                                  capture_output=True, text=True).stdout
            geo = {}
            for line in info.splitlines():
                key, _, value = line.strip().partition(":")
                geo[key] = value.strip()
            if "Absolute upper-left X" not in geo:
                continue
            extents = self._prop(props, "_NET_FRAME_EXTENTS")
            left, right, top, bottom = ([int(v) for v in extents.split("=")[1].split(",")]
                                        if "=" in extents else [0, 0, 0, 0])
            state = self._prop(props, "_NET_WM_STATE")
            found.append({
                "pid": int(pid.split("=")[1]), "xid": xid, "number": xid,
                "frame": {"x": int(geo["Absolute upper-left X"]) - left,
                          "y": int(geo["Absolute upper-left Y"]) - top,
                          "width": int(geo["Width"]) + left + right,
                          "height": int(geo["Height"]) + top + bottom},
                "fullscreen": "_NET_WM_STATE_FULLSCREEN" in state,
                "shown": geo.get("Map State") == "IsViewable" and
                "_NET_WM_STATE_HIDDEN" not in state})
        return found


class Sway(Desk):
    """sway on its headless backend, its own IPC read by swaymsg."""

    name = "sway"

    def __init__(self):
        self.service = self.sway = services.Sway(outputs=("1280x720", "800x600"))
        try:
            self.bus = services.SessionBus(activation=False)
            self.sway.env.update(DBUS_SESSION_BUS_ADDRESS=self.bus.address,
                                 DBUS_SYSTEM_BUS_ADDRESS=self.bus.address)
            super().__init__()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        super().stop()
        if hasattr(self, "bus"):
            self.bus.stop()

    def x_env(self):
        self.sway.x_display()
        return self.env

    def view_of(self, w):
        return next((v for v in self.sway.views() if v["pid"] == w.pid), None)

    def entries(self):
        found = []
        for v in self.sway.views():
            rect, deco = v["rect"], v.get("deco_rect") or {"height": 0}
            xid = v.get("window")
            found.append({"pid": v["pid"], "xid": xid, "number": xid or (TAG | v["id"]),
                          "id": v["id"], "inhibits": v.get("inhibit_idle", False),
                          "frame": {"x": rect["x"], "y": rect["y"] - deco["height"],
                                    "width": rect["width"],
                                    "height": rect["height"] + deco["height"]},
                          "fullscreen": v.get("fullscreen_mode") == 1, "shown": v["visible"]})
        return found

    def order(self, w):
        # Fullscreen views first, then floating ones, then tiled ones (the
        # helper's own rule: sway tells no stacking).
        shown = [v for v in self.sway.views() if v["visible"]]
        shown.sort(key=lambda v: (v.get("fullscreen_mode") != 1, v["type"] != "floating_con"))
        return next(i for i, v in enumerate(shown) if v["pid"] == w.pid)

    def hide(self, w):
        # sway minimises nothing: a workspace that no output shows.
        self.sway.msg("[pid=%d] move container to workspace 8" % w.pid)
        self.wait(lambda: not w.entry()["shown"], "%d hidden" % w.pid)


    def place(self, w, width, height):
        self.sway.msg("[pid=%d] floating enable, resize set %d %d, move position 100 50"
                      % (w.pid, width, height))
        self.wait(lambda: w.entry()["frame"]["width"] == width, "%d resized" % w.pid)

    def clear(self):
        self.sway.msg("[title=.] kill", check=False)
        super().clear()


class KWin(Desk):
    """KWin's virtual backend with two outputs; its windows as a script of
    the test's own sees them (printed to KWin's log)."""

    name = "kwin"
    SLOTS = ["com.kestrovane.vesko.windows-%d" % i for i in range(8)]
    displays = ({"x": 0, "y": 0, "width": 1280, "height": 720},
                {"x": 1280, "y": 0, "width": 1280, "height": 720})

    def __init__(self):
        self.service = self.kwin = services.KWin(outputs=2)
        try:
            self.kwin.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.kwin.address
            super().__init__()
        except BaseException:
            self.kwin.stop()
            raise

    def after_helper(self):
        # The helper sends its unload without waiting for KWin to have done
        # it: gone a moment later.
        def loaded():
            return [s for s in self.SLOTS if self.kwin.script_loaded(s)]
        assert settle(lambda: not loaded()), "left loaded in KWin: %s" % loaded()

    def x_env(self):
        self.kwin.x_display()
        return self.env

    @staticmethod
    def number(internal_id):
        """A native window's number: the tag bit and 31 bits of the FNV-1a
        hash of KWin's id."""
        h = 2166136261
        for c in internal_id.encode():
            h = ((h ^ c) * 16777619) & 0xFFFFFFFF
        return TAG | (h & 0x7FFFFFFF)

    SCRIPT = """var l = workspace.clientList(), o = [];
for (var i = 0; i < l.length; ++i) {
  var c = l[i], g = c.frameGeometry;
  if (!c.normalWindow) continue;
  o.push({id: String(c.internalId), pid: c.pid, windowId: c.windowId || 0,
          fullScreen: c.fullScreen, minimized: c.minimized,
          onDesktop: c.onAllDesktops || c.desktop == workspace.currentDesktop,
          stacking: c.stackingOrder, resourceClass: String(c.resourceClass),
          frame: {x: g.x, y: g.y, width: g.width, height: g.height}});
}
print("%s" + JSON.stringify(o));"""

    def entries(self):
        marker = uuid.uuid4().hex
        path = os.path.join(self.kwin.dir, marker + ".js")
        with open(path, "w") as f:
            f.write(self.SCRIPT % marker)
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
        settle(logged)
        self.kwin.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                       "test-" + marker)
        os.unlink(path)
        if not found:
            raise AssertionError("KWin ran no script of the test's")
        return [{"pid": c["pid"], "xid": c["windowId"] or None,
                 "number": c["windowId"] or self.number(c["id"]), "id": c["id"],
                 "frame": c["frame"], "fullscreen": c["fullScreen"],
                 "shown": c["onDesktop"] and not c["minimized"]}
                for c in sorted(found[0], key=lambda c: -c["stacking"])]



class GnomeShell(Desk):
    """GNOME Shell, headless, with the project's extension; its windows as the
    extension lists them to an interpreter on its allow-list."""

    name = "gnome"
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

    def __init__(self):
        self.service = self.shell = services.GnomeShell(monitors=("1280x720", "800x600"),
                                                        allowed=(HELPER, PYTHON))
        try:
            self.shell.x_env()
            super().__init__()
        except BaseException:
            self.shell.stop()
            raise

    def fake_buses(self):
        # The session manager on the session bus, logind on the system bus.
        return [self.env, self.shell.system_env]

    def x_env(self):
        return self.env

    def probe(self, env=None):
        r = subprocess.run([PYTHON, "-c", self.PROBE], env=env or self.env, capture_output=True,
                           text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def entries(self):
        found = []
        for w in self.probe().get("windows", []):  # every type: order counts them all
            found.append({"pid": w.get("pid"), "xid": w.get("xid"), "type": w["type"],
                          "number": w.get("xid") or (TAG | (w["id"] & 0x7FFFFFFF)),
                          "id": w["id"],
                          "frame": {k: w[k] for k in ("x", "y", "width", "height")},
                          "fullscreen": w["fullscreen"],
                          "shown": bool(w["width"]) and w["onActiveWorkspace"] and
                          not w["hidden"] and not w["minimized"]})
        return found



class Unlisted:
    """A GNOME Shell whose extension does not answer the helper, as one
    without the extension: the helper runs from a copy elsewhere, which is
    not on the allow-list, while the fixture still reads the shell."""

    name = "gnome-without-extension"

    def __init__(self, desk):
        self.desk = desk
        self.program = os.path.join(desk.shell.dir, "unlisted-vesko-helper")
        shutil.copy(HELPER, self.program)

    def helper(self, *args, env=None, program=None):
        return self.desk.helper(*args, env=env, program=program or self.program)

    def __getattr__(self, name):
        return getattr(self.desk, name)


DESKS = {"x11": X11, "sway": Sway, "kwin": KWin, "gnome": GnomeShell}
