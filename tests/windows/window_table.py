"""The window queries' expectations, one table for every desktop: X11 (Xvfb
and openbox), sway, KWin and GNOME Shell with the project's extension, each
a fixture of desktops.py. A case sets up clients on the desktop and returns
what the helper answered, in words where the answer depends on the desktop's
geometry ("its display"); the table gives the answer every desktop owes and,
per desktop, the ones that differ for a reason docs/platform-linux.md gives.

Each desktop's test script runs the table on its fixture, started once:
    DESK = window_table.Module(desktops.Sway, "sway")
    setUpModule, tearDownModule = DESK.start, DESK.stop
    Table = window_table.tests(DESK)"""
import os
import shutil
import sys
import unittest

from desktops import APP_ID, TAG
from vesko_test import LaunchScope, settle

# GNOME Shell without the extension (or one that does not answer the
# helper): XWayland's windows alone, native ones never seen.
NO_EXTENSION = "gnome-without-extension"

# case: (every desktop, {desktop: what it answers instead})
TABLE = {
    # A window is asked about off screen beside one on screen, or after it
    # was seen on screen: a compositor that did not answer says false.
    "native_window_on_screen": ({"it": True, "closed": False}, {
        NO_EXTENSION: {"it": False, "closed": False}}),
    "native_window_minimised_or_on_a_hidden_workspace": ({"it": False, "beside": True}, {}),
    "x_window_on_screen": ({"it": True, "closed": False}, {}),
    "x_window_minimised_or_on_a_hidden_workspace": ({"it": False, "beside": True}, {
        NO_EXTENSION: {"it": False, "beside": False}}),
    # Wayland: the tag bit and the compositor's id; on X11 every window is
    # an X client's, numbered by its X id.
    "numbers": ({"native": "tagged", "x": "its X id", "untagged": False}, {
        "x11": {"native": "its X id", "x": "its X id", "untagged": False},
        NO_EXTENSION: {"native": "off screen", "x": "its X id", "untagged": False}}),
    "fullscreen_player": ({"nothing awake": "none", "logind": "its display",
                           "not fullscreen": "none"}, {
        NO_EXTENSION: {"nothing awake": "none", "logind": "none", "not fullscreen": "none"}}),
    "fullscreen_player_on_the_second_display": ("the second display", {NO_EXTENSION: "none"}),
    # The X server names an X window's process, which the compositor lists.
    "fullscreen_x_player": ({"session manager names its window": "its display",
                             "logind names its process": "its display"}, {}),
    # GTK 4's inhibitor reaches sway's tree, or the session manager (X11,
    # GNOME Shell); KWin keeps it to itself.
    "player_with_its_own_idle_inhibitor": ({"inhibiting": "its display", "after": "none"},
                                           {"kwin": {"inhibiting": "none", "after": "none"},
                                            NO_EXTENSION: {"inhibiting": "none",
                                                           "after": "none"}}),
    # PowerDevil names an application, not a process: its windows' app id
    # or class, in any case, with or without a desktop file's ending.
    "powerdevil_names_the_player": ({"app id": "its display", "desktop file": "its display",
                                     "screen not held": "none", "another application": "none"},
                                    {NO_EXTENSION: {"app id": "none", "desktop file": "none",
                                                    "screen not held": "none",
                                                    "another application": "none"}}),
    # As GTK does where the window has no X id: the application's id only.
    "session_manager_names_the_players_application": (
        {"another application": "none", "its application": "its display"}, {
            NO_EXTENSION: {"another application": "none", "its application": "none"}}),
    "settings_window": ({"none running": [], "wide": "its place and frame", "narrow": []}, {
        NO_EXTENSION: {"none running": [], "wide": [], "narrow": []}}),
    # Wayland gives no window icons: a desktop entry's (none here).
    "app_icon_of_a_native_window": ({"name": APP_ID}, {
        "x11": {"name": APP_ID, "iconPNG": "the window's icon"},
        NO_EXTENSION: {"name": None}}),
    "app_icon_of_an_x_window": ({"name": "XwinFixture", "iconPNG": "the window's icon"}, {}),
    "dock_app_of_clients_without_an_application": ({"native": True, "x": True}, {}),
    "display_notch": ({"notch": None}, {}),
}


def until(expected, observe):
    """What observe() gives once it is expected, or at the deadline: a
    compositor busy with new windows may miss the helper's deadline for a
    moment, when the helper answers from XWayland alone."""
    seen = []
    settle(lambda: seen.append(observe()) or seen[-1] == expected)
    return seen[-1]


