"""The shipped fn-listen on /dev/input mocked by umockdev: event nodes that
answer the evdev ioctls as a recorded keyboard does (capabilities, the
kernel's key state), fed with input_event records.

Runs under umockdev-wrapper, so this process and the helper see the same
mocked /sys and /dev."""
import json
import os
import queue
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import services  # noqa: E402
from vesko_test import HELPER  # noqa: E402

EV_SYN, EV_KEY, EV_REL, EV_MSC = 0, 1, 2, 4
SYN_REPORT, SYN_DROPPED = 0, 3
KEY_ESC, KEY_S, KEY_LEFTCTRL, KEY_A, KEY_POWER, KEY_FN, BTN_LEFT = 1, 31, 29, 30, 116, 464, 0x110


def bits(numbers, size):
    b = bytearray(size)
    for n in numbers:
        b[n // 8] |= 1 << (n % 8)
    return b.hex().upper()


def ioctls(events, keys, held=()):
    """The answers of a recorded device: its event types, keys and key state."""
    return ("EVIOCGBIT(0) 8 %s\nEVIOCGBIT(1) 96 %s\nEVIOCGKEY(0) 96 %s\n" %
            (bits(events, 8), bits(keys, 96), bits(held, 96)))


KEYBOARD = ioctls([EV_SYN, EV_KEY, EV_MSC], list(range(1, 128)) + [KEY_FN])
PLAIN_KEYBOARD = ioctls([EV_SYN, EV_KEY, EV_MSC], list(range(1, 128)))  # Fn in its firmware
MOUSE = ioctls([EV_SYN, EV_KEY, EV_REL], [BTN_LEFT, BTN_LEFT + 1])


def record(type_, code, value):
    return struct.pack("llHHi", 0, 0, type_, code, value)


def key(code, value):
    return record(EV_KEY, code, value) + record(EV_SYN, SYN_REPORT, 0)


class MockedInput(unittest.TestCase):
    def setUp(self):
        self.tb = UMockdev.Testbed.new()
        self.files = tempfile.TemporaryDirectory()
        self.proc = None

    def tearDown(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()
        self.files.cleanup()

    def node(self, n, answers):
        self.tb.add_from_string(
            "P: /devices/virtual/input/input%d\nE: SUBSYSTEM=input\n\n"
            "P: /devices/virtual/input/input%d/event%d\nN: input/event%d\n"
            "E: DEVNAME=/dev/input/event%d\nE: SUBSYSTEM=input\n" % (n, n, n, n, n))
        path = os.path.join(self.files.name, "event%d.ioctl" % n)
        with open(path, "w") as f:
            f.write(answers)
        devnode = "/dev/input/event%d" % n
        self.assertTrue(self.tb.load_ioctl(devnode, path))
        return self.tb.get_dev_fd(devnode)

    def unplug(self, n, fd):
        """Node n goes away as the kernel takes it: its device, its /dev entry,
        then the end of its stream for the reader."""
        self.tb.remove_device("/sys/devices/virtual/input/input%d/event%d" % (n, n))
        # Debian 12's testbed leaves the entry, a link to a pty whose number
        # the next pty on the machine gets: a rebuild would open that
        # stranger's terminal as this keyboard, and read another test's keys.
        node = os.path.join(self.tb.get_root_dir(), "dev", "input", "event%d" % n)
        if os.path.lexists(node):
            os.unlink(node)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, fd)  # the number stays taken: the testbed closes it later
        os.close(null)

    def env(self):
        # No desktop: a session bus that is not there, so no shortcut portal.
        return dict(os.environ, UMOCKDEV_DIR=self.tb.get_root_dir(), XDG_RUNTIME_DIR=self.files.name,
                    DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.files.name, "bus"))

    def start(self):
        self.proc = subprocess.Popen([HELPER, "fn-listen"], env=self.env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.proc.stdout],
                         daemon=True).start()
        self.expect("ready")

    def expect(self, *events):
        got = []
        for _ in events:
            try:
                got.append(json.loads(self.lines.get(timeout=10))["event"])
            except queue.Empty:
                got.append(None)
        self.assertEqual(got, list(events))

    def test_keyboard_events(self):
        kbd = self.node(3, KEYBOARD)
        self.node(4, MOUSE)  # not a keyboard: left alone
        self.start()
        os.write(kbd, key(KEY_FN, 1) + key(KEY_A, 1) + key(KEY_A, 0) + key(KEY_LEFTCTRL, 1))
        self.expect("down", "combo", "chord")
        os.write(kbd, key(KEY_LEFTCTRL, 0) + key(KEY_FN, 0))
        self.expect("up")

    def test_overflow_resyncs_from_the_kernels_key_state(self):
        kbd = self.node(3, KEYBOARD)  # the kernel holds no key down
        self.start()
        os.write(kbd, key(KEY_FN, 1))
        self.expect("down")
        # The release itself was lost in the overflow.
        os.write(kbd, record(EV_SYN, SYN_DROPPED, 0) + record(EV_SYN, SYN_REPORT, 0))
        self.expect("up")
        os.write(kbd, key(KEY_FN, 1))
        self.expect("down")

    def test_overflow_with_fn_still_held(self):
        kbd = self.node(3, ioctls([EV_SYN, EV_KEY], list(range(1, 128)) + [KEY_FN],
                                  held=[KEY_FN]))
        self.start()
        os.write(kbd, key(KEY_FN, 1) + record(EV_SYN, SYN_DROPPED, 0) +
                 record(EV_KEY, KEY_FN, 0) + record(EV_SYN, SYN_REPORT, 0) + key(KEY_A, 1))
        self.expect("down", "combo")  # still held, as the kernel says

    def test_unplugged_mid_press(self):
        kbd = self.node(3, KEYBOARD)
        other = self.node(5, KEYBOARD)
        self.start()
        os.write(kbd, key(KEY_FN, 1))
        self.expect("down")
        self.unplug(3, kbd)
        self.expect("up")
        os.write(other, key(KEY_FN, 1))
        self.expect("down")

    def test_no_keyboard_that_reports_fn(self):
        for name, nodes in [("a mouse", [MOUSE]), ("a keyboard without Fn", [PLAIN_KEYBOARD])]:
            with self.subTest(name):
                for n, answers in enumerate(nodes):
                    self.node(10 * len(name) + n, answers)
                r = subprocess.run([HELPER, "fn-listen"], env=self.env(), capture_output=True,
                                   timeout=30)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (3, b"", b"event tap unavailable\n"))
                r = subprocess.run([HELPER, "permissions"], env=self.env(), capture_output=True,
                                   timeout=30)
                self.assertEqual(r.stdout.splitlines()[0], b"input-monitoring=denied")

    def test_a_keyboard_with_fn_wins_over_the_desktops_shortcut(self):
        kbd = self.node(3, KEYBOARD)
        with services.ShortcutPortal() as portal:
            env = dict(portal.env, UMOCKDEV_DIR=self.tb.get_root_dir())
            self.proc = subprocess.Popen([HELPER, "fn-listen"], env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
            self.lines = queue.Queue()
            threading.Thread(target=lambda: [self.lines.put(l) for l in self.proc.stdout],
                             daemon=True).start()
            self.expect("ready")
            os.write(kbd, key(KEY_FN, 1))
            self.expect("down")
            portal.command("deactivate push-to-talk")  # ignored: no session of ours
            self.assertNotIn("CreateSession", [e["call"] for e in portal.seen])

    def test_the_other_keyboards_give_combos(self):
        fn = self.node(3, KEYBOARD)
        plain = self.node(4, PLAIN_KEYBOARD)
        self.start()
        os.write(fn, key(KEY_FN, 1))
        os.write(plain, key(KEY_A, 1))
        self.expect("down", "combo")
        r = subprocess.run([HELPER, "permissions"], env=self.env(), capture_output=True,
                           timeout=30)
        self.assertEqual(r.stdout.splitlines()[0], b"input-monitoring=granted")

    def test_the_last_keyboard_with_fn_unplugged_mid_press(self):
        fn = self.node(3, KEYBOARD)
        self.node(4, PLAIN_KEYBOARD)
        self.start()
        os.write(fn, key(KEY_FN, 1))
        self.expect("down")
        self.unplug(3, fn)
        self.expect("up")
        # The keyboard left cannot report Fn, and no desktop offers a shortcut.
        self.assertEqual(self.proc.wait(60), 3)
        self.assertEqual(self.proc.stderr.read().decode().splitlines(), [
            "fn helper resynced after a disabled tap",
            "fn helper run loop exited unexpectedly; recreating the event tap (1 of 5)",
            "event tap unavailable after the run loop exited"])



class KeyboardNodes(unittest.TestCase):
    """permissions grants input monitoring exactly where fn-listen finds a keyboard."""

    FN_ONLY = ioctls([EV_SYN, EV_KEY], [KEY_FN])  # a laptop's Fn on a device of its own
    TABLE = [
        ("full keyboard", [KEYBOARD], True),
        ("a lone Fn node", [FN_ONLY], True),
        ("a keyboard and a lone Fn node", [PLAIN_KEYBOARD, FN_ONLY], True),
        ("Fn but no Escape", [ioctls([EV_SYN, EV_KEY], list(range(2, 128)) + [KEY_FN])], True),
        ("a keyboard without Fn", [PLAIN_KEYBOARD], False),
        ("the first row of letters alone", [ioctls([EV_SYN, EV_KEY], range(KEY_ESC, KEY_S + 1))],
         False),
        ("Fn bits without the key event type", [ioctls([EV_SYN], [KEY_FN])], False),
        ("mouse", [MOUSE], False),
        ("power button", [ioctls([EV_SYN, EV_KEY], [KEY_POWER])], False),
    ]

    def test_both_agree(self):
        for name, nodes, keyboard in self.TABLE:
            with self.subTest(name), tempfile.TemporaryDirectory() as files:
                tb = UMockdev.Testbed.new()
                for n, answers in enumerate(nodes, 3):
                    tb.add_from_string(
                        "P: /devices/virtual/input/input%d\nE: SUBSYSTEM=input\n\n"
                        "P: /devices/virtual/input/input%d/event%d\nN: input/event%d\n"
                        "E: DEVNAME=/dev/input/event%d\nE: SUBSYSTEM=input\n" % ((n,) * 5))
                    path = os.path.join(files, "event%d.ioctl" % n)
                    with open(path, "w") as f:
                        f.write(answers)
                    self.assertTrue(tb.load_ioctl("/dev/input/event%d" % n, path))
                env = dict(os.environ, UMOCKDEV_DIR=tb.get_root_dir(), XDG_RUNTIME_DIR=files,
                           DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(files, "nobus"))
                r = subprocess.run([HELPER, "permissions"], env=env, capture_output=True,
                                   timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                granted = r.stdout.decode().splitlines()[0]
                self.assertEqual(granted, "input-monitoring=" +
                                 ("granted" if keyboard else "denied"))
                p = subprocess.Popen([HELPER, "fn-listen"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                try:
                    first = p.stdout.readline()
                finally:
                    p.kill()
                    _, err = p.communicate()
                if keyboard:
                    self.assertEqual(json.loads(first)["event"], "ready", err)
                else:
                    self.assertEqual((first, p.returncode, err),
                                     (b"", 3, b"event tap unavailable\n"))


if __name__ == "__main__":
    unittest.main()
