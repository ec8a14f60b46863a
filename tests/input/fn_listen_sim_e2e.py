"""fn-listen on the simulated keyboard: the event tables, recovery, resync
and the tap rebuilds, in virtual time."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import run_sim  # noqa: E402

FN, CTRL, SHIFT, LETTER = 63, 59, 56, 0


def flags(at, keycode, fn=False, control=False, shift=False):
    return {"atMs": at, "type": "key-flags", "keycode": keycode, "fn": fn, "control": control,
            "shift": shift}


def key(at, fn=False):
    return {"atMs": at, "type": "key-down", "keycode": LETTER, "fn": fn}


def listen(timeline, world=None, end=5000):
    w = {"sim": {"endAtMs": end}}
    w.update(world or {})
    return run_sim(["fn-listen"], world=w, timeline=timeline)


def events(run):
    lines = run.lines()
    for l in lines:
        assert l["v"] == 1 and l["kind"] == "fn" and set(l) == {"v", "kind", "event"}, l
    return [l["event"] for l in lines]


def fates(run):
    """What became of each tapped event, in order: passed or consumed."""
    return [(e["op"], e["type"]) for e in run.ops("keyboardEvents")
            if e["op"] in ("passed", "consumed")]


def stderr_lines(run):
    return run.stderr.decode().splitlines()


class EventTables(unittest.TestCase):
    def test_transitions(self):
        cases = {
            "fn alone, shift in between": (
                [flags(100, FN, fn=True), flags(150, SHIFT, fn=True, shift=True),
                 flags(160, SHIFT, fn=True), flags(200, FN)],
                ["down", "up"],
                [("consumed", "key-flags"), ("passed", "key-flags"), ("passed", "key-flags"),
                 ("consumed", "key-flags")]),
            "combo with auto-repeat; a letter without fn": (
                [flags(100, FN, fn=True), key(110, fn=True), key(140, fn=True), key(170, fn=True),
                 flags(200, FN), key(300)],
                ["down", "combo", "combo", "combo", "up"],
                [("consumed", "key-flags")] + [("passed", "key-down")] * 3 +
                [("consumed", "key-flags"), ("passed", "key-down")]),
            "control held, then fn": (
                [flags(100, CTRL, control=True), flags(200, FN, fn=True, control=True)],
                ["chord", "down"],
                [("passed", "key-flags"), ("consumed", "key-flags")]),
            "fn held, then control; control again": (
                [flags(100, FN, fn=True), flags(200, CTRL, fn=True, control=True),
                 flags(300, CTRL, fn=True), flags(400, CTRL, fn=True, control=True)],
                ["down", "chord", "chord"],
                [("consumed", "key-flags")] + [("passed", "key-flags")] * 3),
            "shift alone": (
                [flags(100, SHIFT, shift=True), flags(200, SHIFT), key(300)],
                [],
                [("passed", "key-flags"), ("passed", "key-flags"), ("passed", "key-down")]),
        }
        for name, (timeline, want, want_fates) in cases.items():
            with self.subTest(name):
                r = listen(timeline)
                self.assertEqual(events(r), ["ready"] + want)
                self.assertEqual(fates(r), want_fates)
                self.assertEqual(r.stderr, b"")

    def test_repeated_fn_down_recovers_a_dropped_release(self):
        r = listen([flags(100, FN, fn=True), flags(200, FN, fn=True)])
        self.assertEqual(events(r), ["ready", "down", "up", "down"])
        self.assertEqual(stderr_lines(r), ["fn helper recovered a dropped release"])
        self.assertEqual(fates(r), [("consumed", "key-flags"), ("passed", "key-flags")])
        # Fn is still held: its release is the next transition.
        r = listen([flags(100, FN, fn=True), flags(200, FN, fn=True), flags(300, FN)])
        self.assertEqual(events(r)[-1], "up")


class DisabledTap(unittest.TestCase):
    def test_reconcile(self):
        for reason in ("timeout", "user-input"):
            for held, want, diag in [(False, ["up"], ["fn helper resynced after a disabled tap"]),
                                     (True, [], [])]:
                with self.subTest(reason=reason, held=held):
                    r = listen([flags(100, FN, fn=True),
                                {"atMs": 150, "type": "key-hardware", "fn": held},
                                {"atMs": 200, "type": "tap-disabled", "reason": reason}])
                    self.assertEqual(events(r), ["ready", "down"] + want)
                    self.assertEqual(stderr_lines(r), diag)
                    enables = [e for e in r.ops("keyboardEvents") if e["op"] == "enable-tap"]
                    self.assertEqual(len(enables), 2)  # installed, then enabled again

    def test_reconcile_with_fn_released_is_silent(self):
        r = listen([{"atMs": 200, "type": "tap-disabled"}])
        self.assertEqual((events(r), r.stderr), (["ready"], b""))

    def test_chord_after_a_resync_is_reported_again(self):
        # Fn released while the tap was disabled, Control still held; then Fn
        # pressed again: a fresh chord.
        r = listen([flags(100, CTRL, control=True), flags(200, FN, fn=True, control=True),
                    {"atMs": 300, "type": "key-hardware", "control": True},
                    {"atMs": 310, "type": "tap-disabled"},
                    flags(500, FN, fn=True, control=True)])
        self.assertEqual(events(r), ["ready", "chord", "down", "up", "chord", "down"])

    def test_chord_still_held_through_a_resync_is_not_repeated(self):
        r = listen([flags(100, CTRL, control=True), flags(200, FN, fn=True, control=True),
                    {"atMs": 310, "type": "tap-disabled"},
                    flags(400, CTRL, fn=True, control=True)])
        self.assertEqual(events(r), ["ready", "chord", "down"])


class Rebuild(unittest.TestCase):
    def test_first_rebuild_keeps_the_fn_state(self):
        r = listen([flags(100, FN, fn=True), {"atMs": 300, "type": "run-loop-exit"},
                    flags(400, FN), key(500)])
        self.assertEqual(events(r), ["ready", "down", "up"])
        self.assertEqual(stderr_lines(r), [
            "fn helper run loop exited unexpectedly; recreating the event tap (1 of 5)",
            "fn helper event tap rearmed gapMs=0 attempts=1 recreations=1"])
        taps = [(e["op"], e["tap"]) for e in r.ops("keyboardEvents")
                if e["op"] in ("create-tap", "invalidate-tap", "enable-tap")]
        self.assertEqual(taps, [("create-tap", 1), ("enable-tap", 1), ("invalidate-tap", 1),
                                ("create-tap", 2), ("enable-tap", 2)])

    def test_failed_attempts_back_off(self):
        r = listen([{"atMs": 300, "type": "run-loop-exit"}, flags(1100, FN, fn=True)],
                   world={"keyboardEvents": {"failCreates": [2, 3, 4]}})
        self.assertEqual(stderr_lines(r)[-1],
                         "fn helper event tap rearmed gapMs=700 attempts=4 recreations=1")
        self.assertEqual(events(r), ["ready", "down"])

    def test_release_during_a_rebuild_is_reported_once_rearmed(self):
        r = listen([flags(100, FN, fn=True), {"atMs": 300, "type": "run-loop-exit"},
                    flags(350, FN), key(500)],
                   world={"keyboardEvents": {"failCreates": [2]}})
        self.assertEqual(events(r), ["ready", "down", "up"])
        self.assertEqual(stderr_lines(r)[1:], [
            "fn helper event tap rearmed gapMs=100 attempts=2 recreations=1",
            "fn helper resynced after a release missed while the event tap was recreated"])

    def test_events_during_a_rebuild_go_by_untapped(self):
        r = listen([{"atMs": 300, "type": "run-loop-exit"}, flags(350, FN, fn=True)],
                   world={"keyboardEvents": {"failCreates": [2]}})
        self.assertEqual(events(r), ["ready"])
        self.assertIn("missed", [e["op"] for e in r.ops("keyboardEvents")])

    def test_five_failed_attempts_exit_3(self):
        r = listen([{"atMs": 300, "type": "run-loop-exit"}],
                   world={"keyboardEvents": {"failCreates": [2, 3, 4, 5, 6]}})
        self.assertEqual(r.returncode, 3)
        self.assertEqual(stderr_lines(r), [
            "fn helper run loop exited unexpectedly; recreating the event tap (1 of 5)",
            "event tap unavailable after the run loop exited"])
        self.assertEqual(r.journal[-1]["atMs"], 300 + 100 + 200 + 400 + 800 + 1600)

    def test_sixth_exit_exits_4(self):
        r = listen([{"atMs": 100 * i, "type": "run-loop-exit"} for i in range(1, 7)])
        self.assertEqual(r.returncode, 4)
        lines = stderr_lines(r)
        self.assertEqual(lines[-1], "fn helper event tap rebuild exhausted after 6 run loop exits")
        self.assertEqual(lines[-3:-1], [
            "fn helper run loop exited unexpectedly; recreating the event tap (5 of 5)",
            "fn helper event tap rearmed gapMs=0 attempts=1 recreations=5"])
        self.assertEqual(len(lines), 11)
        self.assertEqual(events(r), ["ready"])


class Lifecycle(unittest.TestCase):
    def test_no_tap_at_start(self):
        r = listen([], world={"keyboardEvents": {"available": False}})
        self.assertEqual((r.returncode, r.stdout, r.stderr), (3, b"", b"event tap unavailable\n"))

    def test_orphaned_exits_0_at_the_next_poll(self):
        r = listen([{"atMs": 2500, "type": "parent-exit"}])
        self.assertEqual((r.returncode, r.journal[-1]["atMs"]), (0, 4000))

    def test_extra_argument(self):
        r = run_sim(["fn-listen", "x"])
        self.assertEqual((r.returncode, r.stderr), (2, b"usage: vesko-helper fn-listen\n"))


if __name__ == "__main__":
    unittest.main()
