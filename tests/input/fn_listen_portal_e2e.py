"""The shipped fn-listen and permissions against the real desktop portal
frontend (xdg-desktop-portal) on a private session bus, with a
global-shortcuts backend of ours that binds, refuses, hangs and goes away
on request. This machine has no keyboard that reports Fn, so the shortcut
is the listener's source.

Runs with /usr/bin/python3: the other client of the portal uses gi."""
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import services  # noqa: E402
from vesko_test import HELPER  # noqa: E402

SHORTCUT = "push-to-talk"
RESYNC = "fn helper resynced after a disabled tap"
RECREATE = "fn helper run loop exited unexpectedly; recreating the event tap (1 of 5)"
GONE = "event tap unavailable after the run loop exited"


class Listener:
    """fn-listen on the portal's bus, its lines read as they come."""

    def __init__(self, portal):
        self.proc = subprocess.Popen([HELPER, "fn-listen"], env=portal.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line)["event"])
        self.lines.put(None)

    def expect(self, *events):
        got = []
        for _ in events:
            try:
                got.append(self.lines.get(timeout=60))
            except queue.Empty:
                got.append("nothing")
        return got

    def finish(self):
        """Exit code and standard error once it has ended by itself; the
        lines it wrote last, if any, in self.lines."""
        code = self.proc.wait(120)
        return code, self.proc.stderr.read().decode().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class PortalTest(unittest.TestCase):
    def setUp(self):
        self.portal = services.ShortcutPortal()
        self.addCleanup(self.portal.stop)

    def listen(self):
        l = Listener(self.portal)
        self.addCleanup(l.stop)
        return l

    def bound(self):
        """A listener that is ready, and its session's path."""
        l = self.listen()
        self.assertEqual(l.expect("ready"), ["ready"])
        bind = self.portal.wait_call("BindShortcuts")
        return l, bind["session"]


