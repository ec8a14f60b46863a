"""audio-activity and meeting-probe against private audio servers."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import audio_fixtures as af  # noqa: E402
import services  # noqa: E402
from vesko_test import HELPER, LaunchScope  # noqa: E402


def by_pid(*labelled):
    """Labels in pid order: a busy machine's pids wrap, so a later process may have the smaller one."""
    return [label for _, label in sorted(labelled)]


@services.each_audio_server
class Activity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pa = cls.Server()

    @classmethod
    def tearDownClass(cls):
        cls.pa.stop()

    def tearDown(self):
        self.pa.end_clients()
        self.pa.pactl("set-default-sink", "speakers")

    def helper(self, *args):
        r = subprocess.run([HELPER, *args], env=self.pa.env, capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def play(self, device="speakers", app_id=None):
        env = dict(self.pa.env)
        if app_id:
            env["PULSE_PROP"] = "application.id=" + app_id
        return self.pa.spawn(["paplay", "--device=" + device, "--latency-msec=50",
                              af.tone_wav()], env=env)

    def record(self, device="micsink.monitor", app_id=None):
        env = dict(self.pa.env)
        if app_id:
            env["PULSE_PROP"] = "application.id=" + app_id
        return self.pa.spawn(["parec", "--device=" + device, "--latency-msec=50"], env=env)

    def wait_for(self, predicate, what):
        for _ in range(100):
            s = self.helper("audio-activity")
            if predicate(s):
                return s
        self.fail("never saw %s: %r" % (what, s))

    def test_the_audio_library_is_loaded_only_when_used(self):
        r = subprocess.run(["ldd", HELPER], capture_output=True, text=True, check=True)
        self.assertNotIn("libpulse", r.stdout)

    def test_idle_server(self):
        s = self.helper("audio-activity")
        self.assertEqual(s, {"v": 1, "kind": "audio-activity", "outputActive": False,
                             "inputActive": False, "outputProcesses": [], "inputProcesses": []})

    def test_snapshot_of_a_player_and_a_recorder(self):
        player = self.play()
        recorder = self.record(app_id="org.example.Recorder")
        named = self.play(app_id="org.example.Meeting")
        s = self.wait_for(lambda s: len(s["outputProcesses"]) == 2 and s["inputProcesses"],
                          "both streams")
        self.assertEqual(s["outputActive"], True)
        self.assertEqual(s["inputActive"], True)
        # Ordered by pid; a process without a desktop id is named by its pid.
        self.assertEqual(s["outputProcesses"],
                         by_pid((player.pid, "pid:%d" % player.pid), (named.pid, "org.example.Meeting")))
        self.assertEqual(s["inputProcesses"], ["org.example.Recorder"])
        self.assertNotIn("cameraActive", s)  # no camera on this machine
        probe = self.helper("meeting-probe")
        self.assertEqual(probe["verdict"], "unknown")
        self.assertEqual(probe["inputProcesses"], ["org.example.Recorder"])
        named.kill()
        recorder.kill()
        # The server may drop the two streams in either order.
        s = self.wait_for(lambda s: not s["inputProcesses"] and len(s["outputProcesses"]) == 1,
                          "the recorder and the named player gone")
        self.assertEqual(s["outputProcesses"], ["pid:%d" % player.pid])
        self.assertEqual(s["inputActive"], False)

    def test_meeting_application_by_stream_id(self):
        self.record(app_id="us.zoom.Zoom")
        self.wait_for(lambda s: s["inputProcesses"], "the recorder")
        probe = self.helper("meeting-probe")
        self.assertEqual((probe["verdict"], probe["applications"]), ("zoom", []))

    def test_native_clients(self):
        if not issubclass(self.Server, services.PipeWireServer):
            self.skipTest("PipeWire's own clients need PipeWire")
        plain = self.pa.spawn(["pw-play", af.tone_wav()])
        named = self.pa.spawn(["pw-play", "-P", '{ application.id = "org.example.Native" }',
                               af.tone_wav()])
        self.pa.spawn(["pw-record", "-P", '{ application.id = "us.zoom.Zoom" }',
                       os.path.join(self.pa.dir, "native.wav")])
        s = self.wait_for(lambda s: len(s["outputProcesses"]) == 2 and s["inputProcesses"],
                          "the native streams")
        # Their pids come from their client objects.
        self.assertEqual(s["outputProcesses"],
                         by_pid((plain.pid, "pid:%d" % plain.pid), (named.pid, "org.example.Native")))
        self.assertEqual(s["inputProcesses"], ["us.zoom.Zoom"])
        probe = self.helper("meeting-probe")
        self.assertEqual(probe["verdict"], "zoom")
        named.kill()
        s = self.wait_for(lambda s: len(s["outputProcesses"]) == 1, "one player gone")
        self.assertEqual(s["outputProcesses"], ["pid:%d" % plain.pid])

    def sandboxed(self, app_id=None):
        """A player in a pid namespace of its own, and its pid on the host.
        Its binary has a name of its own: sandboxes of other tests on this
        machine claim pid 1 too, and would be alike."""
        player = os.path.join(self.pa.dir, "paplay-%d" % os.getpid())
        if not os.path.exists(player):
            shutil.copy(shutil.which("pacat"), player)
        args = [player, "--device=speakers", "--latency-msec=50", af.tone_wav()]
        if app_id:
            args.insert(1, "--property=application.id=" + app_id)
        outer = self.pa.spawn(["unshare", "--pid", "--fork", "--kill-child"] + args)
        for _ in range(200):
            try:
                with open("/proc/%d/task/%d/children" % (outer.pid, outer.pid)) as f:
                    inner = f.read().split()
                if inner:
                    return int(inner[0])
            except OSError:
                pass
            if outer.poll() is not None:
                self.skipTest("no pid namespaces here")
            time.sleep(0.02)
        self.fail("the sandboxed player did not start")

    def test_sandboxed_clients(self):
        # Each claims pid 1. One alone is found on the host by its pid
        # namespace and binary.
        first = self.sandboxed()
        s = self.wait_for(lambda s: s["outputProcesses"], "the sandboxed player")
        self.assertEqual(s["outputProcesses"], ["pid:%d" % first])
        # Two alike cannot be told apart: neither is named, rather than one
        # standing for both or pid 1 for either.
        self.sandboxed()
        s = self.wait_for(lambda s: not s["outputProcesses"], "two players alike")
        self.assertEqual(s["outputActive"], True)
        # Named ones keep their names, one process each.
        self.sandboxed("org.example.SandboxA")
        self.sandboxed("org.example.SandboxB")
        s = self.wait_for(lambda s: len(s["outputProcesses"]) == 2, "the named players")
        self.assertEqual(sorted(s["outputProcesses"]),
                         ["org.example.SandboxA", "org.example.SandboxB"])

    def test_a_claim_of_pid_1_that_names_no_binary_is_no_pid(self):
        # What a sandbox's first process claims; the host's init is not it.
        env = dict(self.pa.env,
                   PULSE_PROP="application.process.id=1 application.process.binary=''")
        self.pa.spawn(["paplay", "--device=speakers", "--latency-msec=50", af.tone_wav()],
                      env=env)
        s = self.wait_for(lambda s: s["outputActive"], "the player")
        self.assertEqual(s["outputProcesses"], [])

    def test_flatpak_instance_tells_sandboxes_apart(self):
        flat = self.sandboxed("org.example.Flat")
        self.sandboxed("org.example.Other")  # alike: also pid 1, the same binary
        self.wait_for(lambda s: len(s["outputProcesses"]) == 2, "both players")

        def targets():
            return self.helper("call-audio-targets", "--system-app", "org.example.Flat")

        self.assertEqual((targets()["scope"], targets()["processes"]), ("global", []))
        # The instance data Flatpak keeps for a running app names the
        # sandbox's first process.
        made, path = [], "/run/user/%d" % os.getuid()
        for part in (None, ".flatpak", "vesko-test-%d" % os.getpid()):
            path = os.path.join(path, part) if part else path
            if not os.path.isdir(path):
                os.mkdir(path, 0o700)
                made.append(path)
        try:
            with open(os.path.join(path, "info"), "w") as f:
                f.write("[Application]\nname=org.example.Flat\n\n[Instance]\ninstance-id=1\n")
            with open(os.path.join(path, "bwrapinfo.json"), "w") as f:
                json.dump({"child-pid": flat}, f)
            self.assertEqual(targets()["processes"],
                             [{"pid": flat, "bundleIdentifier": "org.example.Flat"}])
        finally:
            for name in ("info", "bwrapinfo.json"):
                try:
                    os.unlink(os.path.join(path, name))
                except FileNotFoundError:
                    pass
            for d in reversed(made):
                os.rmdir(d)

    def test_desktop_id_from_the_launch_scope(self):
        cases = [
            ("app-gnome-us.zoom.Zoom-%d.scope" % os.getpid(), "us.zoom.Zoom"),
            # A snap application; without snapd's entry for it, the id that
            # snapd would give that entry.
            ("snap.zoom-client.zoom-client-%s.scope" % uuid.uuid4(), "zoom-client_zoom-client"),
        ]
        for unit, label in cases:
            with self.subTest(unit):
                scope = LaunchScope(unit)
                player = self.play()
                try:
                    scope.take(player.pid)
                    s = self.wait_for(lambda s: s["outputProcesses"], "the player")
                    self.assertEqual(s["outputProcesses"], [label])
                    probe = self.helper("meeting-probe")
                    self.assertEqual(probe["verdict"], "zoom")
                    # No desktop entry for it here: not a regular application.
                    self.assertEqual(probe["applications"], [])
                finally:
                    player.kill()
                    player.wait()
                    scope.remove()

    def test_listener_survives_a_server_restart(self):
        p = subprocess.Popen([HELPER, "audio-activity", "--listen"], env=self.pa.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.pa.procs.append(p)
        lines = af.Lines(p.stdout)
        self.assertEqual(json.loads(lines.next())["event"], "ready")
        self.pa.kill()
        time.sleep(1.5)  # a few attempts find no server
        self.pa.start()
        # A fresh snapshot once the server is back. PipeWire's own protocol
        # is back before its session manager has chosen the defaults, and
        # tells of that too.
        for _ in range(10):
            line = lines.next(timeout=15)
            self.assertIsNotNone(line, "no line after the restart")
            s = json.loads(line)
            if "outputActive" in s:
                break
        self.assertEqual((s["outputActive"], s["outputProcesses"]), (False, []))
        while lines.next(timeout=0.6):
            pass
        # And it goes on listening, on the new server's devices.
        player = self.play()
        for _ in range(5):
            line = lines.next()
            self.assertIsNotNone(line, "no line for a stream after the restart")
            s = json.loads(line)
            if s.get("outputProcesses"):
                break
        self.assertEqual((s["outputActive"], s["outputProcesses"]), (True, ["pid:%d" % player.pid]))
        self.assertIsNone(p.poll())

    def test_listener_started_while_the_server_is_away(self):
        self.pa.kill()
        try:
            p = subprocess.Popen([HELPER, "audio-activity", "--listen"], env=self.pa.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.pa.procs.append(p)
            lines = af.Lines(p.stdout)
            self.assertEqual(json.loads(lines.next())["event"], "ready")
        finally:
            self.pa.start()
        line = lines.next(timeout=15)
        self.assertIsNotNone(line, "no line once the server is there")
        self.assertEqual(json.loads(line)["outputProcesses"], [])
        while lines.next(timeout=0.6):
            pass
        player = self.play()
        for _ in range(5):
            line = lines.next()
            self.assertIsNotNone(line, "no line for a stream")
            s = json.loads(line)
            if s.get("outputProcesses"):
                break
        self.assertEqual((s["outputActive"], s["outputProcesses"]), (True, ["pid:%d" % player.pid]))

    def test_listener(self):
        p = subprocess.Popen([HELPER, "audio-activity", "--listen"], env=self.pa.env,
                             stdout=subprocess.PIPE, text=True)
        self.pa.procs.append(p)
        lines = af.Lines(p.stdout)

        def one_line(what):
            line = lines.next()
            self.assertIsNotNone(line, what)
            self.assertTrue(lines.quiet_for(0.6), "more than one line for " + what)
            return json.loads(line)

        self.assertEqual(json.loads(lines.next()), {"v": 1, "kind": "audio-activity",
                                                    "event": "ready"})
        self.assertTrue(lines.quiet_for(0.6))
        player = self.play()
        s = one_line("a stream starting")
        self.assertEqual((s["outputActive"], s["outputProcesses"]), (True, ["pid:%d" % player.pid]))
        player.kill()
        player.wait()
        self.assertEqual(one_line("the stream ending")["outputActive"], False)
        self.pa.pactl("set-default-sink", "micsink")
        self.assertEqual(one_line("the default sink switch")["outputActive"], False)
        old = self.play("speakers")
        self.assertTrue(lines.quiet_for(1.0), "the old sink is no longer watched")
        self.play("micsink")
        self.assertEqual(one_line("the new sink running")["outputActive"], True)
        self.record()
        self.assertEqual(one_line("the default source running")["inputActive"], True)
        old.kill()
        p.kill()
        p.wait()


if __name__ == "__main__":
    unittest.main()
