"""keyboard-watch on the simulated keyboards: the counts, their changes and
the watcher's end."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import run_sim  # noqa: E402

BUILT_IN = {"id": "internal", "builtIn": True, "vendorID": 1452}


def watch(devices, timeline=(), end=5000, **world):
    w = {"sim": {"endAtMs": end}, "keyboards": dict(devices=list(devices), **world)}
    return run_sim(["keyboard-watch"], world=w, timeline=list(timeline))


def counts(line):
    return (line["event"], line["builtIn"], line["external"], line["thirdParty"])


class Counting(unittest.TestCase):
    def test_ready_counts(self):
        cases = [
            ([BUILT_IN], (1, 0, 0)),
            ([], (0, 0, 0)),
            ([{"vendorID": 1452}, {"vendorID": 76}], (0, 2, 0)),
            ([{"vendorID": 0x046D}], (0, 1, 1)),
            ([{}], (0, 1, 0)),                                    # no properties at all
            ([{"builtIn": "yes", "vendorID": "0x046d"}], (0, 1, 0)),  # not numbers
            ([{"builtIn": False, "vendorID": 0}, {"builtIn": 0, "vendorID": -4}], (0, 2, 0)),
            ([{"builtIn": 1, "vendorID": 0x046D}], (1, 0, 0)),    # built in is never third party
        ]
        for devices, want in cases:
            with self.subTest(devices=devices):
                r = watch(devices)
                self.assertEqual(r.returncode, 124, r.stderr)  # ran until the scenario's end
                lines = r.lines()
                self.assertEqual([counts(l) for l in lines], [("ready",) + want])
                self.assertEqual(set(lines[0]), {"v", "kind", "event", "builtIn", "external",
                                                 "thirdParty"})
                self.assertEqual((lines[0]["v"], lines[0]["kind"]), (1, "keyboard"))

    def test_plugging(self):
        r = watch([BUILT_IN], timeline=[
            {"atMs": 1500, "type": "keyboard-plug", "id": "apple", "vendorID": 1452},
            {"atMs": 2500, "type": "keyboard-plug", "id": "logi", "vendorID": 0x046D},
            {"atMs": 3000, "type": "keyboard-unplug", "id": "apple"},
            # unplugged and plugged again within one pass: no line
            {"atMs": 3500, "type": "keyboard-unplug", "id": "logi"},
            {"atMs": 3500, "type": "keyboard-plug", "id": "logi", "vendorID": 0x046D},
        ])
        self.assertEqual([counts(l) for l in r.lines()],
                         [("ready", 1, 0, 0), ("changed", 1, 1, 0), ("changed", 1, 2, 1),
                          ("changed", 1, 1, 1)])
        # Each change is counted at once, not at the next one-second slice.
        passes = [e["atMs"] for e in r.journal if e["op"] == "count"]
        for at in (1500, 2500, 3000, 3500):
            self.assertIn(at, passes)

    def test_idle_watcher_counts_about_once_a_second(self):
        r = watch([BUILT_IN], end=3500)
        passes = [e["atMs"] for e in r.journal if e["op"] == "count"]
        self.assertEqual(passes, [0, 1000, 2000, 3000])
        self.assertEqual(len(r.lines()), 1)

    def test_orphaned_watcher_exits_0(self):
        r = watch([BUILT_IN], timeline=[{"atMs": 2500, "type": "parent-exit"}], end=60000)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.journal[-1], {"atMs": 4000, "facility": "process", "op": "exit",
                                         "code": 0})

    def test_unavailable(self):
        r = watch([], unavailable=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, b"", b"keyboard inventory unavailable\n"))

    def test_extra_argument(self):
        r = run_sim(["keyboard-watch", "--x"])
        self.assertEqual((r.returncode, r.stderr), (2, b"usage: vesko-helper keyboard-watch\n"))


if __name__ == "__main__":
    unittest.main()
