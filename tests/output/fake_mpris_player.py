"""A media player on the session bus for the media-key tests: it owns
org.mpris.MediaPlayer2.<name>, reports a playback status and prints each
method called on its Player interface. With --hang it never answers a
property read. Run with /usr/bin/python3 (gi)."""
import argparse
import sys
import time

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.mpris.MediaPlayer2">
    <property name="Identity" type="s" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="PlayPause"/>
    <method name="Play"/>
    <method name="Pause"/>
    <property name="PlaybackStatus" type="s" access="read"/>
  </interface>
</node>
"""

ap = argparse.ArgumentParser()
ap.add_argument("--name", required=True)
ap.add_argument("--status", default="Paused")
ap.add_argument("--hang", action="store_true")
args = ap.parse_args()
node = Gio.DBusNodeInfo.new_for_xml(XML)


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def on_call(conn, sender, path, iface, method, params, invocation):
    say(method)
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if args.hang:
        time.sleep(3600)
    return GLib.Variant("s", args.status if prop == "PlaybackStatus" else args.name)


def on_bus(conn, name):
    for iface in node.interfaces:
        conn.register_object("/org/mpris/MediaPlayer2", iface, on_call, on_get, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.mpris.MediaPlayer2." + args.name,
                 Gio.BusNameOwnerFlags.NONE, on_bus, lambda c, n: say("ready"),
                 lambda c, n: sys.exit(1))
GLib.MainLoop().run()
