"""The GNOME Shell extension in its module form (GNOME 45 and later, which
cannot run here) outside the shell: gjs with stand-ins for the shell's
windows and monitors, on a private session bus. What it answers, to whom,
and that disabling it takes its name off the bus."""
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import HELPER  # noqa: E402
import services  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VESKO_SOURCE", os.path.join(HERE, "..", ".."))
EXTENSION = os.path.join(SOURCE, "desktop", "gnome-shell")
PYTHON = "/usr/bin/python3"
NAME = "com.kestrovane.vesko.Windows"
PROBE = """
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
compact = sys.argv[1:2] == ["compact"]
numbers = [int(n) for n in sys.argv[1 + compact:]]
try:
    r = bus.call_sync("%s", "/com/kestrovane/vesko/Windows", "%s",
                      "GetWindowsNumbered" if numbers else
                      "GetWindowsCompact" if compact else "GetWindows",
                      GLib.Variant("(au)", (numbers,)) if numbers else None, None, 0, 5000, None)
    print(r.unpack()[0])
except GLib.Error as e:
    print(Gio.DBusError.get_remote_error(e) or e.message)
""" % (NAME, NAME)


@unittest.skipUnless(shutil.which("gjs"), "gjs is not installed")
class ModuleExtension(unittest.TestCase):
    def setUp(self):
        self.bus = services.SessionBus(activation=False)
        self.addCleanup(self.bus.stop)
        folder = os.path.join(self.bus.dir, "extension")
        os.makedirs(folder)
        base = os.path.join(EXTENSION, "windows@vesko.kestrovane.com")
        for name in ("service.js", "allowed-executables"):
            shutil.copy(os.path.join(base, name), folder)
        with open(os.path.join(EXTENSION, "shell-45", "extension.js")) as f:
            entry = f.read()
        shell_import = "'resource:///org/gnome/shell/extensions/extension.js'"
        self.assertIn(shell_import, entry)
        with open(os.path.join(folder, "extension.js"), "w") as f:
            f.write(entry.replace(shell_import, "'./shell-extension.js'"))
        with open(os.path.join(folder, "allowed-executables"), "a") as f:
            f.write(os.path.realpath(PYTHON) + "\n" + os.path.realpath(HELPER) + "\n")
        self.gjs = self.bus.spawn(["gjs", "-m", os.path.join(HERE, "gnome_extension_standin.js"),
                                   folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, death_signal=signal.SIGKILL)
        self.assertEqual(self.gjs.stdout.readline().strip(), "ready")

    def tearDown(self):
        self.gjs.stdin.close()
        self.gjs.wait(30)
        self.gjs.stdout.close()

    def probe(self, *numbers):
        r = subprocess.run([PYTHON, "-c", PROBE] + [str(n) for n in numbers], env=self.bus.env,
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_windows_front_to_back_and_monitors(self):
        services._wait(lambda: self.probe().startswith("{"), what="the extension's name")
        snapshot = json.loads(self.probe())
        windows = snapshot["windows"]
        self.assertEqual([w["id"] for w in windows], [13, 12, 11, 10])
        film, panel, x11, back = windows
        self.assertEqual(film, {"id": 13, "x": 0, "y": 0, "width": 1280, "height": 720,
                                "fullscreen": True, "minimized": False, "hidden": False,
                                "onActiveWorkspace": True, "above": False, "type": "normal",
                                "monitor": 0, "pid": 44})
        # No pid, a WM class that cannot be read: left out. No titles leave the shell.
        self.assertEqual((panel["type"], panel["onActiveWorkspace"], "pid" in panel,
                          "wmClass" in panel), ("dock", True, False, False))
        self.assertFalse(any("title" in w for w in windows))
        self.assertEqual((x11["xid"], x11["wmClass"]), (0x400003, "Fixture"))
        self.assertNotIn("xid", back)  # a Wayland client's description is no X id
        self.assertEqual((back["onActiveWorkspace"], back["appId"]), (False, "org.example.Back"))
        self.assertEqual(snapshot["monitors"], [
            {"x": 0, "y": 0, "width": 1280, "height": 720, "scale": 1, "primary": True},
            {"x": 1280, "y": 0, "width": 800, "height": 600, "scale": 2, "primary": False}])

    def test_compact_list_leaves_out_only_what_decides_nothing(self):
        # What the helper reads of each window, as the full list gives it:
        # off screen by the first flag that says so, a layer by the type
        # before "above", the WM class in place of no application id.
        services._wait(lambda: self.probe().startswith("{"), what="the extension's name")
        full, compact = json.loads(self.probe()), json.loads(self.probe("compact"))

        def read(w):
            shown = (not w.get("minimized") and not w.get("hidden") and
                     w.get("onActiveWorkspace", False))
            type_ = w.get("type", "normal")
            lifted = (not w.get("fullscreen") and w.get("above", False) and
                      type_ in ("normal", "dialog", "modal-dialog", "splashscreen"))
            return (w["id"], w.get("xid"), w.get("pid"), w["x"], w["y"], w["width"],
                    w["height"], shown, w.get("fullscreen", False), type_, lifted,
                    w.get("appId") or w.get("wmClass"))
        self.assertEqual([read(w) for w in compact["windows"]],
                         [read(w) for w in full["windows"]])
        self.assertEqual(compact["monitors"], full["monitors"])
        film, panel, x11, back = compact["windows"]
        self.assertEqual(film, {"id": 13, "x": 0, "y": 0, "width": 1280, "height": 720,
                                "fullscreen": True, "onActiveWorkspace": True, "pid": 44})
        self.assertNotIn("onActiveWorkspace", back)

    def test_windows_asked_for_by_number(self):
        # As the helper numbers them: a native window by its id with the top
        # bit set, an X client's by its X id; front to back, of every window.
        services._wait(lambda: self.probe().startswith("{"), what="the extension's name")
        snapshot = json.loads(self.probe(0x80000000 | 10, 0x400003, 0x80000000 | 11, 7))
        self.assertEqual([w["id"] for w in snapshot["windows"]], [11, 10])
        self.assertEqual(snapshot["windows"][0]["xid"], 0x400003)
        self.assertEqual(len(snapshot["monitors"]), 2)

    def test_only_allowed_executables_are_answered(self):
        services._wait(lambda: self.probe().startswith("{"), what="the extension's name")
        r = subprocess.run(["gdbus", "call", "--session", "-d", NAME, "-o",
                            "/com/kestrovane/vesko/Windows", "-m", NAME + ".GetWindows"],
                           env=self.bus.env, capture_output=True, text=True)
        self.assertIn("org.freedesktop.DBus.Error.AccessDenied", r.stderr)
        r = subprocess.run(["gdbus", "call", "--session", "-d", NAME, "-o",
                            "/com/kestrovane/vesko/Windows", "-m", NAME + ".GetWindowsNumbered",
                            "[13]"], env=self.bus.env, capture_output=True, text=True)
        self.assertIn("org.freedesktop.DBus.Error.AccessDenied", r.stderr)
        # The helper is: with no X server, the shell's list alone decides.
        env = dict(self.bus.env, WAYLAND_DISPLAY="wayland-vesko", XDG_CURRENT_DESKTOP="GNOME")
        ids = [str(0x80000000 | 13), str(0x80000000 | 10), str(0x400003)]
        r = subprocess.run([HELPER, "window-onscreen"] + ids, env=env, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(json.loads(r.stdout)["onscreen"], dict(zip(ids, [True, False, True])))

    def test_disabling_takes_the_name_off_the_bus(self):
        services._wait(lambda: self.probe().startswith("{"), what="the extension's name")
        self.gjs.stdin.write("disable\n")
        self.gjs.stdin.flush()
        self.assertEqual(self.gjs.stdout.readline().strip(), "disabled")
        services._wait(lambda: self.probe() == "org.freedesktop.DBus.Error.ServiceUnknown",
                       what="the name's release")


# An extension installed before GetWindowsNumbered: GetWindows alone.
OLDER = """
import sys
from gi.repository import Gio, GLib
XML = '<node><interface name="%s"><method name="GetWindows">' \\
      '<arg type="s" direction="out"/></method></interface></node>'
SNAPSHOT = '{"windows": [{"id": 7, "x": 0, "y": 0, "width": 10, "height": 10, ' \\
           '"onActiveWorkspace": true, "type": "normal"}, {"id": 8, "x": 0, "y": 0, ' \\
           '"width": 10, "height": 10, "minimized": true, "onActiveWorkspace": true}], ' \\
           '"monitors": []}'
def call(conn, sender, path, iface, method, params, invocation):
    invocation.return_value(GLib.Variant("(s)", (SNAPSHOT,)))
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object("/com/kestrovane/vesko/Windows",
                    Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, None, None)
Gio.bus_own_name_on_connection(bus, "%s", Gio.BusNameOwnerFlags.NONE,
                               lambda *a: print("ready", flush=True), None)
GLib.MainLoop().run()
""" % (NAME, NAME)


class OlderExtension(unittest.TestCase):
    def test_window_onscreen_from_the_whole_list(self):
        bus = services.SessionBus(activation=False)
        self.addCleanup(bus.stop)
        older = bus.spawn([PYTHON, "-c", OLDER], stdout=subprocess.PIPE, text=True,
                          death_signal=signal.SIGKILL)
        self.assertEqual(older.stdout.readline().strip(), "ready")
        env = dict(bus.env, WAYLAND_DISPLAY="wayland-vesko", XDG_CURRENT_DESKTOP="GNOME")
        env.pop("DISPLAY", None)
        ids = [str(0x80000000 | 7), str(0x80000000 | 8)]
        r = subprocess.run([HELPER, "window-onscreen"] + ids, env=env, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(json.loads(r.stdout)["onscreen"], dict(zip(ids, [True, False])))


if __name__ == "__main__":
    unittest.main()
