"""A stand-in for the GNOME session manager and logind on one private bus.
Each call reads the inhibitors from the JSON file named on the command line:
{"session": [{"flags": 8, "xid": 123, "appId": "org.example.App"}], "logind": [["idle", "who", "why", "block", 0, 42]],
 "powerdevil": [["firefox", "Playing video"]], "powerdevilScreen": true, "stallMs": 0}; with
stallMs every answer comes that much later. KDE's PowerDevil answers only when "powerdevil" is
there. What clients ask of the session manager itself (Inhibit, as GTK does on X11 and where the
compositor takes no idle inhibitor) is listed after the file's "session" entries until Uninhibit.
"""
import json
import sys

from gi.repository import Gio, GLib

STATE = sys.argv[1]
XML = """
<node>
  <interface name="org.gnome.SessionManager">
    <method name="GetInhibitors"><arg type="ao" direction="out"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
  </interface>
  <interface name="org.gnome.SessionManager.Inhibitor">
    <method name="GetFlags"><arg type="u" direction="out"/></method>
    <method name="GetToplevelXid"><arg type="u" direction="out"/></method>
    <method name="GetAppId"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Manager">
    <method name="ListInhibitors"><arg type="a(ssssuu)" direction="out"/></method>
  </interface>
  <interface name="org.kde.Solid.PowerManagement.PolicyAgent">
    <method name="ListInhibitions"><arg type="a(ss)" direction="out"/></method>
    <method name="HasInhibition">
      <arg type="u" direction="in"/><arg type="b" direction="out"/>
    </method>
  </interface>
</node>"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
asked = {}  # cookie: what a client's Inhibit gave


def state():
    with open(STATE) as f:
        s = json.load(f)
    s["session"] = s["session"] + [asked[c] for c in sorted(asked)]
    return s


def handle(conn, sender, path, iface, method, params, invocation):
    if method == "Inhibit":
        app, xid, _, flags = params.unpack()
        cookie = max(asked, default=0) + 1
        asked[cookie] = {"flags": flags, "xid": xid, "appId": app}
        invocation.return_value(GLib.Variant("(u)", (cookie,)))
        return
    if method == "Uninhibit":
        asked.pop(params.unpack()[0], None)
        invocation.return_value(None)
        return
    s = state()
    if s.get("stallMs"):
        GLib.timeout_add(s["stallMs"], lambda: answer(s, path, method, invocation) and False)
    else:
        answer(s, path, method, invocation)


def answer(s, path, method, invocation):
    if method == "GetInhibitors":
        paths = ["/org/gnome/SessionManager/Inhibitor%d" % i for i in range(len(s["session"]))]
        invocation.return_value(GLib.Variant("(ao)", (paths,)))
    elif method == "ListInhibitors":
        invocation.return_value(GLib.Variant("(a(ssssuu))", ([tuple(i) for i in s["logind"]],)))
    elif method in ("ListInhibitions", "HasInhibition") and "powerdevil" not in s:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown", "no PowerDevil")
    elif method == "ListInhibitions":
        invocation.return_value(GLib.Variant("(a(ss))", ([tuple(i) for i in s["powerdevil"]],)))
    elif method == "HasInhibition":
        invocation.return_value(GLib.Variant("(b)", (s.get("powerdevilScreen", True) and
                                                     bool(s["powerdevil"]),)))
    else:
        i = int(path.rsplit("Inhibitor", 1)[1])
        if i >= len(s["session"]):
            invocation.return_dbus_error("org.gnome.SessionManager.NotFound", "gone")
            return
        if method == "GetAppId":
            invocation.return_value(GLib.Variant("(s)", (s["session"][i].get("appId", ""),)))
            return
        key = "flags" if method == "GetFlags" else "xid"
        invocation.return_value(GLib.Variant("(u)", (s["session"][i].get(key, 0),)))


conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
conn.register_object("/org/gnome/SessionManager", NODE.interfaces[0], handle, None, None)
for i in range(16):
    conn.register_object("/org/gnome/SessionManager/Inhibitor%d" % i, NODE.interfaces[1],
                         handle, None, None)
conn.register_object("/org/freedesktop/login1", NODE.interfaces[2], handle, None, None)
conn.register_object("/org/kde/Solid/PowerManagement/PolicyAgent", NODE.interfaces[3], handle,
                     None, None)
for name in ("org.gnome.SessionManager", "org.freedesktop.login1",
             "org.kde.Solid.PowerManagement.PolicyAgent"):
    conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "RequestName", GLib.Variant("(su)", (name, 4)), None, 0, -1, None)
print("ready", flush=True)
GLib.MainLoop().run()