def parts(expected, **observers):
    """Each part's observation, in the order given, waited for as until()."""
    return {k.replace("_", " "): until(expected.get(k.replace("_", " ")), f)
            for k, f in observers.items()}


def onscreen(desk, asked, beside):
    answer = desk.helper("window-onscreen", asked.number, beside.number)["onscreen"]
    return {"it": answer[str(asked.number)], "beside": answer[str(beside.number)]}


def video(desk, **named):
    """fullscreen-video's displays in words."""
    displays = desk.helper("fullscreen-video")["displays"]
    if displays == []:
        return "none"
    for word, display in named.items():
        if displays == [display]:
            return word.replace("_", " ")
    return displays


def player(desk, display=None):
    """A native window fullscreen on display (where it opens by default);
    returns it and its display."""
    w = desk.native("video")
    return w, desk.fullscreen(w, display)


def on_screen(desk, expected, make):
    w = make()
    it = until(expected["it"], lambda: desk.helper("window-onscreen", w.number)["onscreen"][
        str(w.number)])
    w.end()
    desk.wait(lambda: w.entry() is None, "without the closed window")
    return {"it": it, "closed": desk.helper("window-onscreen", w.number)["onscreen"][
        str(w.number)]}


def native_window_on_screen(desk, expected):
    return on_screen(desk, expected, desk.native)


def x_window_on_screen(desk, expected):
    return on_screen(desk, expected, desk.xwindow)


def native_window_minimised_or_on_a_hidden_workspace(desk, expected):
    w, beside = desk.native(), desk.xwindow()
    desk.hide(w)
    return until(expected, lambda: onscreen(desk, w, beside))


def x_window_minimised_or_on_a_hidden_workspace(desk, expected):
    x, beside = desk.xwindow(), desk.native()
    desk.hide(x)
    return until(expected, lambda: onscreen(desk, x, beside))


def numbers(desk, expected):
    w, x = desk.native(), desk.xwindow()
    assert w.number != x.number
    untagged = w.number & ~TAG if w.number & TAG else w.number + 1

    def kind(win):
        if win.xid is not None and win.number == win.xid:
            return "its X id"
        return "tagged" if win.number & TAG else win.number

    def observe():
        answer = desk.helper("window-onscreen", w.number, x.number, untagged)["onscreen"]
        return {"native": kind(w) if answer[str(w.number)] else "off screen",
                "x": kind(x) if answer[str(x.number)] else "off screen",
                "untagged": answer[str(untagged)]}
    return until(expected, observe)


def fullscreen_player(desk, expected):
    w = desk.native("video")
    desk.set_inhibitors(logind=[["idle", "player", "video", "block", 0, w.pid]])
    not_fullscreen = until(expected["not fullscreen"],
                           lambda: video(desk, its_display=desk.display_of(w)))
    desk.set_inhibitors()
    d = desk.fullscreen(w)
    found = parts(expected, nothing_awake=lambda: video(desk, its_display=d))
    desk.set_inhibitors(logind=[["idle", "player", "video", "block", 0, w.pid]])
    found.update(parts(expected, logind=lambda: video(desk, its_display=d)))
    found["not fullscreen"] = not_fullscreen
    return found


def fullscreen_player_on_the_second_display(desk, expected):
    w, d = player(desk, desk.displays[1])
    desk.set_inhibitors(logind=[["idle", "player", "video", "block", 0, w.pid]])
    return until(expected, lambda: video(desk, the_second_display=desk.displays[1],
                                         the_first_display=desk.displays[0]))


def fullscreen_x_player(desk, expected):
    x = desk.xwindow()
    d = desk.fullscreen(x)
    found = {}
    for label, inhibitors in [
            ("session manager names its window", {"session": [{"flags": 8, "xid": x.xid}]}),
            ("logind names its process", {"logind": [["idle", "player", "video", "block", 0,
                                                      x.pid]]})]:
        desk.set_inhibitors(**inhibitors)
        found[label] = until(expected[label], lambda: video(desk, its_display=d))
    return found


def player_with_its_own_idle_inhibitor(desk, expected):
    w, d = player(desk)
    w.tell("inhibit")
    found = parts(expected, inhibiting=lambda: video(desk, its_display=d))
    w.tell("uninhibit")
    found.update(parts(expected, after=lambda: video(desk, its_display=d)))
    return found


