"""Window, display and application queries on the simulated platform."""
import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import run_sim  # noqa: E402

DISPLAY = {"x": 0, "y": 0, "width": 1440, "height": 900}
SECOND = {"x": 1440, "y": 0, "width": 1920, "height": 1080}
AWAKE = ["PreventUserIdleDisplaySleep"]


def app(pid, policy="regular", identifier=None, name=None):
    return {"pid": pid, "policy": policy, "identifier": identifier or "app.%d" % pid,
            "name": name or "App %d" % pid}


def win(number, pid, bounds, layer=0, **extra):
    w = {"number": number, "layer": layer, "ownerPid": pid, "bounds": bounds}
    w.update(extra)
    return w


def inset(top, display=DISPLAY):
    return dict(display, y=display["y"] + top, height=display["height"] - top)


def world(windows, displays=None, assertions=None, apps=(), responsible=None, **ws):
    section = {"windows": windows,
               "displays": displays if displays is not None else [{"id": 1, "bounds": DISPLAY}],
               "assertions": assertions or {}, "responsible": responsible or {}}
    section.update(ws)
    return {"windowServer": section, "applications": {"running": list(apps)}}


def answer(args, w):
    r = run_sim(args, world=w)
    assert r.returncode == 0, (r.returncode, r.stderr)
    assert r.stderr == b"", r.stderr
    lines = r.lines()
    assert len(lines) == 1, lines
    return lines[0]


def fullscreen(w):
    a = answer(["fullscreen-video"], w)
    assert a["v"] == 1 and a["kind"] == "fullscreen-video", a
    return a["displays"]


class Usage(unittest.TestCase):
    def test_usage_lines(self):
        cases = [
            (["window-onscreen"], "window-onscreen <CGWindowID>..."),
            (["window-onscreen", "12a"], "window-onscreen <CGWindowID>..."),
            (["window-onscreen", "1", "4294967296"], "window-onscreen <CGWindowID>..."),
            (["window-onscreen", "-1"], "window-onscreen <CGWindowID>..."),
            (["fullscreen-video", "x"], "fullscreen-video"),
            (["settings-window", "x"], "settings-window"),
            (["dock-app"], "dock-app <pid>"),
            (["dock-app", "0"], "dock-app <pid>"),
            (["app-icon", "-3"], "app-icon <pid>"),
            (["app-icon", "1", "2"], "app-icon <pid>"),
            (["display-notch", "-1"], "display-notch <display-id>"),
            (["display-notch", "4294967296"], "display-notch <display-id>"),
        ]
        for args, usage in cases:
            with self.subTest(args):
                r = run_sim(args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode(), "usage: vesko-helper %s\n" % usage)


class WindowOnScreen(unittest.TestCase):
    def test_ids_against_the_on_screen_list(self):
        w = world([win(42, 300, DISPLAY), win(7, 300, DISPLAY, onScreen=False),
                   win(9, 300, DISPLAY, layer=25, desktopElement=True),
                   {"layer": 0, "ownerPid": 300, "bounds": DISPLAY}])  # no number
        a = answer(["window-onscreen", "+0042", "7", "9", "42", "-0", "100"], w)
        self.assertEqual(a, {"v": 1, "kind": "window-onscreen",
                             "onscreen": {"42": True, "7": False, "9": True, "0": False,
                                          "100": False}})

    def test_unreadable_list_is_empty(self):
        a = answer(["window-onscreen", "42"], world([win(42, 300, DISPLAY)], fail=["windows"]))
        self.assertEqual(a["onscreen"], {"42": False})


