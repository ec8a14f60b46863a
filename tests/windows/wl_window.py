"""A native Wayland window (GTK 4) for the window tests, run by
/usr/bin/python3 with GDK_BACKEND=wayland. Commands on standard input, one a
line: "fullscreen", "unfullscreen", "inhibit" (an idle inhibitor, which GTK
takes through the Wayland idle-inhibit protocol), "uninhibit"; each answered
"ok". Arguments: title width height."""
import sys

import gi
gi.require_version("Gtk", "4.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402

title, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
app = Gtk.Application(application_id="org.example.WlWindow",
                      flags=Gio.ApplicationFlags.NON_UNIQUE)
state = {}


def command(channel, condition):
    line = channel.readline()
    if not line:
        app.quit()
        return False
    word, w = line.strip(), state["window"]
    if word == "fullscreen":
        w.fullscreen()
    elif word == "unfullscreen":
        w.unfullscreen()
    elif word == "inhibit":
        state["cookie"] = app.inhibit(w, Gtk.ApplicationInhibitFlags.IDLE, "video")
    elif word == "uninhibit" and state.get("cookie"):
        app.uninhibit(state.pop("cookie"))
    print("ok", flush=True)
    return True


def activate(a):
    w = Gtk.ApplicationWindow(application=a, title=title)
    w.set_default_size(width, height)
    w.present()
    state["window"] = w
    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)


app.connect("activate", activate)
app.hold()
app.run([])
