"""An accessible application without a toolkit, for what real toolkits rarely
show: no cache, a node with a million children, cycles, objects that never
answer or have gone. It answers AT-SPI calls on the desktop's accessibility
bus from one JSON tree (its active window):

  {"name": "Meeting", "children": [
     {"name": "Jane Doe is speaking"},
     {"id": "loop", "children": [{"ref": "loop"}]},
     {"count": 1000000, "template": {"name": "x"}},
     {"hang": true}, {"gone": true}, {"hidden": true, "children": [...]},
     {"null": true}]}

A "null" child is listed as the null reference some toolkits hand out for
an object they no longer have: an empty bus name and the null path. A node
with "focused" has the focused state; one with "text" ({"repeat": "ab",
"times": n}) has the Text interface and sends "textRate" characters a second.
With "bulk": "hang" on the window, the calls that answer for many objects at
once (the cache's GetItems, the toolkit's search) never answer, as in an
application too large to answer them in time.

Prints "ready" once the registry lists it.
"""
import json
import sys
import time

from gi.repository import Gio, GLib

ROOT = "/org/a11y/atspi/accessible/root"
NULL = ("", "/org/a11y/atspi/null")
ACCESSIBLE = "org.a11y.atspi.Accessible"
ACTIVE, ENABLED, FOCUSED, SHOWING, VISIBLE = 1, 8, 12, 25, 30
TEXT = "org.a11y.atspi.Text"
ROLE_APPLICATION, ROLE_FRAME, ROLE_LABEL = 75, 23, 29

tree = json.loads(sys.argv[1])
nodes = {}  # path -> node
ids = {}
parents = {}


def place(node, path, parent):
    nodes[path] = node
    parents[path] = parent
    if "id" in node:
        ids[node["id"]] = path
    for i, child in enumerate(node.get("children", [])):
        if "ref" not in child and "null" not in child:
            place(child, "%s/c%d" % (path, i), path)


place(tree, "/org/a11y/atspi/accessible/w", ROOT)


def lookup(path):
    if path in nodes:
        return nodes[path]
    parent, _, last = path.rpartition("/")
    if last.startswith("g") and parent in nodes and "count" in nodes[parent]:
        return nodes[parent].get("template", {})
    return None


def child_paths(path):
    if path == ROOT:
        return ["/org/a11y/atspi/accessible/w"]
    node = lookup(path)
    out = []
    for i, child in enumerate(node.get("children", [])):
        if "null" in child:
            out.append(None)
        else:
            out.append(ids[child["ref"]] if "ref" in child else "%s/c%d" % (path, i))
    return out


def child_count(path):
    node = lookup(path) if path != ROOT else {}
    return len(child_paths(path)) + node.get("count", 0)


def child_at(path, i):
    paths = child_paths(path)
    return paths[i] if i < len(paths) else "%s/g%d" % (path, i - len(paths))


def states(path):
    if path == ROOT:
        return [0, 0]
    node = lookup(path)
    bits = 1 << ENABLED
    if not node.get("hidden"):
        bits |= (1 << SHOWING) | (1 << VISIBLE)
    if path == "/org/a11y/atspi/accessible/w":
        bits |= 1 << ACTIVE
    if node.get("focused"):
        bits |= 1 << FOCUSED
    return [bits, 0]


texts = {}  # path -> the text, made once


def text_of(path, node):
    if path not in texts:
        t = node["text"]
        texts[path] = t["repeat"] * t["times"]
    return texts[path]


def ref(bus, path):
    return NULL if path is None else (bus, path)


def answer(conn, msg):
    path, iface, member = msg.get_path(), msg.get_interface(), msg.get_member()
    node = {"name": "fake"} if path == ROOT else lookup(path)
    if node is None or node.get("gone"):
        conn.send_message(msg.new_method_error_literal(
            "org.freedesktop.DBus.Error.UnknownObject", "gone"), 0)
        return
    if node.get("hang"):
        return  # never answers
    body = msg.get_body()
    me = conn.get_unique_name()
    out = None
    if iface == ACCESSIBLE:
        if member == "GetChildren":
            out = GLib.Variant("(a(so))", ([ref(me, p) for p in child_paths(path)],))
        elif member == "GetChildAtIndex":
            out = GLib.Variant("((so))", (ref(me, child_at(path, body.unpack()[0])),))
        elif member == "GetState":
            out = GLib.Variant("(au)", (states(path),))
        elif member == "GetRole":
            role = ROLE_APPLICATION if path == ROOT else node.get("role", ROLE_LABEL)
            out = GLib.Variant("(u)", (role,))
        elif member == "GetInterfaces":
            out = GLib.Variant("(as)", ([ACCESSIBLE] + ([TEXT] if "text" in node else []),))
        elif member == "GetAttributes":
            out = GLib.Variant("(a{ss})", ({},))
    elif iface == TEXT and "text" in node:
        text = text_of(path, node)
        if member == "GetText":
            start, end = body.unpack()
            end = len(text) if end < 0 or end > len(text) else end
            part = text[start:end]
            time.sleep(len(part) / node.get("textRate", 1e9))
            out = GLib.Variant("(s)", (part,))
        elif member == "GetNSelections":
            out = GLib.Variant("(i)", (0,))
    elif iface == "org.freedesktop.DBus.Properties" and body.unpack()[0] == TEXT:
        if member == "Get" and "text" in node and body.unpack()[1] == "CharacterCount":
            out = GLib.Variant("(v)", (GLib.Variant("i", len(text_of(path, node))),))
    elif iface == "org.freedesktop.DBus.Properties":
        props = {"Name": GLib.Variant("s", node.get("name", "")),
                 "Description": GLib.Variant("s", node.get("description", "")),
                 "ChildCount": GLib.Variant("i", min(child_count(path), 2**31 - 1)),
                 "Parent": GLib.Variant("(so)", ref(me, parents.get(path, ROOT)))}
        if member == "Get" and body.unpack()[1] in props:
            out = GLib.Variant("(v)", (props[body.unpack()[1]],))
        elif member == "GetAll" and body.unpack()[0] == ACCESSIBLE:
            out = GLib.Variant("(a{sv})", (props,))
        elif member == "Set":
            out = GLib.Variant("()", ())
    if out is None:
        conn.send_message(msg.new_method_error_literal(
            "org.freedesktop.DBus.Error.UnknownMethod", "no %s.%s" % (iface, member)), 0)
        return
    reply = msg.new_method_reply()
    reply.set_body(out)
    conn.send_message(reply, 0)


BULK = ("org.a11y.atspi.Cache", "org.a11y.atspi.Collection")


def on_message(conn, msg, incoming):
    if not incoming or msg.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
        return msg
    if tree.get("bulk") == "hang" and msg.get_interface() in BULK:
        return None  # never answered
    if (msg.get_path() or "").startswith("/org/a11y/atspi/accessible/"):
        answer(conn, msg)
        return None
    return msg


session = Gio.bus_get_sync(Gio.BusType.SESSION)
address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                            None, None, 0, -1).unpack()[0]
bus = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
    | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
bus.add_filter(on_message)
bus.call_sync("org.a11y.atspi.Registry", ROOT, "org.a11y.atspi.Socket", "Embed",
              GLib.Variant("((so))", ((bus.get_unique_name(), ROOT),)), None, 0, 5000)
print("ready", flush=True)
GLib.MainLoop().run()
