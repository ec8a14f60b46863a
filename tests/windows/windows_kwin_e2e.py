"""The window queries on KWin (kwin_wayland --virtual): the desktops' table,
every run of the helper followed by a check that nothing of its script stays
loaded, and what only KWin has (a killed run's script, a stopped KWin)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from vesko_test import settle  # noqa: E402
import desktops  # noqa: E402
import window_table  # noqa: E402

DESK, setUpModule, tearDownModule, Table, Own = window_table.script(desktops.KWin, "kwin_wayland")


class KWinOnly(Own):
    def test_a_killed_run_leaves_nothing_loaded_after_the_next(self):
        kwin = DESK.kwin
        # What a run killed between loading its script and running it leaves:
        # the script loaded, and its file.
        path = os.path.join(kwin.run_dir, "com.kestrovane.vesko.kwin-0.js")
        with open(path, "w") as f:
            f.write("print('stale');")
        kwin.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", path,
                  DESK.SLOTS[0])
        self.assertTrue(kwin.script_loaded(DESK.SLOTS[0]))
        DESK.helper("window-onscreen", 1)  # checks that no slot stays loaded
        self.assertFalse(os.path.exists(path))

    def test_a_stopped_kwin_costs_the_deadline_and_leaves_nothing_loaded(self):
        w = DESK.native()
        answer, took = DESK.helper_while_stopped("window-onscreen", w.number)
        # XWayland's answer alone, within the read's deadline (1.5 s) and
        # what a loaded machine adds.
        self.assertEqual(answer["onscreen"], {str(w.number): False})
        self.assertLess(took, 10)
        # What the stopped KWin was sent it does once it runs again, the
        # unload last.
        self.assertTrue(settle(lambda: not any(DESK.kwin.script_loaded(s) for s in DESK.SLOTS)))
        self.assertEqual(DESK.helper("window-onscreen", w.number)["onscreen"],
                         {str(w.number): True})

    def test_without_kwin_on_the_bus(self):
        env = dict(DESK.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        env.pop("DISPLAY", None)
        number = desktops.TAG | 1
        self.assertEqual(DESK.helper("window-onscreen", number, env=env)["onscreen"],
                         {str(number): False})


if __name__ == "__main__":
    unittest.main()
