"""A global-shortcuts backend for the desktop portal frontend, driven by the
test: it owns a bus name, serves org.freedesktop.impl.portal.GlobalShortcuts
with its Request and Session objects, and answers as told.

Commands, one a line on standard input:
    create ok|refuse|hang     how CreateSession answers from now on
    bind bound|cancel|refuse|unbound|hang
                              how BindShortcuts answers (unbound: success
                              without the shortcuts asked for)
    activate ID [SESSION]     Activated for shortcut ID in SESSION (default:
    deactivate ID [SESSION]   every open session)
    close                     Session.Closed for every open session
    exit                      close, then exit
    hang                      stop serving for good (the process stays)
Standard output: one JSON line per call it served ({"call": ...}), "ready"
first once the name is owned.

Run with /usr/bin/python3 (gi) as: shortcut_portal_backend.py BUS_NAME."""
import json
import os
import sys
import time

from gi.repository import Gio, GLib

IFACE_XML = """
<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Request">
    <method name="Close"/>
  </interface>
</node>
"""
NODE = Gio.DBusNodeInfo.new_for_xml(IFACE_XML)
SHORTCUTS, SESSION, REQUEST = NODE.interfaces
PORTAL_PATH = "/org/freedesktop/portal/desktop"


class Backend:
    def __init__(self, name):
        self.name = name
        self.create_mode = "ok"
        self.bind_mode = "bound"
        self.sessions = {}  # session path -> (registration id, bound shortcut ids)
        self.requests = {}  # request path -> (registration id, pending invocation)
        self.conn = None
        self.serving = True
        self.loop = GLib.MainLoop()

    def log(self, **entry):
        sys.stdout.write(json.dumps(entry) + "\n")
        sys.stdout.flush()

    # Bus

    def start(self):
        Gio.bus_own_name(Gio.BusType.SESSION, self.name, Gio.BusNameOwnerFlags.NONE,
                         self.on_bus, self.on_name, self.on_lost)
        GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, self.on_stdin)
        self.loop.run()

    def on_bus(self, conn, name):
        self.conn = conn
        conn.register_object(PORTAL_PATH, SHORTCUTS, self.on_call, self.on_get, None)

    def on_name(self, conn, name):
        self.log(call="ready")

    def on_lost(self, conn, name):
        os._exit(3)

    def on_get(self, conn, sender, path, iface, prop):
        return GLib.Variant("u", 1)

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        if not self.serving:
            return  # never answered
        getattr(self, "do_" + method)(path, params.unpack(), invocation)

    # GlobalShortcuts

    def do_CreateSession(self, path, args, inv):
        handle, session, app_id, options = args
        self.log(call="CreateSession", app_id=app_id, session=session,
                 token=options.get("session_handle_token", ""))
        if self.create_mode == "hang":
            self.hold(handle, inv)
            return
        if self.create_mode == "refuse":
            inv.return_value(GLib.Variant("(ua{sv})", (2, {})))
            return
        reg = self.conn.register_object(session, SESSION, self.on_session_call, self.on_get, None)
        self.sessions[session] = (reg, [])
        # The frontend passes "shortcuts" on (and warns when it is missing).
        inv.return_value(GLib.Variant("(ua{sv})", (0, {
            "session_id": GLib.Variant("s", session),
            "shortcuts": GLib.Variant("a(sa{sv})", [])})))

    def do_BindShortcuts(self, path, args, inv):
        handle, session, shortcuts, parent, options = args
        self.log(call="BindShortcuts", session=session, parent_window=parent,
                 shortcuts=[[i, {k: v for k, v in p.items()}] for i, p in shortcuts])
        mode = self.bind_mode
        if mode == "hang":
            self.hold(handle, inv)
            return
        if mode in ("cancel", "refuse"):
            inv.return_value(GLib.Variant("(ua{sv})", (1 if mode == "cancel" else 2, {})))
            return
        bound = []
        if mode == "bound":
            for sid, props in shortcuts:
                bound.append((sid, {"description": GLib.Variant("s", props.get("description", "")),
                                    "trigger_description": GLib.Variant("s", "Ctrl+Alt+Space")}))
            if session in self.sessions:
                self.sessions[session][1].extend(s for s, _ in shortcuts)
        inv.return_value(GLib.Variant("(ua{sv})", (0, {"shortcuts": GLib.Variant("a(sa{sv})", bound)})))

    def do_ListShortcuts(self, path, args, inv):
        handle, session = args
        self.log(call="ListShortcuts", session=session)
        bound = [(s, {"description": GLib.Variant("s", "")})
                 for s in self.sessions.get(session, (0, []))[1]]
        inv.return_value(GLib.Variant("(ua{sv})", (0, {"shortcuts": GLib.Variant("a(sa{sv})", bound)})))

    # Request and Session objects

    def hold(self, handle, inv):
        reg = self.conn.register_object(handle, REQUEST, self.on_request_call, None, None)
        self.requests[handle] = (reg, inv)

    def on_request_call(self, conn, sender, path, iface, method, params, invocation):
        self.log(call="Request.Close", request=path)
        reg, held = self.requests.pop(path, (None, None))
        if reg is not None:
            conn.unregister_object(reg)
        invocation.return_value(None)
        if held is not None:
            held.return_value(GLib.Variant("(ua{sv})", (2, {})))

    def on_session_call(self, conn, sender, path, iface, method, params, invocation):
        self.log(call="Session.Close", session=path)
        self.drop_session(path)
        invocation.return_value(None)

    def drop_session(self, path):
        reg, _ = self.sessions.pop(path, (None, None))
        if reg is not None:
            self.conn.unregister_object(reg)

    def close_all(self):
        for path in list(self.sessions):
            self.conn.emit_signal(None, path, SESSION.name, "Closed", None)
            self.log(call="Closed", session=path)
            self.drop_session(path)
        self.conn.flush_sync(None)

    def signal(self, name, sid, session):
        targets = [session] if session else list(self.sessions)
        stamp = int(time.time() * 1e6)
        for path in targets:
            self.conn.emit_signal(None, PORTAL_PATH, SHORTCUTS.name, name,
                                  GLib.Variant("(osta{sv})", (path, sid, stamp, {})))
        self.conn.flush_sync(None)
        self.log(call=name, shortcut=sid, sessions=targets)

    # Commands

    def on_stdin(self, channel, condition):
        line = sys.stdin.readline()
        if not line:
            os._exit(0)  # the test went away
        words = line.split()
        if not words:
            return True
        cmd, rest = words[0], words[1:]
        if cmd == "create":
            self.create_mode = rest[0]
        elif cmd == "bind":
            self.bind_mode = rest[0]
        elif cmd in ("activate", "deactivate"):
            self.signal("Activated" if cmd == "activate" else "Deactivated", rest[0],
                        rest[1] if len(rest) > 1 else None)
        elif cmd == "close":
            self.close_all()
        elif cmd == "exit":
            self.close_all()
            self.log(call="exit")
            os._exit(0)
        elif cmd == "hang":
            self.serving = False
        self.log(call="done", command=cmd)
        return True


if __name__ == "__main__":
    Backend(sys.argv[1]).start()
