"""keyboard-watch on libudev against devices mocked by umockdev: counting
once per physical device, the bus and vendor rules, plug and unplug.

Runs under umockdev-wrapper, so this process and the helper it starts see the
same mocked /sys and uevents."""
import json
import os
import select
import subprocess
import sys
import unittest

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import HELPER  # noqa: E402

LETTERS = "fffffffffffffffe"  # KEY_ESC up to KEY_D and beyond
KEYBOARD = ["ID_INPUT", "1", "ID_INPUT_KEY", "1", "ID_INPUT_KEYBOARD", "1"]


class Watcher:
    def __init__(self, testbed):
        env = dict(os.environ, UMOCKDEV_DIR=testbed.get_root_dir())
        self.proc = subprocess.Popen([HELPER, "keyboard-watch"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)

    def line(self, timeout=10):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return None
        l = json.loads(self.proc.stdout.readline())
        return (l["event"], l["builtIn"], l["external"], l["thirdParty"])

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class UdevKeyboards(unittest.TestCase):
    def setUp(self):
        self.tb = UMockdev.Testbed.new()
        self.watcher = None
        self.next_input = 40

    def tearDown(self):
        if self.watcher:
            self.watcher.stop()

    def input_device(self, name, parent, bus, vendor, props=KEYBOARD, key=LETTERS):
        dev = self.tb.add_device("input", name, parent,
                                 ["name", name, "id/bustype", bus, "id/vendor", vendor,
                                  "capabilities/ev", "120013", "capabilities/key", key], props)
        self.tb.add_device("input", "event" + name[5:], dev, [], ["DEVNAME", "input/event" +
                                                                 name[5:]] + props)
        return dev

    def usb_keyboard(self, name, vendor, interfaces=1):
        usb = self.tb.add_device("usb", name, None, ["idVendor", vendor], ["DEVTYPE", "usb_device"])
        inputs = []
        for _ in range(interfaces):
            self.next_input += 1
            inputs.append(self.input_device("input%d" % self.next_input, usb, "0003", vendor))
        return usb, inputs

    def laptop(self):
        platform = self.tb.add_device("platform", "i8042", None, [], [])
        serio = self.tb.add_device("serio", "serio0", platform, [], [])
        self.input_device("input3", serio, "0011", "0001")
        # The lid switch and power button report keys but are no keyboards.
        self.input_device("input5", platform, "0019", "0000",
                          props=["ID_INPUT", "1", "ID_INPUT_KEY", "1"], key="10000000000000 0")

    def test_counts_once_per_physical_device(self):
        self.laptop()
        self.usb_keyboard("logi", "046d", interfaces=2)  # keys and media keys
        mouse = self.tb.add_device("usb", "mouse", None, ["idVendor", "1234"],
                                   ["DEVTYPE", "usb_device"])
        self.input_device("input9", mouse, "0003", "1234",
                          props=["ID_INPUT", "1", "ID_INPUT_MOUSE", "1"], key="1f0000 0 0 0 0")
        self.watcher = Watcher(self.tb)
        self.assertEqual(self.watcher.line(), ("ready", 1, 1, 1))

    def test_the_bus_decides_built_in(self):
        # (bus, vendor): the keyboard controller, the platform, I2C and SPI
        # are inside the computer; USB and Bluetooth are not.
        for n, (subsystem, bus, vendor) in enumerate([
                ("serio", "0011", "0001"), ("platform", "0019", "0000"),
                ("i2c", "0018", "06cb"), ("spi", "001c", "05ac"),
                ("usb", "0003", "05ac"), ("bluetooth", "0005", "046d")]):
            parent = self.tb.add_device(subsystem, "%s%d" % (subsystem, n), None, [], [])
            self.input_device("input%d" % (60 + n), parent, bus, vendor)
        self.watcher = Watcher(self.tb)
        self.assertEqual(self.watcher.line(), ("ready", 4, 2, 1))

    def test_without_a_udev_database_the_keys_decide(self):
        platform = self.tb.add_device("platform", "i8042", None, [], [])
        self.input_device("input3", platform, "0011", "0001", props=[])
        self.input_device("input4", platform, "0019", "0000", props=[], key="10000000000000 0")
        self.watcher = Watcher(self.tb)
        self.assertEqual(self.watcher.line(), ("ready", 1, 0, 0))

    def test_plug_and_unplug(self):
        self.laptop()
        self.watcher = Watcher(self.tb)
        self.assertEqual(self.watcher.line(), ("ready", 1, 0, 0))
        usb, inputs = self.usb_keyboard("apple", "05ac")
        self.tb.uevent(inputs[0], "add")
        self.assertEqual(self.watcher.line(), ("changed", 1, 1, 0))
        _, others = self.usb_keyboard("other", "04d9")
        self.tb.uevent(others[0], "add")
        self.assertEqual(self.watcher.line(), ("changed", 1, 2, 1))
        for dev in inputs:
            # The uevent first, while umockdev still knows the device; the
            # next one-second pass sees the removal if this one did not.
            self.tb.uevent(dev, "remove")
            self.tb.remove_device(dev)
        self.assertEqual(self.watcher.line(), ("changed", 1, 1, 1))

    def test_an_event_for_a_device_without_properties(self):
        self.watcher = Watcher(self.tb)
        self.assertEqual(self.watcher.line(), ("ready", 0, 0, 0))
        bare = self.tb.add_device("input", "input20", None, [], [])
        self.tb.uevent(bare, "add")
        self.assertIsNone(self.watcher.line(timeout=1.5))  # counted again, unchanged
        _, inputs = self.usb_keyboard("k", "1a2c")
        self.tb.uevent(inputs[0], "add")
        self.assertEqual(self.watcher.line(), ("changed", 0, 1, 1))


if __name__ == "__main__":
    unittest.main()
