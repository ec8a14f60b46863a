"""fn-listen on the desktop's push-to-talk shortcut where no keyboard reports
the Fn key, on the simulated platform: which source is used, presses and
releases, a release never lost when the session ends, the rebuilds and the
bind deadline, in virtual time; and the permission report."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import run_sim  # noqa: E402

NO_KEYBOARD = {"keyboardEvents": {"available": False}}
BIND_DEADLINE_MS = 60000
BACK_OFF_MS = 100 + 200 + 400 + 800 + 1600
RECREATE = "fn helper run loop exited unexpectedly; recreating the event tap (%d of 5)"
RESYNC = "fn helper resynced after a disabled tap"


def press(at, shortcut="push-to-talk"):
    return {"atMs": at, "type": "shortcut-activated", "shortcut": shortcut}


def release(at, shortcut="push-to-talk"):
    return {"atMs": at, "type": "shortcut-deactivated", "shortcut": shortcut}


def closed(at):
    return {"atMs": at, "type": "shortcut-session-closed"}


def listen(timeline, shortcuts=None, keyboard=False, end=10000):
    w = {"sim": {"endAtMs": end}, "globalShortcuts": dict({"available": True}, **(shortcuts or {}))}
    if not keyboard:
        w.update(NO_KEYBOARD)
    return run_sim(["fn-listen"], world=w, timeline=timeline)


def events(run):
    return [l["event"] for l in run.lines()]


def binds(run):
    return [(e["bind"], e["answer"]) for e in run.ops("globalShortcuts") if e["op"] == "bind"]


def stderr_lines(run):
    return run.stderr.decode().splitlines()


class Source(unittest.TestCase):
    def test_a_keyboard_with_fn_wins(self):
        r = listen([{"atMs": 100, "type": "key-flags", "keycode": 63, "fn": True}, press(200)],
                   keyboard=True)
        self.assertEqual(events(r), ["ready", "down"])
        self.assertEqual(binds(r), [])

    def test_no_source_exits_3(self):
        for name, shortcuts in [("no portal", {"available": False}),
                                ("refused", {"bind": "refused"}),
                                ("cancelled", {"bind": "cancelled"}),
                                ("bound without our shortcut", {"bind": "unbound"})]:
            with self.subTest(name):
                r = listen([], shortcuts)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (3, b"", b"event tap unavailable\n"))
                self.assertEqual([e["op"] for e in r.ops("globalShortcuts")],
                                 ["bind"])

    def test_a_portal_that_never_answers_is_given_up_at_the_deadline(self):
        r = listen([], {"bind": "hang"}, end=BIND_DEADLINE_MS * 2)
        self.assertEqual((r.returncode, r.stderr), (3, b"event tap unavailable\n"))
        self.assertEqual(r.journal[-1]["atMs"], BIND_DEADLINE_MS)
        # A slow answer inside the deadline is a bind.
        r = listen([press(40000)], {"answerMs": 30000}, end=50000)
        self.assertEqual(events(r), ["ready", "down"])

    def test_the_shortcut_asked_for(self):
        r = listen([])
        bind = [e for e in r.ops("globalShortcuts") if e["op"] == "bind"]
        self.assertEqual([(e["shortcut"], e["preferredTrigger"]) for e in bind],
                         [("push-to-talk", "CTRL+ALT+space")])


class Presses(unittest.TestCase):
    def test_presses_and_releases(self):
        cases = {
            "press, release": ([press(100), release(200)], ["down", "up"]),
            "key repeat is one press": ([press(100), press(130), press(160), release(200)],
                                        ["down", "up"]),
            "a release without a press": ([release(100), press(200)], ["down"]),
            "another shortcut": ([press(100, "other"), release(150, "other")], []),
            "two presses": ([press(100), release(200), press(300), release(400)],
                            ["down", "up", "down", "up"]),
        }
        for name, (timeline, want) in cases.items():
            with self.subTest(name):
                r = listen(timeline)
                self.assertEqual(events(r), ["ready"] + want)
                self.assertEqual(r.stderr, b"")


class SessionEnds(unittest.TestCase):
    def test_closed_mid_press_releases_then_binds_again(self):
        r = listen([press(100), closed(300), press(500), release(600)])
        self.assertEqual(events(r), ["ready", "down", "up", "down", "up"])
        self.assertEqual(stderr_lines(r), [
            RESYNC, RECREATE % 1, "fn helper event tap rearmed gapMs=0 attempts=1 recreations=1"])
        self.assertEqual(binds(r), [(1, "bound"), (2, "bound")])

    def test_closed_while_released_says_nothing_on_stdout(self):
        r = listen([closed(300)])
        self.assertEqual(events(r), ["ready"])
        self.assertEqual(stderr_lines(r)[0], RECREATE % 1)

    def test_portal_gone_mid_press(self):
        r = listen([press(100), {"atMs": 300, "type": "portal-gone"}])
        self.assertEqual(events(r), ["ready", "down", "up"])
        self.assertEqual((r.returncode, stderr_lines(r)), (3, [
            RESYNC, RECREATE % 1, "event tap unavailable after the run loop exited"]))
        self.assertEqual(r.journal[-1]["atMs"], 300 + BACK_OFF_MS)
        self.assertEqual(binds(r)[1:], [(n, "missing") for n in range(2, 7)])

    def test_portal_back_within_the_attempts(self):
        r = listen([press(100), {"atMs": 300, "type": "portal-gone"},
                    {"atMs": 500, "type": "portal-back"}, press(2000)])
        self.assertEqual(events(r), ["ready", "down", "up", "down"])
        self.assertEqual(stderr_lines(r)[-1],
                         "fn helper event tap rearmed gapMs=300 attempts=3 recreations=1")

    def test_a_rebuild_gives_each_attempt_the_deadline(self):
        r = listen([closed(300)], {"binds": ["bound"], "bind": "hang"}, end=10 * BIND_DEADLINE_MS)
        self.assertEqual((r.returncode, stderr_lines(r)[-1]),
                         (3, "event tap unavailable after the run loop exited"))
        self.assertEqual(r.journal[-1]["atMs"], 300 + 5 * BIND_DEADLINE_MS + BACK_OFF_MS)

    def test_sixth_close_exits_4_and_closes_the_last_session(self):
        r = listen([closed(100 * i) for i in range(1, 7)])
        self.assertEqual(r.returncode, 4)
        self.assertEqual(stderr_lines(r)[-1],
                         "fn helper event tap rebuild exhausted after 6 run loop exits")
        ops = [(e["op"], e["bind"]) for e in r.ops("globalShortcuts")
               if e["op"] in ("bind", "close")]
        self.assertEqual(ops[-2:], [("bind", 6), ("close", 6)])
        self.assertEqual(events(r), ["ready"])

    def test_a_keyboard_gone_falls_back_to_the_shortcut(self):
        r = listen([{"atMs": 100, "type": "run-loop-exit"}, press(200)], keyboard=True,
                   end=5000)
        r2 = run_sim(["fn-listen"], world={
            "sim": {"endAtMs": 5000}, "globalShortcuts": {"available": True},
            "keyboardEvents": {"failCreates": [2, 3, 4, 5, 6]}},
            timeline=[{"atMs": 100, "type": "run-loop-exit"}, press(200)])
        self.assertEqual(events(r), ["ready"])  # the keyboard came back
        self.assertEqual(events(r2), ["ready", "down"])
        self.assertEqual(binds(r2), [(1, "bound")])

    def test_orphaned_while_a_rebuild_waits_for_the_portal(self):
        # The watchdog's own thread ends it at its next poll, the bind unanswered.
        r = listen([closed(300), {"atMs": 2500, "type": "parent-exit"}],
                   {"binds": ["bound"], "bind": "hang"}, end=10 * BIND_DEADLINE_MS)
        self.assertEqual((r.returncode, r.journal[-1]["atMs"]), (0, 4000))

    def test_orphaned_mid_press_exits_0(self):
        r = listen([press(100), {"atMs": 2500, "type": "parent-exit"}])
        self.assertEqual((r.returncode, events(r)), (0, ["ready", "down"]))


class Permissions(unittest.TestCase):
    def report(self, args, shortcuts):
        r = run_sim(["permissions", *args], world={"globalShortcuts": shortcuts})
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        return r.stdout.decode().splitlines()[0], r.ops("globalShortcuts")

    def test_input_monitoring_through_the_shortcut(self):
        cases = [
            ([], {"available": True}, "granted", ["available"]),
            ([], {}, "denied", ["available"]),
            (["--request"], {"available": True}, "granted", ["bind", "close"]),
            (["--request"], {"available": True, "bind": "cancelled"}, "denied", ["bind"]),
            (["--request"], {}, "denied", ["bind"]),
            (["--request"], {"available": True, "bind": "hang"}, "denied", ["bind"]),
        ]
        for args, shortcuts, want, ops in cases:
            with self.subTest(args=args, shortcuts=shortcuts):
                line, journal = self.report(args, shortcuts)
                self.assertEqual(line, "input-monitoring=" + want)
                self.assertEqual([e["op"] for e in journal], ops)

    def test_a_readable_keyboard_asks_no_portal(self):
        r = run_sim(["permissions", "--request"],
                    world={"inputAccess": {"granted": True}, "globalShortcuts": {"available": True}})
        self.assertEqual(r.stdout.decode().splitlines()[0], "input-monitoring=granted")
        self.assertEqual(r.ops("globalShortcuts"), [])


if __name__ == "__main__":
    unittest.main()
