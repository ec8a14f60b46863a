"""The D-Bus layer's own tests (dbus_layer_test) against a private session
bus, a second one that takes the socket but never answers (stopped) and a
third that the test ends."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import services  # noqa: E402

TEST = os.environ.get("VESKO_DBUS_LAYER_TEST", "build/tests/dbus/dbus_layer_test")


class Layer(unittest.TestCase):
    def test_layer_against_live_and_frozen_buses(self):
        with services.SessionBus(activation=False) as bus, \
                services.SessionBus(activation=False) as frozen, \
                services.SessionBus(activation=False) as doomed:
            frozen.freeze()
            env = dict(bus.env, VESKO_TEST_BUS=bus.address, VESKO_TEST_FROZEN_BUS=frozen.address,
                       VESKO_TEST_DOOMED_BUS=doomed.address,
                       VESKO_TEST_DOOMED_BUS_PID=str(doomed.bus_pid))
            r = subprocess.run([TEST], env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout[-6000:] + r.stderr[-3000:])
            self.assertNotIn("SKIPPED", r.stdout)


if __name__ == "__main__":
    unittest.main()
