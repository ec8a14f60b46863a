"""Every sub-command that speaks D-Bus answers in bounded time when a bus
takes the connection but never answers (its daemon stopped): the session bus,
found through DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus, the system
bus and the accessibility bus; so does the keychain on the session bus. None
ever starts a bus (dbus-launch)."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "windows"))
import services  # noqa: E402
import xdesk  # noqa: E402
from vesko_test import HELPER  # noqa: E402

KEYCHAIN = os.environ.get("KEYCHAIN", os.path.join(os.path.dirname(HELPER), "..", "keychain",
                                                   "vesko-keychain"))
# Far below a hang and far above the connect deadline (1 s) of the
# sub-commands; the calendar's status deadline is 5 s, the keychain's bus 2 s.
BOUND = 2.0
BOUNDS = {"calendar-events": 5.0 + 1.0, KEYCHAIN: 2.0 + 1.0}
READ_SECRET = b'{"op":"read","account":"alice"}'
DISPLAY_RECT = {"x": 0, "y": 0, "width": 1280, "height": 1024}
PID = str(os.getpid())


def lines(r):
    return r.stdout.decode().splitlines()


def answer(r):
    return json.loads(lines(r)[0])


def unavailable(r):
    return r.returncode == 3 and r.stderr == b"Accessibility unavailable\n"


def denied(request):
    return lambda r: r.returncode == 0 and lines(r) == [
        "input-monitoring=denied", "accessibility=denied", "requested=%d" % request]


def quiet(r):
    return (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def awake(r):
    # The bus that still answers names the fullscreen window's process.
    return r.returncode == 0 and answer(r)["displays"] == [DISPLAY_RECT]


def no_calendar(r):
    return r.returncode == 0 and answer(r) == {
        "v": 1, "kind": "calendar-events", "authorization": "unavailable", "events": []}


def no_event(r):
    return r.returncode == 0 and answer(r) == {
        "v": 1, "kind": "calendar-event-details", "event": None}


def no_keychain(r):
    return (r.returncode, r.stdout) == (0, b'{"code":"unavailable","ok":false}\n')


ACCESSIBILITY = [
    (["ax-read", "--pid", PID], unavailable),
    (["ax-read", "--pid", PID, "--selected"], unavailable),
    (["ax-read", "--pid", PID, "--probe"], unavailable),
    (["ax-active-speaker", "--pid", PID], unavailable),
    (["permissions"], denied(0)),
    (["permissions", "--request"], denied(1)),
]
SESSION = ACCESSIBILITY + [
    (["media-key", "play-pause"], quiet),
    (["fullscreen-video"], awake),
    (["calendar-events"], no_calendar),
    (["calendar-events", "--details", "event-1"], no_event),
    ([KEYCHAIN], no_keychain),
]
SYSTEM = [(["fullscreen-video"], awake)]


def run(args, env):
    """args: a sub-command, or the keychain with a read request."""
    keychain = args[0] == KEYCHAIN
    start = time.monotonic()
    r = subprocess.run(args if keychain else [HELPER] + args, env=env, capture_output=True,
                       input=READ_SECRET if keychain else None, timeout=60)
    return r, time.monotonic() - start


class FrozenBuses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.started = []
        try:
            # An X desktop with a fullscreen window whose process both logind
            # and the session manager say keeps the display awake, on a bus
            # that answers: a frozen bus must not cost the other's answer.
            cls.desk = cls.start(xdesk.Desktop())
            win = cls.desk.cmd("create", 300, 200)
            cls.desk.show_fullscreen(win)
            cls.desk.set_inhibitors(session=[{"flags": 8, "xid": int(win)}],
                                    logind=[["idle", "player", "video", "block", 0,
                                             cls.desk.fixture.pid]])
            cls.frozen = cls.start(services.SessionBus(activation=False))
            cls.frozen_at_runtime_dir = cls.start(
                services.SessionBus(activation=False, at_runtime_dir=True))
            cls.a11y = cls.start(services.AccessibilityDesktop())
            # The launcher itself stopped: the session bus answers, the
            # launcher's name never does.
            cls.launcher = cls.start(services.AccessibilityDesktop())
            cls.frozen.freeze()
            cls.frozen_at_runtime_dir.freeze()
            cls.a11y.freeze_accessibility_bus()
            os.kill(cls.launcher.launcher.pid, signal.SIGSTOP)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls, service):
        cls.started.append(service)
        return service

    @classmethod
    def tearDownClass(cls):
        for s in reversed(cls.started):
            s.stop()

    def test_every_bus_user_answers_in_bounded_time(self):
        desk = dict(self.desk.env)
        by_runtime_dir = dict(desk, XDG_RUNTIME_DIR=self.frozen_at_runtime_dir.run_dir)
        del by_runtime_dir["DBUS_SESSION_BUS_ADDRESS"]
        faults = [
            ("session bus", dict(desk, DBUS_SESSION_BUS_ADDRESS=self.frozen.address), SESSION),
            ("session bus at $XDG_RUNTIME_DIR/bus", by_runtime_dir, SESSION),
            ("system bus", dict(desk, DBUS_SYSTEM_BUS_ADDRESS=self.frozen.address), SYSTEM),
            ("accessibility bus", self.a11y.env, ACCESSIBILITY),
            ("accessibility bus launcher", self.launcher.env, ACCESSIBILITY),
        ]
        for fault, env, commands in faults:
            for args, expected in commands:
                with self.subTest(fault=fault, command=" ".join(args)):
                    r, took = run(args, env)
                    self.assertLess(took, BOUNDS.get(args[0], BOUND))
                    self.assertTrue(expected(r), (r.returncode, r.stdout, r.stderr))

    def test_no_bus_is_ever_launched(self):
        # With an X display and no bus, GLib's own lookup would run
        # dbus-launch --autolaunch; a stand-in first on PATH records it.
        with tempfile.TemporaryDirectory() as d:
            bin_dir, record = os.path.join(d, "bin"), os.path.join(d, "launched")
            os.mkdir(bin_dir)
            with open(os.path.join(bin_dir, "dbus-launch"), "w") as f:
                f.write("#!/bin/sh\necho \"$@\" >> %s\nexit 1\n" % record)
            os.chmod(os.path.join(bin_dir, "dbus-launch"), 0o755)
            env = dict(self.desk.env, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                       XDG_RUNTIME_DIR=d)
            env.pop("DBUS_SESSION_BUS_ADDRESS")
            # The stand-in is the one GLib would run.
            subprocess.run(["gdbus", "call", "--session", "-d", "org.example.X", "-o", "/",
                            "-m", "org.example.X.Y"], env=env, capture_output=True, timeout=60)
            self.assertTrue(os.path.exists(record))
            os.remove(record)
            for args, _ in SESSION:
                with self.subTest(command=" ".join(args)):
                    r, _ = run(args, env)
                    self.assertIn(r.returncode, (0, 3), r.stderr)
                    self.assertFalse(os.path.exists(record))


if __name__ == "__main__":
    unittest.main()
