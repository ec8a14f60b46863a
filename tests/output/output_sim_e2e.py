"""lower-output and duck-others on the simulated platform."""
import os
import signal
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import run_sim  # noqa: E402


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def speakers(volume=0.8, **extra):
    device = {"id": 40, "runningOutput": False}
    if volume is not None:
        device["volume"] = volume
    device.update(extra)
    return {"core_audio": {"defaultOutputDevice": 40, "devices": [device]}}


def volumes(run):
    return [e["volume"] for e in run.journal if e["op"] == "set-volume"]


def exits(run):
    return [(e["atMs"], e["code"]) for e in run.journal if e["op"] == "exit"]


class LowerOutput(unittest.TestCase):
    def test_lowers_then_restores_on_each_termination_signal(self):
        for sig in ("SIGTERM", "SIGINT", "SIGHUP"):
            with self.subTest(sig):
                r = run_sim(["lower-output"], world=speakers(),
                            timeline=[{"atMs": 1000, "type": "signal", "signal": sig}])
                self.assertEqual(r.returncode, 0, r.stderr)
                target = f32(f32(0.8) * f32(0.35))
                self.assertEqual(r.lines(), [{"v": 1, "kind": "lower-output", "event": "ready",
                                              "from": f32(0.8), "to": target}])
                self.assertAlmostEqual(target, 0.28, places=6)
                self.assertEqual(volumes(r), [target, f32(0.8)])
                self.assertEqual(exits(r), [(1000, 0)])

    def test_levels(self):
        for level, volume, target in [("max", 0.5, 0.05), ("min", 0.5, 0.25), ("mid", 0.5, 0.1),
                                      ("default", 0.0, 0.0)]:
            with self.subTest(level):
                r = run_sim(["lower-output", "--level", level], world=speakers(volume),
                            timeline=[{"atMs": 100, "type": "signal", "signal": "SIGTERM"}])
                self.assertAlmostEqual(r.lines()[0]["to"], target, places=6)
                self.assertEqual(volumes(r)[-1], f32(volume))  # restored, 0.0 included

    def test_volume_moved_meanwhile_is_left_alone(self):
        for moved, restored in [(0.5, False), (0.29, True), (0.31, False)]:
            with self.subTest(moved=moved):
                r = run_sim(["lower-output"], world=speakers(),
                            timeline=[{"atMs": 500, "type": "audio-device", "id": 40,
                                       "volume": moved},
                                      {"atMs": 1000, "type": "signal", "signal": "SIGTERM"}])
                self.assertEqual(len(volumes(r)), 2 if restored else 1)
                self.assertEqual(exits(r), [(1000, 0)])

    def test_stop_while_the_lowering_settles_restores(self):
        r = run_sim(["lower-output"], world=speakers(volumeSettleMs=500),
                    timeline=[{"atMs": 100, "type": "signal", "signal": "SIGTERM"}])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(volumes(r), [f32(f32(0.8) * f32(0.35)), f32(0.8)])

    def test_orphaned_restores_then_exits_0(self):
        r = run_sim(["lower-output"], world=speakers(),
                    timeline=[{"atMs": 1000, "type": "parent-exit"}])
        self.assertEqual(volumes(r)[-1], f32(0.8))
        self.assertEqual(exits(r), [(2000, 0)])

    def test_cannot_act(self):
        cases = [
            ({"core_audio": {}}, "no-output-device"),
            (speakers(None), "no-volume-control"),
            (speakers(failReads=["vmvc"]), "no-volume-control"),
        ]
        for world, event in cases:
            with self.subTest(event):
                r = run_sim(["lower-output"], world=world)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.lines(), [{"v": 1, "kind": "lower-output", "event": event}])
                self.assertEqual(volumes(r), [])

    def test_usage(self):
        for args in (["--level"], ["--level", "loud"], ["--level", "MAX"],
                     ["--level", "max", "x"], ["max"]):
            with self.subTest(args=args):
                r = run_sim(["lower-output", *args], world=speakers())
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertEqual(
                    r.stderr, b"usage: vesko-helper lower-output [--level default|min|mid|max]\n")
                self.assertEqual(volumes(r), [])


class DuckOthers(unittest.TestCase):
    def test_levels_and_ready(self):
        for args, level in [([], 0), (["--level", "default"], 0), (["--level", "min"], 10),
                            (["--level", "mid"], 20), (["--level", "max"], 30)]:
            with self.subTest(args=args):
                r = run_sim(["duck-others", *args],
                            timeline=[{"atMs": 3000, "type": "parent-exit"}])
                self.assertEqual(r.lines(), [{"v": 1, "kind": "duck", "event": "ready"}])
                self.assertEqual([e["level"] for e in r.journal if e["op"] == "start"], [level])
                self.assertEqual(exits(r), [(4000, 0)])

    def test_failures(self):
        cases = [
            ({"unavailable": "no audio server"}, b"could not enable voice processing: "
                                                 b"no audio server\n"),
            ({"startError": "stream failed"}, b"could not start the audio engine: "
                                              b"stream failed\n"),
        ]
        for world, message in cases:
            r = run_sim(["duck-others"], world={"ducking": world})
            self.assertEqual((r.returncode, r.stderr, r.stdout), (3, message, b""))

    def test_stops_ducking_on_each_way_out(self):
        cases = [([{"atMs": 1000, "type": "signal", "signal": sig}], -getattr(signal, sig))
                 for sig in ("SIGTERM", "SIGINT", "SIGHUP")]
        cases += [([{"atMs": 1000, "type": "parent-exit"}], 0),
                  ([{"atMs": 500, "type": "ducking-ended"}], 3)]
        for timeline, code in cases:
            with self.subTest(timeline[0].get("signal", timeline[0]["type"])):
                r = run_sim(["duck-others"], timeline=timeline)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual([e["op"] for e in r.ops("ducking")], ["start", "stop"])

    def test_stop_while_starting_takes_the_ducking_away(self):
        for sig in ("SIGTERM", "SIGINT", "SIGHUP"):
            with self.subTest(sig):
                r = run_sim(["duck-others"], world={"ducking": {"startMs": 300}},
                            timeline=[{"atMs": 100, "type": "signal", "signal": sig}])
                self.assertEqual(r.returncode, -getattr(signal, sig), r.stderr)
                self.assertEqual([e["op"] for e in r.ops("ducking")], ["start", "stop"])

    def test_ducking_ending_by_itself(self):
        r = run_sim(["duck-others"], timeline=[{"atMs": 500, "type": "ducking-ended"}])
        self.assertEqual((r.returncode, r.stderr), (3, b"audio engine stopped\n"))

    def test_usage(self):
        for args in (["--level"], ["--level", "loud"], ["--level", "MAX"],
                     ["--level", "max", "x"], ["min"]):
            with self.subTest(args=args):
                r = run_sim(["duck-others", *args])
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertEqual(
                    r.stderr, b"usage: vesko-helper duck-others [--level default|min|mid|max]\n")
                self.assertFalse([e for e in r.journal if e["op"] == "start"])


if __name__ == "__main__":
    unittest.main()
