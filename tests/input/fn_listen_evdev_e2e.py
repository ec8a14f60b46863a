"""fn-listen's evdev tap against keyboards fed through FIFOs (the machine has
no uinput): presses, combos, chords, an unplug mid-press, SYN_DROPPED,
hot-plugging, the rebuild after losing every keyboard, and floods."""
import glob
import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from evdev_lib import (BTN_LEFT, BTN_TOUCH, EV_KEY, EV_SYN, KEY_A, KEY_FN,  # noqa: E402
                       KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_RIGHTCTRL, SYN_DROPPED, SYN_REPORT,
                       Keyboard, Probe, folder, key, record)
from vesko_test import HELPER  # noqa: E402

PROBE = os.environ["EVDEV_PROBE"]


class EvdevTap(unittest.TestCase):
    def setUp(self):
        self.dir = folder()
        self.keyboards = [Keyboard(self.dir.name, "event0"), Keyboard(self.dir.name, "event1")]
        self.probe = Probe(PROBE, self.dir.name)
        self.assertEqual(self.probe.line(), "ready")
        for k in self.keyboards:
            k.connect()
        self.kbd = self.keyboards[0]

    def tearDown(self):
        self.probe.stop()
        for k in self.keyboards:
            if k.fd is not None:
                os.close(k.fd)
        self.dir.cleanup()

    def expect(self, *events):
        self.assertEqual([self.probe.line() for _ in events], list(events))

    def test_press_combo_chord(self):
        k = self.kbd
        k.press(KEY_FN)
        self.expect("down")
        k.press(KEY_LEFTSHIFT)  # other modifiers pass through silently
        k.release(KEY_LEFTSHIFT)
        k.press(KEY_A)
        k.write(key(KEY_A, 2))  # auto-repeat
        k.release(KEY_A)
        self.expect("combo", "combo")
        k.press(KEY_LEFTCTRL)
        self.expect("chord")
        k.release(KEY_LEFTCTRL)
        k.release(KEY_FN)
        self.expect("up")
        k.press(KEY_A)
        k.release(KEY_A)
        k.press(KEY_RIGHTCTRL)
        k.press(KEY_FN)
        self.expect("chord", "down")
        k.write(key(KEY_FN, 2))  # the kernel repeats a held Fn: no recovery
        k.release(KEY_FN)
        k.release(KEY_RIGHTCTRL)
        self.expect("up")
        # Fn on the other keyboard is the same Fn: held on both, it is up only
        # when both have let go.
        other = self.keyboards[1]
        other.press(KEY_FN)
        self.expect("down")
        k.press(KEY_FN)
        # Two nodes are read in no set order: a combo on the first shows its
        # press was read before the other lets go.
        k.press(KEY_A)
        k.release(KEY_A)
        self.expect("combo")
        other.release(KEY_FN)
        other.press(KEY_A)
        self.expect("combo")
        k.release(KEY_FN)
        self.expect("up")
        self.assertEqual(self.probe.proc.poll(), None)

    def test_a_click_while_fn_is_held_is_no_combo(self):
        # A keyboard with a touchpad reports its buttons on its own node.
        k = self.kbd
        k.press(KEY_FN)
        for button in (BTN_LEFT, BTN_TOUCH):
            k.press(button)
            k.release(button)
        k.press(KEY_A)
        k.release(KEY_FN)
        self.expect("down", "combo", "up")

    def test_repeated_press_recovers(self):
        self.kbd.press(KEY_FN)
        self.kbd.press(KEY_FN)
        self.expect("down", "up", "down")
        self.assertEqual(self.probe.stderr_line(), "fn helper recovered a dropped release")

    def test_syn_dropped_resyncs(self):
        k = self.kbd
        k.press(KEY_FN)
        self.expect("down")
        # The release is lost in the overflow; the resync finds Fn up.
        k.write(record(EV_SYN, SYN_DROPPED, 0) + record(EV_KEY, KEY_FN, 0) +
                record(EV_SYN, SYN_REPORT, 0))
        self.expect("up")
        self.assertEqual(self.probe.stderr_line(), "fn helper resynced after a disabled tap")
        k.press(KEY_FN)
        self.expect("down")

    def test_unplugged_mid_press(self):
        self.kbd.press(KEY_FN)
        self.expect("down")
        self.kbd.unplug()
        self.expect("up")
        self.assertEqual(self.probe.stderr_line(), "fn helper resynced after a disabled tap")
        self.keyboards[1].press(KEY_FN)
        self.expect("down")

    def test_hot_plugged_keyboard_joins(self):
        late = Keyboard(self.dir.name, "event7").connect()
        self.keyboards.append(late)
        late.press(KEY_FN)
        self.expect("down")
        # Files that are not event nodes are left alone.
        os.mkfifo(os.path.join(self.dir.name, "mouse0"))
        late.release(KEY_FN)
        self.expect("up")

    def test_losing_every_keyboard_rebuilds_the_tap(self):
        self.keyboards[1].unplug()
        self.kbd.unplug()
        lines = []
        while True:
            l = self.probe.stderr_line()
            lines.append(l)
            if l is None or l.startswith("fn helper run loop exited"):
                break
        self.assertEqual(lines[-1],
                         "fn helper run loop exited unexpectedly; recreating the event tap (1 of 5)")
        again = Keyboard(self.dir.name, "event3")
        self.keyboards.append(again)
        rearmed = self.probe.stderr_line()
        self.assertRegex(rearmed, r"^fn helper event tap rearmed gapMs=\d+ attempts=[1-5] "
                                  r"recreations=1$")
        again.connect().press(KEY_FN)
        self.expect("down")

    def test_garbage_and_floods(self):
        rng = random.Random(7)
        junk = []
        for _ in range(50000):
            t, c = rng.randrange(0, 32), rng.randrange(0, 65536)
            if t == EV_SYN or (t == EV_KEY and c in (KEY_FN, KEY_LEFTCTRL, KEY_RIGHTCTRL)):
                continue
            junk.append(record(t, c, rng.randrange(-5, 5)))
        blob = b"".join(junk)
        for _ in range(4):
            self.kbd.write(blob)
        # A record split across two writes is put back together.
        rec = key(KEY_FN, 1)
        self.kbd.write(rec[:10])
        self.kbd.write(rec[10:])
        self.expect("down")
        # Half a million letter events while Fn is held: each one is a combo.
        burst = key(KEY_A, 2) * 2000
        for _ in range(5):
            self.kbd.write(burst)
        self.kbd.release(KEY_FN)
        combos = 0
        while True:
            e = self.probe.line()
            if e != "combo":
                break
            combos += 1
        self.assertEqual((combos, e), (10000, "up"))


class NoKeyboards(unittest.TestCase):
    def test_empty_folder(self):
        with folder() as d:
            r = subprocess.run([PROBE, d], capture_output=True, timeout=10)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (3, b"", b"event tap unavailable\n"))

    def test_losing_every_keyboard_for_good_exits_3(self):
        with folder() as d:
            k = Keyboard(d, "event0")
            p = Probe(PROBE, d)
            try:
                self.assertEqual(p.line(), "ready")
                k.connect().unplug()
                p.proc.wait(15)
                rest = []
                while (l := p.stderr_line()) is not None:
                    rest.append(l)
                self.assertEqual(p.proc.returncode, 3)
                self.assertEqual(rest[-2:], [
                    "fn helper run loop exited unexpectedly; recreating the event tap (1 of 5)",
                    "event tap unavailable after the run loop exited"])
            finally:
                p.stop()

    @unittest.skipIf(any(os.access(p, os.R_OK) for p in glob.glob("/dev/input/event*")),
                     "this machine has readable input devices")
    def test_helper_without_input_devices(self):
        r = subprocess.run([HELPER, "fn-listen"], capture_output=True, timeout=10)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (3, b"", b"event tap unavailable\n"))


if __name__ == "__main__":
    unittest.main()