class FullscreenVideo(unittest.TestCase):
    def test_top_inset_tolerance(self):
        # (space type of the display, the window's top inset, reported)
        cases = [(4, 0, True), (4, 40, True), (4, 50, True), (4, 60, False),
                 (None, 0, True), (None, 1, True), (None, 40, False),
                 (0, 0, False)]
        for space, top, reported in cases:
            with self.subTest(space=space, top=top):
                display = {"id": 1, "bounds": DISPLAY}
                if space is not None:
                    display["spaceType"] = space
                w = world([win(1, 300, inset(top))], displays=[display],
                          assertions={"300": AWAKE}, apps=[app(300)])
                self.assertEqual(fullscreen(w), [DISPLAY] if reported else [])

    def test_edges_within_one_point(self):
        cases = [({"x": 1, "y": 0, "width": 1440, "height": 900}, True),
                 ({"x": 0, "y": -1, "width": 1441, "height": 901}, True),
                 ({"x": 2, "y": 0, "width": 1438, "height": 900}, False),
                 ({"x": 0, "y": 0, "width": 1440, "height": 898}, False),
                 ({"x": 0, "y": -2, "width": 1440, "height": 902}, False)]
        for bounds, reported in cases:
            with self.subTest(bounds):
                w = world([win(1, 300, bounds)], assertions={"300": AWAKE})
                self.assertEqual(fullscreen(w), [DISPLAY] if reported else [])

    def test_assertion_holders(self):
        # The owner 300; its helper 301 (responsible 300); 300's own
        # responsible process 299.
        cases = [({"300": AWAKE}, {}, True),
                 ({"300": ["NoDisplaySleepAssertion"]}, {}, True),
                 ({"301": AWAKE}, {"301": 300}, True),
                 ({"299": AWAKE}, {"300": 299}, True),
                 ({"300": ["PreventUserIdleSystemSleep"]}, {}, False),
                 ({"302": AWAKE}, {}, False),
                 ({}, {}, False)]
        for assertions, responsible, reported in cases:
            with self.subTest(assertions=assertions, responsible=responsible):
                w = world([win(1, 300, DISPLAY)], assertions=assertions,
                          responsible=responsible, apps=[app(300), app(299)])
                self.assertEqual(fullscreen(w), [DISPLAY] if reported else [])

    def test_unreadable_assertions_report_nothing(self):
        w = world([win(1, 300, DISPLAY)], assertions={"300": AWAKE}, fail=["assertions"])
        self.assertEqual(fullscreen(w), [])

    def test_front_most_overlapping_window_decides(self):
        partial = {"x": 100, "y": 100, "width": 400, "height": 300}
        cases = [
            # A partial window of another application in front hides the video.
            ([win(1, 400, partial), win(2, 300, DISPLAY)], False),
            # The owner's own partial window in front: its covering one counts.
            ([win(1, 300, partial), win(2, 300, DISPLAY)], True),
            # Layers other than 0 and windows without bounds are passed over.
            ([win(1, 400, DISPLAY, layer=25), {"number": 3, "layer": 0, "ownerPid": 400},
              win(2, 300, DISPLAY)], True),
            ([{"number": 1, "ownerPid": 400, "bounds": DISPLAY}, win(2, 300, DISPLAY)], True),
            # A front window without an owner ends the search for that display.
            ([{"number": 1, "layer": 0, "bounds": DISPLAY}, win(2, 300, DISPLAY)], False),
            # Only touching the display is no overlap.
            ([win(1, 400, {"x": 1440, "y": 0, "width": 100, "height": 100}),
              win(2, 300, DISPLAY)], True),
        ]
        for windows, reported in cases:
            with self.subTest(windows=windows):
                w = world(windows, assertions={"300": AWAKE}, apps=[app(300), app(400)])
                self.assertEqual(fullscreen(w), [DISPLAY] if reported else [])

    def test_non_dock_applications_are_passed_over(self):
        overlay = win(1, 500, DISPLAY)
        for policy, responsible_policy, reported in [("accessory", "accessory", True),
                                                     ("prohibited", "accessory", True),
                                                     ("accessory", "regular", False),
                                                     ("regular", "accessory", False)]:
            with self.subTest(policy=policy, responsible=responsible_policy):
                w = world([overlay, win(2, 300, DISPLAY)],
                          assertions={"300": AWAKE, "500": AWAKE}, responsible={"500": 501},
                          apps=[app(300), app(500, policy), app(501, responsible_policy)])
                # The overlay's owner holds an assertion too: only its Dock test
                # decides whether it hides the video behind it.
                w["windowServer"]["assertions"] = {"300": AWAKE}
                self.assertEqual(fullscreen(w), [DISPLAY] if reported else [])

    def test_each_display_in_order(self):
        displays = [{"id": 5, "bounds": SECOND, "spaceType": 4},
                    {"id": 1, "bounds": DISPLAY, "spaceType": 4},
                    {"id": 9, "bounds": {"x": 0, "y": 900, "width": 800, "height": 600}}]
        w = world([win(1, 300, DISPLAY), win(2, 301, inset(30, SECOND))], displays=displays,
                  assertions={"300": AWAKE, "301": AWAKE})
        self.assertEqual(fullscreen(w), [SECOND, DISPLAY])

    def test_nothing_covers(self):
        self.assertEqual(fullscreen(world([])), [])
        self.assertEqual(fullscreen(world([win(1, 300, DISPLAY)], displays=[],
                                          assertions={"300": AWAKE})), [])


class DockApp(unittest.TestCase):
    def test_policies(self):
        cases = [
            ([app(7, "regular")], {}, True),
            ([app(7, "accessory")], {}, False),
            ([app(7, "accessory"), app(8, "accessory")], {"7": 8}, False),
            ([app(7, "accessory"), app(8, "regular")], {"7": 8}, True),
            ([app(7, "prohibited")], {"7": 99}, False),  # 99 is no application
            ([], {}, True),
        ]
        for apps, responsible, expected in cases:
            with self.subTest(apps=apps, responsible=responsible):
                a = answer(["dock-app", "+7"], world([], apps=apps, responsible=responsible))
                self.assertEqual(a, {"v": 1, "kind": "dock-app", "pid": 7, "dockApp": expected})