class Bound(PortalTest):
    def test_ready_then_presses_and_releases(self):
        l, session = self.bound()
        bind = [e for e in self.portal.seen if e["call"] == "BindShortcuts"][0]
        self.assertEqual(bind["shortcuts"], [[SHORTCUT, {"description": "Push to talk",
                                                         "preferred_trigger": "CTRL+ALT+space"}]])
        for cmd in ("activate", "deactivate", "activate", "deactivate"):
            self.portal.command("%s %s" % (cmd, SHORTCUT))
        self.portal.command("activate other-shortcut")
        self.portal.command("deactivate " + SHORTCUT)  # no press: nothing
        self.portal.command("activate " + SHORTCUT)
        self.assertEqual(l.expect("down", "up", "down", "up", "down"),
                         ["down", "up", "down", "up", "down"])

    def test_another_clients_session_is_not_ours(self):
        from gi.repository import Gio, GLib
        other = Gio.DBusConnection.new_for_address_sync(
            self.portal.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.addCleanup(other.close_sync, None)
        other.call_sync("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                        "org.freedesktop.portal.GlobalShortcuts", "CreateSession",
                        GLib.Variant("(a{sv})", ({"handle_token": GLib.Variant("s", "t"),
                                                  "session_handle_token": GLib.Variant("s", "s")},)),
                        None, Gio.DBusCallFlags.NONE, 30000, None)
        theirs = self.portal.wait_call("CreateSession")["session"]
        l, ours = self.bound()
        self.portal.command("activate %s %s" % (SHORTCUT, theirs))
        self.portal.command("activate %s %s" % (SHORTCUT, ours))
        self.portal.command("deactivate %s %s" % (SHORTCUT, theirs))
        self.portal.command("activate %s %s" % (SHORTCUT, theirs))
        self.portal.command("deactivate %s %s" % (SHORTCUT, ours))
        self.assertEqual(l.expect("down", "up"), ["down", "up"])

    def test_killed_listener_leaves_no_session(self):
        l, session = self.bound()
        l.proc.send_signal(signal.SIGTERM)
        self.assertEqual(l.proc.wait(60), -signal.SIGTERM)
        self.assertEqual(self.portal.wait_call("Session.Close")["session"], session)


class NotBound(PortalTest):
    def test_refused_cancelled_or_left_unbound(self):
        for answer in ("refuse", "cancel", "unbound"):
            with self.subTest(answer):
                self.portal.command("bind " + answer)
                l = self.listen()
                self.assertEqual(l.finish(), (3, ["event tap unavailable"]))
                self.assertEqual(l.lines.get(timeout=60), None)  # not a line on stdout
                session = self.portal.wait_call("BindShortcuts")["session"]
                self.assertEqual(self.portal.wait_call("Session.Close")["session"], session)

    def test_a_backend_that_never_answers(self):
        self.portal.command("create hang")
        l = self.listen()
        start = time.monotonic()
        self.assertEqual(l.finish(), (3, ["event tap unavailable"]))
        # Our own deadline, as the frontend waits for ever; and the request
        # is withdrawn.
        self.assertGreaterEqual(time.monotonic() - start, 10)
        self.portal.wait_call("Request.Close")


class Ends(PortalTest):
    def test_backend_exits_mid_press(self):
        l, session = self.bound()
        self.portal.command("activate " + SHORTCUT)
        self.assertEqual(l.expect("down"), ["down"])
        self.portal.command("exit")
        self.assertEqual(l.expect("up"), ["up"])
        # The frontend is left without a backend: every attempt is refused.
        self.assertEqual(l.finish(), (3, [RESYNC, RECREATE, GONE]))

    def test_frontend_goes_away_mid_press(self):
        l, session = self.bound()
        self.portal.command("activate " + SHORTCUT)
        self.assertEqual(l.expect("down"), ["down"])
        self.portal.stop_frontend()
        self.assertEqual(l.expect("up"), ["up"])
        self.assertEqual(l.finish(), (3, [RESYNC, RECREATE, GONE]))

    def test_session_closed_while_released_binds_again(self):
        l, first = self.bound()
        self.portal.command("close")
        second = self.portal.wait_call("BindShortcuts")["session"]
        self.assertNotEqual(first, second)
        self.portal.command("activate " + SHORTCUT)
        self.assertEqual(l.expect("down"), ["down"])
        l.proc.kill()
        self.assertEqual(l.proc.wait(60), -signal.SIGKILL)
        self.assertEqual(self.portal.wait_call("Session.Close")["session"], second)
        lines = l.proc.stderr.read().decode().splitlines()
        self.assertEqual(lines[0], RECREATE)
        self.assertRegex(lines[1], r"^fn helper event tap rearmed gapMs=\d+ attempts=1 "
                                   r"recreations=1$")


class Permissions(unittest.TestCase):
    def report(self, portal, *args):
        r = subprocess.run([HELPER, "permissions", *args], env=portal.env, capture_output=True,
                           timeout=120)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        return r.stdout.decode().splitlines()[0]

    def test_input_monitoring_through_the_portal(self):
        with services.ShortcutPortal() as portal:
            self.assertEqual(self.report(portal), "input-monitoring=granted")
            self.assertEqual(self.report(portal, "--request"), "input-monitoring=granted")
            session = portal.wait_call("BindShortcuts")["session"]
            self.assertEqual(portal.wait_call("Session.Close")["session"], session)
            portal.command("bind cancel")
            self.assertEqual(self.report(portal, "--request"), "input-monitoring=denied")

    def test_no_shortcuts_offered(self):
        for kw in ({"backend": False}, {"backend": False, "frontend": False}):
            with self.subTest(**kw), services.ShortcutPortal(**kw) as portal:
                self.assertEqual(self.report(portal), "input-monitoring=denied")
                self.assertEqual(self.report(portal, "--request"), "input-monitoring=denied")
                r = subprocess.run([HELPER, "fn-listen"], env=portal.env, capture_output=True,
                                   timeout=120)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (3, b"", b"event tap unavailable\n"))


if __name__ == "__main__":
    unittest.main()
