"""ax-read, ax-active-speaker and permissions against a real GTK window on a
private X display with the desktop's accessibility bus."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import audio_fixtures as af  # noqa: E402
import services  # noqa: E402
from vesko_test import HELPER, LaunchScope, sanitizer_build  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(HERE, "ax_app.py")
FAKE = os.path.join(HERE, "fake_atspi_app.py")
PYTHON = "/usr/bin/python3"  # the one with GTK's bindings
SCAN_BUDGET = 0.75  # what ax-active-speaker gives its scan

# How long an application takes to copy out its whole cache, asked directly on
# the accessibility bus: what the machine leaves the application, measured
# beside the helper's own scan.
COPY_SECONDS = r"""
import sys, time
from gi.repository import Gio, GLib
pid, bus = int(sys.argv[1]), "org.freedesktop.DBus"
s = Gio.bus_get_sync(Gio.BusType.SESSION, None)
address = s.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, None, 0,
                      10000, None).unpack()[0]
a = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
    Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
for name in a.call_sync(bus, "/" + bus.replace(".", "/"), bus, "ListNames", None, None, 0, 10000,
                        None).unpack()[0]:
    if not name.startswith(":"):
        continue
    try:
        owner = a.call_sync(bus, "/" + bus.replace(".", "/"), bus, "GetConnectionUnixProcessID",
                            GLib.Variant("(s)", (name,)), None, 0, 10000, None).unpack()[0]
    except GLib.Error:
        continue
    if owner == pid:
        # Toolkits build the cache once some client listens for events.
        a.call_sync("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                    "org.a11y.atspi.Registry", "RegisterEvent",
                    GLib.Variant("(s)", ("object:children-changed",)), None, 0, 10000, None)
        for _ in range(200):
            t = time.monotonic()
            try:
                a.call_sync(name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems", None,
                            None, 0, 60000, None)
            except GLib.Error as e:
                if "UnknownMethod" not in str(e):
                    raise
                time.sleep(0.05)
                continue
            print(time.monotonic() - t)
            break
        break