def powerdevil_names_the_player(desk, expected):
    w, d = player(desk)
    found = {}
    for label, name, screen in [("app id", APP_ID, True),
                                ("desktop file", APP_ID.lower() + ".desktop", True),
                                ("screen not held", APP_ID, False),
                                ("another application", "firefox", True)]:
        desk.set_inhibitors(powerdevil=[[name, "Playing video"]], powerdevil_screen=screen)
        found[label] = until(expected[label], lambda: video(desk, its_display=d))
    return found


def session_manager_names_the_players_application(desk, expected):
    w, d = player(desk)
    found = {}
    for label, app in [("another application", "org.example.Other"),
                       ("its application", APP_ID)]:
        desk.set_inhibitors(session=[{"flags": 8, "appId": app}])
        found[label] = until(expected[label], lambda: video(desk, its_display=d))
    return found


def settings_window(desk, expected):
    found = {"none running": desk.helper("settings-window")["windows"]}
    desk.native("other")
    for label, width in [("wide", 500), ("narrow", 150)]:
        scope, w = LaunchScope("app-gnome-org.gnome.Settings-%d.scope" % os.getpid()), None
        try:
            w = desk.native("settings", width, 400)
            scope.take(w.pid)
            desk.place(w, width, 400)

            def observe():
                answer = desk.helper("settings-window")["windows"]
                frame = dict(order=desk.order(w), **w.entry()["frame"])
                return "its place and frame" if answer == [frame] else answer
            found[label] = until(expected[label], observe)
        finally:
            if w:
                w.end()
            desk.clear()
            scope.remove()
    return found


def icon(answer):
    if "iconPNG" in answer:
        assert answer["iconPNG"].startswith("iVBORw0KGgo"), answer  # a PNG
        answer = dict(answer, iconPNG="the window's icon")
    return answer


def app_icon_of_a_native_window(desk, expected):
    w = desk.native()
    return until(expected, lambda: icon(desk.helper("app-icon", w.pid)))


def app_icon_of_an_x_window(desk, expected):
    x = desk.xwindow()
    x.command("icon %d 48 48" % x.xid)
    return until(expected, lambda: icon(desk.helper("app-icon", x.pid)))


def dock_app_of_clients_without_an_application(desk, expected):
    return {"native": desk.helper("dock-app", desk.native().pid)["dockApp"],
            "x": desk.helper("dock-app", desk.xwindow().pid)["dockApp"]}


def display_notch(desk, expected):
    desk.native()
    return desk.helper("display-notch", 0)


class Module:
    """A test script's desktop: make() started by the script's setUpModule
    (skipped where program is not installed), stopped by its tearDownModule;
    it stands for the desktop, whose attributes it gives."""

    def __init__(self, make, program):
        self.make, self.program, self.desk = make, program, None

    def start(self):
        if not shutil.which(self.program):
            raise unittest.SkipTest("%s is not installed" % self.program)
        self.desk = self.make()

    def stop(self):
        if self.desk:
            self.desk.stop()

    def __getattr__(self, name):
        return getattr(self.__dict__["desk"], name)


def script(make, program):
    """What a desktop's test script starts with:
        DESK, setUpModule, tearDownModule, Table, Own = window_table.script(make, program)
    its desktop (a Module), the table's tests on it, and the base of the
    script's own tests, each of which ends with the desktop cleared."""
    module = Module(make, program)

    class Own(unittest.TestCase):
        def tearDown(self):
            module.clear()
    return (module, module.start, module.stop,
            tests(module, of=sys._getframe(1).f_globals["__name__"]), Own)


def tests(module, name="Table", of=None):
    """A TestCase class with one test a case, on the module's desktop, in the
    test script of (by default the caller)."""
    class Table(unittest.TestCase):
        def setUp(self):
            self.desk = module.desk

        def tearDown(self):
            self.desk.clear()
            self.desk.set_inhibitors()

    # Module fixtures (the desktop's setUpModule) go by the class's module.
    Table.__module__ = of or sys._getframe(1).f_globals["__name__"]
    Table.__name__ = Table.__qualname__ = name
    for name, (default, instead) in TABLE.items():
        def test(self, name=name, default=default, instead=instead):
            expected = instead.get(self.desk.name, default)
            self.assertEqual(globals()[name](self.desk, expected), expected)
        setattr(Table, "test_" + name, test)
    return Table
