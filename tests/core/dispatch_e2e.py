"""The dispatcher's usage texts, checks and exit codes, on the shipped binary
and the simulated one alike."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import HELPER, HELPER_SIM, run  # noqa: E402

GENERAL = (b"usage: vesko-helper <fn-listen | keyboard-watch | ax-read | ax-active-speaker | "
           b"calendar-events | list-voices | permissions | capture-probe | capture-record | "
           b"capture-selftest | call-audio-targets | call-audio-record | audio-activity | "
           b"meeting-probe | media-key | duck-others | lower-output | window-onscreen | "
           b"fullscreen-video | dock-app | settings-window | display-notch | app-icon | "
           b"--version>\n")


class Dispatch(unittest.TestCase):
    def check(self, args, code, stderr=b"", stdout=b""):
        for binary in (HELPER, HELPER_SIM):
            with self.subTest(binary=os.path.basename(binary), args=args):
                p = run(args, binary=binary)
                self.assertEqual(p.returncode, code)
                self.assertEqual(p.stderr, stderr)
                self.assertEqual(p.stdout, stdout)

    def test_no_argument_writes_the_general_usage(self):
        self.check([], 2, GENERAL)

    def test_unknown_names(self):
        for name in ["FN-LISTEN", "fn_listen", "version", "-version", "", "dock"]:
            self.check([name], 2, b"unknown helper command\n")

    def test_version(self):
        self.check(["--version"], 0, stdout=b"vesko-helper/1\n")
        self.check(["--version", "x"], 2, b"usage: vesko-helper --version\n")

    def test_commands_that_take_no_argument(self):
        for name in ["fn-listen", "keyboard-watch", "list-voices", "capture-probe",
                     "meeting-probe", "fullscreen-video", "settings-window"]:
            self.check([name, "extra"], 2, b"usage: vesko-helper %s\n" % name.encode())

    def test_pid_queries(self):
        for name in ["dock-app", "app-icon"]:
            usage = b"usage: vesko-helper %s <pid>\n" % name.encode()
            for args in [[], ["1", "2"], ["0"], ["-3"], ["2147483648"], [" 4"], ["4x"]]:
                self.check([name] + args, 2, usage)

    def test_display_ids(self):
        usage = b"usage: vesko-helper display-notch <display-id>\n"
        for args in [[], ["4294967296"], ["-1"], ["0", "1"]]:
            self.check(["display-notch"] + args, 2, usage)

    def test_accepted_arguments_reach_the_entry(self):
        # Entries that have not landed fail plainly after the dispatcher's checks.
        for args in [["dock-app", "+7"], ["display-notch", "-0"], ["display-notch", "0"],
                     ["app-icon", "42"], ["permissions", "any", "words"], ["fn-listen"]]:
            for binary in (HELPER, HELPER_SIM):
                p = run(args, binary=binary)
                if p.returncode == 3 and p.stderr.endswith(b"is not available in this build\n"):
                    continue
                self.assertNotEqual(p.returncode, 2, (args, p.stderr))


if __name__ == "__main__":
    unittest.main()
