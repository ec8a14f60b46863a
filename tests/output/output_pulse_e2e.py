"""lower-output and duck-others against private audio servers."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import audio_fixtures as af  # noqa: E402
import services  # noqa: E402
from vesko_test import BUILD, HELPER, settle  # noqa: E402


@services.each_audio_server
class LowerOutput(unittest.TestCase):
    def setUp(self):
        self.pa = self.Server()
        self.addCleanup(self.pa.stop)
        self.set_volume(80)

    def volumes(self):
        out = self.pa.pactl("get-sink-volume", "speakers").stdout
        return [int(v) for v in re.findall(r"(\d+)%", out)]

    def set_volume(self, *levels):
        """Sets the volume and waits until the server shows it: PipeWire
        applies it to the sink a moment after it has answered."""
        self.pa.pactl("set-sink-volume", "speakers", *("%d%%" % v for v in levels))
        self.assert_volumes(list(levels) * (2 // len(levels)))

    def assert_volumes(self, want):
        """The volumes as the server shows them once what was set has been
        applied."""
        deadline = time.monotonic() + 5
        while self.volumes() != want and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.volumes(), want)

    def start(self, *args):
        p = subprocess.Popen([HELPER, "lower-output", *args], env=self.pa.env,
                             stdout=subprocess.PIPE)
        self.pa.procs.append(p)
        return p, json.loads(p.stdout.readline())

    def test_lowers_and_restores_on_sigterm(self):
        p, ready = self.start()
        self.assertEqual(ready["event"], "ready")
        self.assertAlmostEqual(ready["from"], 0.8, places=3)
        self.assertAlmostEqual(ready["to"], 0.28, places=3)
        self.assert_volumes([28, 28])
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)
        self.assert_volumes([80, 80])

    def test_keeps_the_channel_balance(self):
        self.set_volume(80, 40)
        p, ready = self.start("--level", "max")
        self.assertAlmostEqual(ready["to"], 0.08, places=3)
        self.assert_volumes([8, 4])
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(10), 0)
        self.assert_volumes([80, 40])

    def test_leaves_a_volume_moved_meanwhile(self):
        p, _ = self.start()
        self.set_volume(50)
        p.send_signal(signal.SIGHUP)
        self.assertEqual(p.wait(10), 0)
        time.sleep(0.3)  # a wrong write would have reached the sink by now
        self.assertEqual(self.volumes(), [50, 50])

    def test_restores_when_the_parent_dies(self):
        middle = subprocess.Popen(
            [sys.executable, "-c",
             "import subprocess,sys\n"
             "p=subprocess.Popen(sys.argv[1:],stdout=subprocess.PIPE)\n"
             "sys.stdout.write(p.stdout.readline().decode());sys.stdout.flush()\n",
             HELPER, "lower-output"], env=self.pa.env, stdout=subprocess.PIPE)
        self.assertIn(b'"ready"', middle.stdout.readline())
        middle.wait()
        self.assert_volumes([28, 28])
        deadline = time.monotonic() + 6
        while self.volumes() != [80, 80] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assert_volumes([80, 80])

    def test_restores_after_a_server_restart(self):
        self.pa.stop()
        self.pa = self.Server(device_restore=True)
        self.addCleanup(self.pa.stop)
        self.set_volume(80)
        time.sleep(0.3)  # saved by a server that restores volumes
        cases = ["stop after the restart"]
        if self.Server is services.PulseServer:
            # Only a server that restores the volume by itself can be back
            # before the stop has given up on it.
            cases.append("stop while the server is away")
        for case in cases:
            with self.subTest(case):
                p, _ = self.start()
                time.sleep(0.3)
                self.pa.kill()
                if case == "stop while the server is away":
                    p.send_signal(signal.SIGTERM)
                    time.sleep(0.5)
                self.pa.start()
                if self.volumes() != [28, 28]:
                    # What a server with a device-restore database does.
                    self.set_volume(28)
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(10), 0)
                self.assert_volumes([80, 80])

    def test_a_frozen_server_does_not_hold_a_stop(self):
        p, ready = self.start()
        self.assertEqual(ready["event"], "ready")
        for d in self.pa.daemons:
            os.kill(d.pid, signal.SIGSTOP)
        try:
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(30), 0)
        finally:
            for d in self.pa.daemons:
                os.kill(d.pid, signal.SIGCONT)

    def test_restores_when_the_ready_line_cannot_be_written(self):
        def closed_pipe():
            r, w = os.pipe()
            os.close(r)
            return {"stdout": w}, w

        def closed_descriptor():
            return {"preexec_fn": lambda: os.close(1)}, None

        for make in (closed_pipe, closed_descriptor):
            with self.subTest(make.__name__):
                kw, fd = make()
                p = subprocess.Popen([HELPER, "lower-output"], env=self.pa.env,
                                     stderr=subprocess.DEVNULL, **kw)
                if fd is not None:
                    os.close(fd)
                self.assertEqual(p.wait(10), 1)
                self.assert_volumes([80, 80])

    def test_no_output_device(self):
        if issubclass(self.Server, services.PipeWireServer):
            self.skipTest("PipeWire keeps a dummy sink when there is none")
        self.pa.pactl("unload-module", "module-null-sink")
        r = subprocess.run([HELPER, "lower-output"], env=self.pa.env, capture_output=True)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(json.loads(r.stdout), {"v": 1, "kind": "lower-output",
                                                "event": "no-output-device"})

    def test_no_server(self):
        env = dict(self.pa.env, PULSE_SERVER="unix:/nonexistent",
                   PIPEWIRE_REMOTE="vesko-no-such-pipewire")
        r = subprocess.run([HELPER, "lower-output"], env=env, capture_output=True, timeout=10)
        self.assertEqual(json.loads(r.stdout)["event"], "no-output-device")


class CardRoute(unittest.TestCase):
    """A sound card's sink on PipeWire's own protocol: its volume is on its
    device's route, which the node's own Props do not show (the fixture's
    card keeps those at full volume)."""

    def setUp(self):
        self.pa = services.PipeWireServer()
        self.addCleanup(self.pa.stop)
        self.card = self.pa.spawn([os.path.join(BUILD, "tests", "output", "fake-card"), "fakecard",
                                   "0.512"], stdout=subprocess.PIPE)
        self.addCleanup(self.card.stdout.close)
        self.assertEqual(self.card.stdout.readline(), b"ready\n")
        self.pa.pactl("set-default-sink", "fakecard")
        self.assertTrue(settle(lambda: "Default Sink: fakecard" in self.pa.pactl("info").stdout))

    def route(self):
        """The volumes the route was last given."""
        return [float(v) for v in self.card.stdout.readline().split()[1:]]

    def test_lowers_and_restores_the_route(self):
        p = subprocess.Popen([HELPER, "lower-output"], env=self.pa.env, stdout=subprocess.PIPE)
        self.pa.procs.append(p)
        ready = json.loads(p.stdout.readline())
        self.assertAlmostEqual(ready["from"], 0.8, places=3)  # the route's, not the node's 1.0
        self.assertAlmostEqual(ready["to"], 0.28, places=3)
        for v in self.route():
            self.assertAlmostEqual(v, 0.28 ** 3, places=5)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)
        for v in self.route():
            self.assertAlmostEqual(v, 0.512, places=5)
        self.assertEqual(self.node_volumes(), [1.0, 1.0])

    def node_volumes(self):
        dump = json.loads(subprocess.run(["pw-dump"], env=self.pa.native_env, capture_output=True,
                                         text=True).stdout)
        for o in dump:
            info = o.get("info") or {}
            if (info.get("props") or {}).get("node.name") == "fakecard":
                return info["params"]["Props"][0]["channelVolumes"]
        return None


@services.each_audio_server
class DuckOthers(unittest.TestCase):
    def stored_stream_volumes(self, pa):
        """What the session manager keeps of playback streams (PipeWire)."""
        try:
            with open(os.path.join(pa.dir, "state", "wireplumber", "restore-stream")) as f:
                return sorted(l for l in f.read().splitlines() if l.startswith("Output/"))
        except FileNotFoundError:
            return []

    def test_ducks_a_playing_stream_until_killed(self):
        if getattr(self.Server, "hide_native", False):
            self.skipTest("no ducking through pipewire-pulse (test_unavailable_on_pipewire)")
        with self.Server() as pa:
            meter = af.LevelMeter(pa, "speakers.monitor")
            player = pa.spawn(["paplay", "--device=speakers", "--latency-msec=50", af.tone_wav()])
            full = meter.settle(lambda level: level > 1000)
            time.sleep(1.5)  # the session manager has stored the new stream
            stored = self.stored_stream_volumes(pa)

            def duck(level):
                p = subprocess.Popen([HELPER, "duck-others", "--level", level], env=pa.env,
                                     stdout=subprocess.PIPE)
                pa.procs.append(p)
                self.assertEqual(json.loads(p.stdout.readline()),
                                 {"v": 1, "kind": "duck", "event": "ready"})
                return p, meter.settle(lambda level: level < full * 0.9) / full

            for run in range(2):  # the second run finds the module loaded
                p, ratio = duck("default")
                self.assertAlmostEqual(ratio, 0.1, delta=0.03)  # -20 dB
                p.send_signal(signal.SIGKILL)
                p.wait()
                self.assertGreater(meter.settle(lambda level: level > full * 0.9), full * 0.9)

            # min lowers least.
            expected = {"min": 10 ** (-10 / 20), "mid": 0.1, "max": 10 ** (-30 / 20)}
            for level, ratio in expected.items():
                p, measured = duck(level)
                self.assertAlmostEqual(measured, ratio, delta=0.03, msg=level)
                p.send_signal(signal.SIGTERM)
                p.wait()
                meter.settle(lambda level: level > full * 0.9)
            # A stream that comes while ducking is ducked too, and the stored
            # volumes never saw any of it.
            p, _ = duck("default")
            player.kill()
            player.wait()
            meter.settle(lambda level: level < full * 0.01)
            pa.spawn(["paplay", "--device=speakers", "--latency-msec=50", af.tone_wav()])
            self.assertAlmostEqual(meter.settle(lambda level: level > full * 0.05) / full, 0.1,
                                   delta=0.03)
            p.send_signal(signal.SIGKILL)
            p.wait()
            self.assertGreater(meter.settle(lambda level: level > full * 0.9), full * 0.9)
            time.sleep(1.5)
            self.assertEqual([l for l in self.stored_stream_volumes(pa) if l in stored], stored)
            self.assertFalse([l for l in self.stored_stream_volumes(pa)
                              if ":channelVolumes=" in l and "1.0;1.0;" not in l])
            # Nothing of the helper's is left running: the guardian that gave
            # the volumes back after each SIGKILL is gone too.
            deadline = time.monotonic() + 10
            while self.guardians(pa) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.guardians(pa), [])

    @staticmethod
    def guardians(pa):
        """Processes of any helper on this server's runtime folder."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
                with open("/proc/%s/exe" % pid, "rb"):
                    exe = os.readlink("/proc/%s/exe" % pid)
            except OSError:
                continue
            if exe == os.path.realpath(HELPER) and \
                    ("XDG_RUNTIME_DIR=" + pa.run_dir).encode() in env:
                found.append(int(pid))
        return found

    def test_a_frozen_server_does_not_hold_a_signal(self):
        if getattr(self.Server, "hide_native", False):
            self.skipTest("no ducking through pipewire-pulse")
        with self.Server() as pa:
            p = subprocess.Popen([HELPER, "duck-others"], env=pa.env, stdout=subprocess.PIPE)
            pa.procs.append(p)
            self.assertEqual(json.loads(p.stdout.readline())["event"], "ready")
            for d in pa.daemons:
                os.kill(d.pid, signal.SIGSTOP)
            try:
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(30), -signal.SIGTERM)
            finally:
                for d in pa.daemons:
                    os.kill(d.pid, signal.SIGCONT)

    def test_takes_the_module_away_when_it_ends(self):
        if issubclass(self.Server, services.PipeWireServer):
            self.skipTest("PulseAudio's module")
        with self.Server() as pa:
            def modules():
                return [l.split("\t")[1] for l in
                        pa.pactl("list", "short", "modules").stdout.splitlines()]

            def duck():
                p = subprocess.Popen([HELPER, "duck-others"], env=pa.env, stdout=subprocess.PIPE)
                pa.procs.append(p)
                self.assertEqual(json.loads(p.stdout.readline())["event"], "ready")
                self.assertIn("module-role-ducking", modules())
                return p

            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(signal.Signals(sig).name):
                    p = duck()
                    p.send_signal(sig)
                    self.assertEqual(p.wait(10), -sig)  # the end the signal gives
                    self.assertNotIn("module-role-ducking", modules())

            with self.subTest("parent gone"):
                middle = subprocess.Popen(
                    [sys.executable, "-c",
                     "import subprocess,sys\n"
                     "p=subprocess.Popen(sys.argv[1:],stdout=subprocess.PIPE)\n"
                     "sys.stdout.write(p.stdout.readline().decode());sys.stdout.flush()\n",
                     HELPER, "duck-others"], env=pa.env, stdout=subprocess.PIPE)
                self.assertIn(b'"ready"', middle.stdout.readline())
                middle.wait()
                deadline = time.monotonic() + 6
                while "module-role-ducking" in modules() and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertNotIn("module-role-ducking", modules())

            with self.subTest("host gone before the ready line"):
                r, w = os.pipe()
                os.close(r)
                p = subprocess.Popen([HELPER, "duck-others"], env=pa.env, stdout=w,
                                     stderr=subprocess.DEVNULL)
                os.close(w)
                self.assertEqual(p.wait(10), 1)
                self.assertNotIn("module-role-ducking", modules())

            with self.subTest("a second helper ducks on"):
                first, second = duck(), duck()
                first.send_signal(signal.SIGTERM)
                first.wait(10)
                self.assertIn("module-role-ducking", modules())
                second.send_signal(signal.SIGTERM)
                second.wait(10)
                self.assertNotIn("module-role-ducking", modules())

            with self.subTest("left by a killed helper"):
                p = duck()
                p.send_signal(signal.SIGKILL)
                p.wait()
                self.assertIn("module-role-ducking", modules())  # nothing can run then
                p = duck()
                self.assertEqual(modules().count("module-role-ducking"), 1)
                p.send_signal(signal.SIGTERM)
                p.wait(10)
                self.assertNotIn("module-role-ducking", modules())
                # The user's own load works again.
                pa.pactl("load-module", "module-role-ducking")

    def test_unavailable_on_pipewire(self):
        if not getattr(self.Server, "hide_native", False):
            self.skipTest("PipeWire reached through pipewire-pulse only")
        with self.Server() as pa:
            r = subprocess.run([HELPER, "duck-others"], env=pa.env, capture_output=True,
                               timeout=10)
            self.assertEqual(r.returncode, 3)
            self.assertEqual(r.stderr, b"could not enable voice processing: the audio server "
                             b"cannot load module-role-ducking (No such entity)\n")
            self.assertEqual(r.stdout, b"")

    def test_no_server(self):
        with self.Server() as pa:
            env = dict(pa.env, PULSE_SERVER="unix:/nonexistent",
                       PIPEWIRE_REMOTE="vesko-no-such-pipewire")
            r = subprocess.run([HELPER, "duck-others"], env=env, capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 3)
            self.assertEqual(r.stderr, b"could not enable voice processing: no audio server\n")
            self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
