"""The window queries on sway (headless): the desktops' table, and what only
sway has (its socket found without SWAYSOCK, a stopped or vanished sway)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
import desktops  # noqa: E402
import window_table  # noqa: E402

DESK, setUpModule, tearDownModule, Table, Own = window_table.script(desktops.Sway, "sway")


class SwayOnly(Own):
    def test_a_stopped_compositor_costs_the_deadline(self):
        w = DESK.native()
        answer, took = DESK.helper_while_stopped("window-onscreen", w.number)
        self.assertEqual(answer["onscreen"], {str(w.number): False})
        self.assertLess(took, 10)  # the read's 1.5 s and what a loaded machine adds
        self.assertEqual(DESK.helper("window-onscreen", w.number)["onscreen"],
                         {str(w.number): True})

    def test_a_client_without_swaysock_finds_it(self):
        w = DESK.native()
        env = dict(DESK.env, XDG_CURRENT_DESKTOP="sway")
        env.pop("SWAYSOCK")
        self.assertEqual(DESK.helper("window-onscreen", w.number, env=env)["onscreen"],
                         {str(w.number): True})
        env.pop("XDG_CURRENT_DESKTOP")
        self.assertEqual(DESK.helper("window-onscreen", w.number, env=env)["onscreen"],
                         {str(w.number): False})

    def test_a_compositor_that_is_gone_leaves_x11(self):
        env = dict(DESK.env, SWAYSOCK=os.path.join(DESK.sway.dir, "gone.sock"))
        env.pop("DISPLAY", None)
        number = desktops.TAG | 5
        self.assertEqual(DESK.helper("window-onscreen", number, env=env)["onscreen"],
                         {str(number): False})
        self.assertEqual(DESK.helper("fullscreen-video", env=env)["displays"], [])


if __name__ == "__main__":
    unittest.main()