"""


class Desktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desk = services.AccessibilityDesktop()

    @classmethod
    def tearDownClass(cls):
        cls.desk.stop()

    def setUp(self):
        self.apps = []

    def tearDown(self):
        for p in self.apps:
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.kill()
                p.wait()
            p.stdout.close()
            self.desk.procs.remove(p)

    def app(self, **layout):
        p = self.desk.start_app([PYTHON, APP, json.dumps(layout)])
        self.apps.append(p)
        return p

    def helper(self, *args, timeout=20):
        t = time.monotonic()
        r = subprocess.run([HELPER, *args], env=self.desk.env, capture_output=True,
                           timeout=timeout)
        r.seconds = time.monotonic() - t
        return r

    def answer(self, *args):
        r = self.helper(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def copy_seconds(self, pid):
        r = subprocess.run([PYTHON, "-c", COPY_SECONDS, str(pid)], env=self.desk.env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return float(r.stdout)


class FocusedText(Desktop):
    def test_value_selection_and_probe_of_the_focused_entry(self):
        p = self.app(entry="hello wide world", select=[6, 10])
        pid = str(p.pid)
        self.assertEqual(self.answer("ax-read", "--pid", pid),
                         {"v": 1, "kind": "ax-read", "value": "hello wide world"})
        self.assertEqual(self.answer("ax-read", "--pid", pid, "--selected")["value"], "wide")
        self.assertEqual(self.answer("ax-read", "--pid", pid, "--probe")["result"], "editable")

    def test_a_focused_button(self):
        p = self.app(entry="text", focus="button")
        self.assertEqual(self.answer("ax-read", "--pid", str(p.pid), "--probe")["result"], "none")
        r = self.helper("ax-read", "--pid", str(p.pid))
        self.assertEqual((r.returncode, r.stderr), (4, b"focused text unavailable\n"))

    def test_the_focus_of_another_application_is_not_read(self):
        first = self.app(entry="first")
        second = self.app(entry="second")  # now the active window
        self.assertEqual(self.answer("ax-read", "--pid", str(second.pid))["value"], "second")
        r = self.helper("ax-read", "--pid", str(first.pid))
        self.assertEqual((r.returncode, r.stderr), (4, b"focused element unavailable\n"))

    def test_a_process_without_a_window(self):
        r = self.helper("ax-read", "--pid", str(os.getpid()))
        self.assertEqual((r.returncode, r.stderr), (4, b"focused element unavailable\n"))
        # The probe wakes the target and tries five times, then says none.
        self.assertEqual(self.answer("ax-read", "--pid", str(os.getpid()), "--probe")["result"],
                         "none")

    def test_an_application_that_stopped_answering(self):
        p = self.app(entry="frozen")
        p.send_signal(signal.SIGSTOP)
        r = self.helper("ax-read", "--pid", str(p.pid))
        self.assertEqual((r.returncode, r.stderr), (4, b"focused element unavailable\n"))
        # The probe's five attempts do not each wait for the frozen target.
        r = self.helper("ax-read", "--pid", str(p.pid), "--probe")
        self.assertEqual(json.loads(r.stdout)["result"], "none")
        self.assertLess(r.seconds, 10)
        r = self.helper("ax-active-speaker", "--pid", str(p.pid))
        self.assertEqual(json.loads(r.stdout)["result"], "none")
        self.assertLess(r.seconds, 10)


class StoppedNeighbour(Desktop):
    """One application stopped (SIGSTOP): reads of the others answer as if it
    were not there. Each call waiting for it would cost a call timeout."""

    CALL_TIMEOUT = 1.0  # the layer's default per call

    def best_of(self, runs, *args):
        answers = [self.helper(*args) for _ in range(runs)]
        return min(r.seconds for r in answers), answers

    def test_reads_of_the_others_do_not_wait_for_it(self):
        stopped = self.app(entry="stopped")
        behind = self.app(entry="behind")
        front = self.app(entry="in front", labels=[{"text": "Jane Doe is speaking", "depth": 2}])
        stopped.send_signal(signal.SIGSTOP)
        # (target, arguments, exit code, output, the sub-command's own waits)
        cases = [
            (front, ("ax-read",), 0, {"v": 1, "kind": "ax-read", "value": "in front"}, 0),
            (front, ("ax-read", "--probe"), 0, {"v": 1, "kind": "ax-probe", "result": "editable"},
             0),
            (behind, ("ax-read",), 4, b"focused element unavailable\n", 0),
            # five attempts 100 ms apart, each asking the desktop for its focus
            (behind, ("ax-read", "--probe"), 0, {"v": 1, "kind": "ax-probe", "result": "none"},
             0.5),
            (front, ("ax-active-speaker",), 0, {"v": 1, "kind": "ax-active-speaker",
                                                "result": "speaker", "name": "Jane Doe"}, 0),
        ]
        for target, args, code, want, own in cases:
            with self.subTest(args=args, target=target.pid):
                # The fastest of three: a loaded machine delays some runs, a
                # wait for the stopped application delays every one.
                best, answers = self.best_of(3, args[0], "--pid", str(target.pid), *args[1:])
                for r in answers:
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertEqual(json.loads(r.stdout) if code == 0 else r.stderr, want)
                self.assertLess(best, own + 0.8 * self.CALL_TIMEOUT)


class ActiveSpeaker(Desktop):
    def speaker(self, **layout):
        p = self.app(**layout)
        return self.answer("ax-active-speaker", "--pid", str(p.pid))

    def test_a_name_nested_a_few_containers_deep(self):
        s = self.speaker(labels=[{"text": "Jane Doe is speaking", "depth": 4}])
        self.assertEqual(s, {"v": 1, "kind": "ax-active-speaker", "result": "speaker",
                             "name": "Jane Doe"})

    def test_a_second_name_makes_it_none(self):
        s = self.speaker(labels=[{"text": "Jane Doe is speaking", "depth": 2},
                                 {"text": "Active speaker: Bob Roe", "depth": 3}])
        self.assertEqual(s["result"], "none")
        self.assertGreater(s["scanned"], 1)

    def test_a_hidden_subtree_is_skipped(self):
        s = self.speaker(labels=[{"text": "Jane Doe is speaking", "depth": 2}],
                         hidden=["Bob Roe is speaking"])
        self.assertEqual(s["name"], "Jane Doe")


class LargeApplication(Desktop):
    """Windows far larger than the speaker scan may examine: a read of such a
    window, or of a small one beside it, reads only what it needs."""

    def test_the_focus_of_a_very_large_window(self):
        p = self.app(entry="in a big window", filler=60000)
        # The very first read, before the toolkit has built any cache.
        self.assertEqual(self.answer("ax-read", "--pid", str(p.pid))["value"],
                         "in a big window")
        self.assertEqual(self.answer("ax-read", "--pid", str(p.pid), "--probe")["result"],
                         "editable")
        # Too many elements to cover: bounded, never a name.
        self.assertEqual(self.answer("ax-active-speaker", "--pid", str(p.pid))["result"],
                         "bounded")

    def test_a_meeting_window_beside_another(self):
        # (window's filler, other window's filler): the window alone read
        # level by level, and a whole application copied at once.
        cases = [("small beside a very large one", 350, 40000),
                 ("large beside a small one", 3900, 300)]
        for name, filler, other in cases:
            with self.subTest(name):
                p = self.app(entry="notes", filler=filler, other=other,
                             labels=[{"text": "Jane Doe is speaking", "depth": 3}])
                pid = str(p.pid)
                self.assertEqual(self.answer("ax-read", "--pid", pid)["value"], "notes")
                # Each element read is cut off after 50 ms, which a starved
                # application can miss once on a loaded machine; a scan that
                # reads the wrong amount runs out of time on every try. An
                # application the machine leaves too slow to copy itself out
                # in a third of the scan's budget, or a sanitizer's helper
                # unpacking thousands of objects on a loaded machine, may
                # make any try "bounded", but never name someone else.
                got, starved = [], []
                for _ in range(3):
                    starved.append(self.copy_seconds(p.pid) > SCAN_BUDGET / 3)
                    got.append(self.answer("ax-active-speaker", "--pid", pid))
                    if got[-1]["result"] == "speaker":
                        break
                    self.assertEqual(got[-1]["result"], "bounded", got)
                if not all(starved) and not sanitizer_build():
                    self.assertEqual(got[-1], {"v": 1, "kind": "ax-active-speaker",
                                               "result": "speaker", "name": "Jane Doe"},
                                     (got, starved))
                p.kill()
                p.wait()


class FaultyApplication(Desktop):
    """An application without the toolkit's cache (read by pipelined calls)
    whose tree holds the faults: each walk ends within its budget."""

    def ask(self, p):
        r = self.helper("ax-active-speaker", "--pid", str(p.pid))
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertLess(r.seconds, 10)
        return json.loads(r.stdout)

    def answers(self, tree, want, tries=5):
        """Answers until want: each read is cut off after 50 ms, which a
        starved application can miss on a loaded machine, giving "none" or
        "bounded" for once. A fault shows in every answer; a name where a
        complete scan was impossible is wrong in any one."""
        p = self.desk.start_app([PYTHON, FAKE, json.dumps(tree)])
        self.apps.append(p)
        got = []
        for _ in range(tries):
            got.append(self.ask(p)["result"])
            if want != "speaker":
                self.assertNotIn("speaker", got)
            if got[-1] == want:
                return
        self.fail("no %r in %r" % (want, got))

    def test_faults(self):
        jane = {"name": "Jane Doe is speaking"}
        cases = [
            ("plain", {"children": [{"children": [jane]},
                                    {"hidden": True, "children": [{"name": "Bob is speaking"}]}]},
             "speaker"),
            ("objects that never answer or are gone",
             {"children": [jane, {"hang": True, "children": [{"name": "Bob is speaking"}]},
                           {"gone": True}]}, "speaker"),
            ("a million children", {"children": [jane, {"count": 1000000,
                                                        "template": {"name": "x"}}]},
             "bounded"),
            ("a cycle", {"id": "w", "children": [jane, {"ref": "w"}]}, "bounded"),
            ("a child that is the null reference", {"children": [jane, {"null": True}]},
             "speaker"),
        ]
        for name, tree, result in cases:
            with self.subTest(name):
                self.answers(tree, result)


    def test_bulk_calls_that_never_answer(self):
        # Such a call runs out, which says the application is slow, not
        # frozen: the focus is then found by a walk of the window.
        p = self.desk.start_app([PYTHON, FAKE, json.dumps(
            {"bulk": "hang", "children": [{"children": [
                {"focused": True, "text": {"repeat": "ab", "times": 3}}]}]})])
        self.apps.append(p)
        r = self.helper("ax-read", "--pid", str(p.pid))
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(json.loads(r.stdout)["value"], "ababab")

    def test_long_texts(self):
        # A target sends a long text slowly, as a large document would: one
        # too long for the limit is refused as such, not as unreadable.
        limit = 524288
        cases = [
            ("at the limit", {"repeat": "a", "times": limit}, 1e9, 0),
            ("far beyond it, slow to send", {"repeat": "ab", "times": 10 ** 7}, 5e6, 5),
        ]
        for name, text, rate, code in cases:
            with self.subTest(name):
                p = self.desk.start_app([PYTHON, FAKE, json.dumps(
                    {"children": [{"focused": True, "text": text, "textRate": rate}]})])
                self.apps.append(p)
                r = self.helper("ax-read", "--pid", str(p.pid))
                self.assertEqual(r.returncode, code, r.stderr)
                if code:
                    self.assertEqual((r.stdout, r.stderr), (b"", b"focused text exceeds limit\n"))
                else:
                    self.assertEqual(len(json.loads(r.stdout)["value"]), limit)


class MeetingProbeTitles(Desktop):
    """A browser (by its desktop id, from its launch scope) plays audio and
    shows a meeting: the probe reads its window title."""

    def test_the_window_title_reaches_the_verdict(self):
        scope = LaunchScope("app-gnome-firefox-%d.scope" % os.getpid())
        pa = services.PulseServer()
        try:
            browser = self.app(title="Standup - Google Meet")
            env = dict(self.desk.env, PULSE_SERVER="unix:%s/pulse/native" % pa.run_dir)
            player = pa.spawn(["paplay", "--device=speakers", "--latency-msec=50",
                               af.tone_wav()], env=env)
            for pid in (browser.pid, player.pid):
                scope.take(pid)
            for _ in range(100):
                r = subprocess.run([HELPER, "meeting-probe"], env=env, capture_output=True,
                                   timeout=20)
                probe = json.loads(r.stdout)
                if probe["outputProcesses"]:
                    break
            self.assertEqual(probe["outputProcesses"], ["firefox"])
            self.assertEqual(probe["browserWindowTitles"], {"firefox": ["Standup - Google Meet"]})
            self.assertEqual(probe["verdict"], "meet-browser")
        finally:
            pa.stop()
            for p in self.apps:
                p.kill()
                p.wait()
            scope.remove()


class Permissions(unittest.TestCase):
    def permissions(self, desk, *args):
        r = subprocess.run([HELPER, "permissions", *args], env=desk.env, capture_output=True,
                           timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        return dict(l.split("=") for l in r.stdout.decode().splitlines())

    def test_with_the_accessibility_bus(self):
        with services.AccessibilityDesktop(enabled=False) as desk:
            self.assertEqual(self.permissions(desk)["accessibility"], "denied")
            self.assertFalse(desk.is_enabled())
            # --request turns the desktop's accessibility on. Input monitoring
            # depends on this machine's keyboards; nothing can grant it.
            plain = self.permissions(desk)["input-monitoring"]
            self.assertIn(plain, ("granted", "denied"))
            self.assertEqual(self.permissions(desk, "x", "--request"),
                             {"input-monitoring": plain, "accessibility": "granted",
                              "requested": "1"})
            self.assertTrue(desk.is_enabled())
            self.assertEqual(self.permissions(desk, "--request=yes"),
                             {"input-monitoring": plain, "accessibility": "granted",
                              "requested": "0"})

    def test_without_the_accessibility_bus(self):
        with services.AccessibilityDesktop(launcher=False) as desk:
            for args in ((), ("--request",)):
                self.assertEqual(self.permissions(desk, *args)["accessibility"], "denied")
            r = subprocess.run([HELPER, "ax-read", "--pid", "1"], env=desk.env,
                               capture_output=True, timeout=20)
            self.assertEqual((r.returncode, r.stderr), (3, b"Accessibility unavailable\n"))


if __name__ == "__main__":
    unittest.main()
