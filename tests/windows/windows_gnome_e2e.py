"""The window queries on GNOME Shell (headless, Wayland) with the project's
extension: the desktops' table, once as the helper sees the shell and once
as a helper that the extension does not answer (as without it) does, and
what only GNOME has (the extension answers the helper alone; turned off, it
leaves XWayland's windows alone)."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from vesko_test import HELPER  # noqa: E402
import desktops  # noqa: E402
import services  # noqa: E402
import window_table  # noqa: E402
from window_table import until  # noqa: E402

DESK = window_table.Module(desktops.GnomeShell, "gnome-shell")
setUpModule, tearDownModule = DESK.start, DESK.stop
Table = window_table.tests(DESK)


class _Unlisted:
    """The table's desktop as a helper the extension does not answer sees it."""

    @property
    def desk(self):
        if getattr(self, "view", None) is None or self.view.desk is not DESK.desk:
            self.view = desktops.Unlisted(DESK.desk)
        return self.view


WithoutTheExtension = window_table.tests(_Unlisted(), "WithoutTheExtension")


def onscreen(*numbers, **kw):
    return DESK.helper("window-onscreen", *numbers, **kw)["onscreen"]


class GnomeOnly(unittest.TestCase):
    def tearDown(self):
        DESK.clear()

    def test_only_the_helper_is_answered(self):
        w, x = DESK.native("private"), DESK.xwindow()
        r = subprocess.run(["gdbus", "call", "--session", "-d", services.GnomeShell.WINDOWS_NAME,
                            "-o", "/com/kestrovane/vesko/Windows", "-m",
                            "com.kestrovane.vesko.Windows.GetWindows"], env=DESK.env,
                           capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("org.freedesktop.DBus.Error.AccessDenied", r.stderr)
        # A copy of the helper elsewhere is refused too: it answers from
        # XWayland alone.
        copy = os.path.join(DESK.shell.dir, "vesko-helper")
        shutil.copy(HELPER, copy)
        self.assertEqual(onscreen(w.number, x.number, program=copy),
                         {str(w.number): False, str(x.number): True})

    def test_a_stopped_shell_costs_the_deadline(self):
        w = DESK.native("stopped")
        answer, took = DESK.helper_while_stopped("window-onscreen", w.number)
        self.assertEqual(answer["onscreen"], {str(w.number): False})
        self.assertLess(took, 10)  # the read's 1.5 s and what a loaded machine adds
        self.assertEqual(until({str(w.number): True}, lambda: onscreen(w.number)),
                         {str(w.number): True})

    def test_without_the_extension_xwayland_alone(self):
        w, x = DESK.native("unlisted"), DESK.xwindow()
        DESK.shell.extension(False)
        try:
            self.assertEqual(onscreen(w.number, x.number),
                             {str(w.number): False, str(x.number): True})
        finally:
            DESK.shell.extension(True)
        both = {str(w.number): True, str(x.number): True}
        self.assertEqual(until(both, lambda: onscreen(w.number, x.number)), both)


if __name__ == "__main__":
    unittest.main()
