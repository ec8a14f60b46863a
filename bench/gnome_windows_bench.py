"""The figures of bench/gnome_windows.sh: window-onscreen and fullscreen-video
on GNOME Shell (headless, with the window-list extension) with 200 windows,
half native Wayland and half XWayland, against the same queries on an X
desktop (Xvfb, evilwm) with 200 windows, measured in the same run and in turns
with them."""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "windows"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import services  # noqa: E402
import xdesk  # noqa: E402
from wayland_windows_bench import HELLO, HELPER, WL_WINDOW, Yardstick, medians  # noqa: E402

PYTHON = "/usr/bin/python3"
# The extension's list as the helper reads it (this interpreter is allowed).
COUNT = """
from gi.repository import Gio
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
r = bus.call_sync("com.kestrovane.vesko.Windows", "/com/kestrovane/vesko/Windows",
                  "com.kestrovane.vesko.Windows", "GetWindows", None, None, 0, 5000, None)
print(r.unpack()[0])
"""


def windows(env):
    return json.loads(subprocess.run([PYTHON, "-c", COUNT], env=env, capture_output=True,
                                     text=True, check=True).stdout)["windows"]


def gnome_figures(yardstick):
    shell = services.GnomeShell(allowed=(HELPER, PYTHON))
    try:
        env = shell.x_env()
        gtk = shell.spawn([PYTHON, WL_WINDOW, "native", "200", "150", "100"],
                          env=dict(env, GDK_BACKEND="wayland"), stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
        assert gtk.stdout.readline().strip() == "ready"
        x = shell.spawn([xdesk.FIXTURE], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        text=True)
        x.stdin.write("many 100\n")
        x.stdin.flush()
        x.stdout.readline()
        # Every window mapped, with its frame.
        services._wait(lambda: len([w for w in windows(env) if w["type"] == "normal" and
                                    w["width"]]) >= 200, timeout=120, what="200 windows")
        # The last native window in front, fullscreen, with an idle inhibitor, as
        # on the other desktops: fullscreen-video goes on to the awake check.
        for word in ("fullscreen", "inhibit"):
            gtk.stdin.write(word + "\n")
            gtk.stdin.flush()
            gtk.stdout.readline()
        services._wait(lambda: any(w.get("fullscreen") for w in windows(env)),
                       what="the fullscreen window")
        listed = windows(env)
        native = next(w for w in listed if w.get("pid") == gtk.pid)
        xwl = next(w for w in listed if "xid" in w and w.get("pid") == x.pid)
        ids = [str(0x80000000 | (native["id"] & 0x7FFFFFFF)), str(xwl["xid"])]
        # The shell is busy for a while with the windows just shown.
        services._wait(lambda: all(json.loads(subprocess.run(
            [HELPER, "window-onscreen"] + ids, env=env, capture_output=True,
            text=True).stdout)["onscreen"].values()), what="the helper's answer")
        # Yardsticks: one D-Bus call from a GIO program, and the same program
        # refused by the extension after its check of the caller.
        gdbus = "gdbus call --session -d %s -o %s -m %s"
        figures = yardstick.beside(env, [
            HELLO, gdbus % ("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetId"),
            "sh -c '%s 2>/dev/null; true'" % (gdbus % (
                shell.WINDOWS_NAME, "/com/kestrovane/vesko/Windows",
                shell.WINDOWS_NAME + ".GetWindows")),
            HELPER + " window-onscreen " + " ".join(ids), HELPER + " fullscreen-video"])
        wayland_only = dict(env)
        wayland_only.pop("DISPLAY")
        figures += medians(wayland_only, [HELPER + " fullscreen-video"])
        return len(listed), figures
    finally:
        shell.stop()


def main():
    yardstick = Yardstick()
    try:
        n, (x_onscreen, x_fullscreen, hello, getid, refused, onscreen, fullscreen,
            no_x) = gnome_figures(yardstick)
    finally:
        yardstick.stop()
    print(f"GNOME Shell with {n} windows (half native, half XWayland); X11 with 200 windows, "
          "measured in turns with GNOME's;")
    print(f"medians: hello_cpp {hello:.2f} ms; X11 window-onscreen {x_onscreen:.2f} ms, "
          f"fullscreen-video {x_fullscreen:.2f} ms; gdbus GetId {getid:.2f} ms, "
          f"gdbus refused by the extension {refused:.2f} ms (sh included)")
    print(f"  window-onscreen on GNOME Shell: {onscreen:.2f} ms (goal <= 25 ms), "
          f"{onscreen / x_onscreen:.2f}x X11's window-onscreen (goal <= 2x)")
    print(f"  fullscreen-video on GNOME Shell: {fullscreen:.2f} ms (goal <= 25 ms), "
          f"{fullscreen / x_onscreen:.2f}x X11's window-onscreen (goal <= 2x), "
          f"{fullscreen / x_fullscreen:.2f}x X11's fullscreen-video; without XWayland's "
          f"windows {no_x:.2f} ms")


if __name__ == "__main__":
    main()
