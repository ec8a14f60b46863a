"""A small GTK 3 window for the accessibility tests, described by one JSON
argument:

  {"title": "Meeting", "entry": "text", "select": [0, 4], "focus": "entry",
   "labels": [{"text": "Jane Doe is speaking", "depth": 3}],
   "hidden": ["Bob Roe is speaking"], "filler": 4000}

focus is "entry", "button", "combo" or "none"; each label sits "depth"
containers deep; hidden labels sit in a hidden container; filler adds about
that many more elements (rows of labels); "other" opens a second window
behind it with about that many elements. Prints "ready" when the window is
up and its widget focused.
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

layout = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
window = Gtk.Window(title=layout.get("title", "Vesko Test"))
window.set_default_size(400, 300)
column = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
window.add(column)

entry = Gtk.Entry()
entry.set_text(layout.get("entry", ""))
column.add(entry)
button = Gtk.Button(label="Press")
column.add(button)
combo = Gtk.ComboBoxText()
combo.append_text("one")
combo.set_active(0)
column.add(combo)

for label in layout.get("labels", []):
    parent = column
    for _ in range(label.get("depth", 1)):
        box = Gtk.Box()
        parent.add(box)
        parent = box
    parent.add(Gtk.Label(label=label["text"]))

hidden = Gtk.Box()
column.add(hidden)
for text in layout.get("hidden", []):
    hidden.add(Gtk.Label(label=text))



def add_filler(parent, elements):
    per_row = 49  # a row and its labels: 50 elements
    rows = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    parent.add(rows)
    for r in range(elements // (per_row + 1)):
        row = Gtk.Box()
        rows.add(row)
        for i in range(per_row):
            row.add(Gtk.Label(label="%d" % (r * per_row + i)))


if layout.get("filler"):
    add_filler(column, layout["filler"])
if layout.get("other"):
    other = Gtk.Window(title="Other")
    add_filler(other, layout["other"])
    other.show_all()

window.connect("destroy", Gtk.main_quit)
window.show_all()
hidden.hide()


def ready():
    target = {"entry": entry, "button": button, "combo": combo}.get(layout.get("focus", "entry"))
    window.present()
    if target:
        target.grab_focus()
        if target is entry and "select" in layout:
            entry.select_region(*layout["select"])
    # Wait until the window manager has given the window the focus.
    GLib.timeout_add(20, announce)
    return False


def announce():
    if not window.is_active():
        return True
    print("ready", flush=True)
    return False


GLib.timeout_add(50, ready)
Gtk.main()