class AppIcon(unittest.TestCase):
    def test_answers(self):
        png = "\x89PNG fake bytes"
        b64 = base64.b64encode(png.encode("utf-8")).decode()
        cases = [
            (world([], apps=[app(7, name="Zoom")], icons={"7": png}),
             {"name": "Zoom", "iconPNG": b64}),
            (world([], apps=[app(7, name="Zoom", identifier="us.zoom.Zoom")],
                   icons={"us.zoom.Zoom": png}), {"name": "Zoom", "iconPNG": b64}),
            (world([], apps=[app(7, name="Zoom")]), {"name": "Zoom"}),
            (world([]), {"name": None}),
            # A process with windows but no desktop entry is named by its windows.
            (world([win(1, 7, DISPLAY, ownerName="xterm")], icons={"7": png}),
             {"name": "xterm", "iconPNG": b64}),
        ]
        for w, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(answer(["app-icon", "7"], w), expected)


def screen(number, frame, top=0.0, left=None, right=None):
    s = {"number": number, "frame": frame, "safeAreaTop": top}
    if left:
        s["auxiliaryTopLeft"] = left
    if right:
        s["auxiliaryTopRight"] = right
    return s


class DisplayNotch(unittest.TestCase):
    FRAME = {"x": 0, "y": 0, "width": 1512, "height": 982}

    def aux(self, x, width):
        return {"x": x, "y": 950, "width": width, "height": 32}

    def test_notch_arithmetic(self):
        left, right = self.aux(0, 654), self.aux(858, 654)
        shifted = dict(self.FRAME, x=1512)
        cases = [
            ("1", [screen(1, self.FRAME, 32, left, right)],
             {"width": 204, "height": 32, "offsetX": 0}),
            ("1", [screen(1, self.FRAME, 32, left, self.aux(900, 612))],
             {"width": 246, "height": 32, "offsetX": 21}),
            ("2", [screen(1, self.FRAME), screen(2, shifted, 32, self.aux(1512, 600),
                                                 self.aux(2312, 712))],
             {"width": 200, "height": 32, "offsetX": -56}),
            ("1", [screen(1, self.FRAME, 0, left, right)], None),
            ("1", [screen(1, self.FRAME, 32, left)], None),
            ("1", [screen(1, self.FRAME, 32, left, self.aux(654, 858))], None),
            ("3", [screen(1, self.FRAME, 32, left, right)], None),
            # Only the first screen with the id counts.
            ("1", [screen(1, self.FRAME), screen(1, self.FRAME, 32, left, right)], None),
            ("0", [screen(0, self.FRAME, 32, left, right)],
             {"width": 204, "height": 32, "offsetX": 0}),
        ]
        for arg, screens, notch in cases:
            with self.subTest(arg=arg, screens=screens):
                a = answer(["display-notch", arg], world([], screens=screens))
                self.assertEqual(a, {"notch": notch})


class SettingsWindow(unittest.TestCase):
    def test_filter_and_order(self):
        big = {"x": 10, "y": 20, "width": 800, "height": 600}
        apps = [app(50, identifier="org.gnome.Settings"), app(51, identifier="com.apple.systempreferences"),
                app(52, identifier="org.gnome.Nautilus")]
        windows = [
            win(1, 52, big, layer=20),          # a panel in front: counted, not reported
            win(2, 50, big),                    # reported, order 1
            win(3, 50, dict(big, width=150)),   # a narrow panel
            win(4, 52, big),                    # another application
            {"number": 5, "layer": 0, "bounds": big},  # no owner
            win(6, 51, dict(big, height=200)),  # exactly 200 high: reported, order 5
            win(7, 50, big, layer=3),
            win(8, 53, big),                    # no running application
            win(9, 50, big, desktopElement=True),  # not in this list: not counted
            win(10, 50, big),                   # order 8
        ]
        a = answer(["settings-window"], world(windows, apps=apps))
        self.assertEqual(a, {"v": 1, "kind": "settings-window", "windows": [
            dict(big, order=1), dict(big, height=200, order=5), dict(big, order=8)]})

    def test_only_a_narrow_panel(self):
        apps = [app(50, identifier="org.gnome.Settings")]
        w = world([win(1, 50, {"x": 0, "y": 0, "width": 150, "height": 600})], apps=apps)
        self.assertEqual(answer(["settings-window"], w)["windows"], [])


if __name__ == "__main__":
    unittest.main()
