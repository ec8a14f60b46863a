"""A native window (GTK 4) for the window tests, run by /usr/bin/python3
with GDK_BACKEND=wayland (or x11, where it is an X client). Commands on
standard input, one a line: "fullscreen", "fullscreen-at X Y" (on the
monitor holding that point), "unfullscreen", "minimize", "inhibit" (an idle
inhibitor: on Wayland GTK takes it through the idle-inhibit protocol where
the compositor has it, else from the session manager), "uninhibit"; each
answered "ok"; "xid", answered with its X window id (0 on Wayland).
Arguments: title width height [count], count windows (1 by default) of which
the last (the one in front) takes the commands."""
import sys

import gi
gi.require_version("Gtk", "4.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402

title, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
count = int(sys.argv[4]) if len(sys.argv) > 4 else 1
GLib.set_prgname("org.example.WlWindow")  # its WM_CLASS on X11, as a packaged application has
app = Gtk.Application(application_id="org.example.WlWindow",
                      flags=Gio.ApplicationFlags.NON_UNIQUE)
state = {}


def command(channel, condition):
    line = channel.readline()
    if not line:
        app.quit()
        return False
    words = line.split()
    word, w = words[0] if words else "", state["window"]
    if word == "fullscreen":
        w.fullscreen()
    elif word == "fullscreen-at":
        x, y = int(words[1]), int(words[2])
        monitors = w.get_display().get_monitors()
        for i in range(monitors.get_n_items()):
            g = monitors.get_item(i).get_geometry()
            if g.x <= x < g.x + g.width and g.y <= y < g.y + g.height:
                w.fullscreen_on_monitor(monitors.get_item(i))
    elif word == "unfullscreen":
        w.unfullscreen()
    elif word == "minimize":
        w.minimize()
    elif word == "inhibit":
        state["cookie"] = app.inhibit(w, Gtk.ApplicationInhibitFlags.IDLE, "video")
    elif word == "uninhibit" and state.get("cookie"):
        app.uninhibit(state.pop("cookie"))
    elif word == "xid":
        print(xid_of(w), flush=True)
        return True
    print("ok", flush=True)
    return True


def xid_of(w):
    try:
        gi.require_version("GdkX11", "4.0")
        from gi.repository import GdkX11
    except (ImportError, ValueError):
        return 0
    surface = w.get_surface()
    return surface.get_xid() if isinstance(surface, GdkX11.X11Surface) else 0


def add_window(a):
    i = state.setdefault("made", 0)
    w = Gtk.ApplicationWindow(application=a, title=title if i == 0 else "%s %d" % (title, i))
    w.set_default_size(width, height)
    w.present()
    state["window"] = w
    state["made"] = i + 1
    if state["made"] < count:
        # One at a time: a burst fills the compositor's socket, which ends
        # the client.
        GLib.timeout_add(20, lambda: add_window(a) and False)
        return
    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)


app.connect("activate", add_window)
app.hold()
app.run([])
