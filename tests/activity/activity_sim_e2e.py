"""audio-activity and meeting-probe on the simulated platform: labels, absent
keys, the listener's events and the verdict tables."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import run_sim  # noqa: E402

SPEAKERS, MIC = 40, 41


def audio(processes, **extra):
    world = {"defaultOutputDevice": SPEAKERS, "defaultInputDevice": MIC,
             "devices": [{"id": SPEAKERS, "runningOutput": True, "volume": 0.5},
                         {"id": MIC, "runningInput": False}],
             "processes": processes}
    world.update(extra)
    return world


def proc(id, pid, bundle=None, out=False, inp=False, **extra):
    p = {"id": id, "pid": pid, "bundleID": bundle, "runningOutput": out, "runningInput": inp}
    p.update(extra)
    return p


class Snapshot(unittest.TestCase):
    def snapshot(self, world, timeline=None, args=()):
        r = run_sim(["audio-activity", *args], world=world, timeline=timeline)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.lines()

    def test_labels(self):
        world = {
            "core_audio": audio([
                proc(10, 500, "us.zoom.xos", out=True, inp=True),
                proc(11, 812, "", inp=True, out=True),       # nameless: pid form
                proc(12, 813, None, inp=True, out=True),     # the history service
                proc(13, 501, "us.zoom.xos", out=True),       # second process, same app
                proc(14, 0, "", out=True, inp=True),         # no name, no pid: left out
                proc(15, 900, "com.spotify.client"),          # not running
                proc(16, 901, "org.example.Fail", out=True, failReads=["piro"]),
                proc(17, 902, "org.example.NoName", inp=True, failReads=["pbid"]),
            ]),
            "applications": {"processes": [{"pid": 813, "path": "/usr/libexec/historicalaudiod"},
                                           {"pid": 812, "path": "/usr/bin/other"}]},
        }
        [s] = self.snapshot(world)
        self.assertEqual(s, {"v": 1, "kind": "audio-activity", "outputActive": True,
                             "inputActive": False,
                             "outputProcesses": ["us.zoom.xos", "pid:812", "pid:813"],
                             "inputProcesses": ["us.zoom.xos", "pid:812",
                                                "system:historicalaudiod", "pid:902"]})

    def test_absent_keys(self):
        cases = [
            ("no devices, no list", {"processList": False}, {}),
            ("default device 0, nobody running",
             {"defaultOutputDevice": 0, "defaultInputDevice": 0, "processes": [proc(9, 5)]},
             {"outputProcesses": [], "inputProcesses": []}),
            ("unreadable defaults, empty list", {"failReads": ["dOut", "dIn "],
                                                 "processes": []}, {}),
            ("device without the running property", {
                "defaultOutputDevice": 40, "defaultInputDevice": 41,
                "devices": [{"id": 40}, {"id": 41, "runningInput": True,
                                         "failReads": ["gone"]}],
                "processList": False}, {}),
            ("list unreadable", {"defaultOutputDevice": 40,
                                 "devices": [{"id": 40, "runningOutput": False}],
                                 "failReads": ["prs#"]}, {"outputActive": False}),
        ]
        for name, world, keys in cases:
            with self.subTest(name):
                [s] = self.snapshot({"core_audio": world})
                self.assertEqual(s, {"v": 1, "kind": "audio-activity", **keys})

    def test_camera_key(self):
        for camera, expected in [({"present": True, "inUse": True}, True),
                                 ({"present": True}, False)]:
            [s] = self.snapshot({"core_audio": {"processList": False}, "camera": camera})
            self.assertIs(s["cameraActive"], expected)

    def test_usage(self):
        for args in (["--listen", "x"], ["-l"], ["--listen", "--listen"], [""]):
            with self.subTest(args=args):
                r = run_sim(["audio-activity", *args])
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr, b"usage: vesko-helper audio-activity [--listen]\n")
                self.assertEqual(r.stdout, b"")


class Listener(unittest.TestCase):
    def run_listener(self, timeline, world=None):
        world = world or {"core_audio": audio([]), "camera": {"present": True}}
        timeline = timeline + [{"atMs": 59000, "type": "parent-exit"}]
        r = run_sim(["audio-activity", "--listen"], world=world, timeline=timeline)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_ready_first_then_one_snapshot_per_notification(self):
        r = self.run_listener([
            {"atMs": 1000, "type": "audio-device", "id": SPEAKERS, "runningOutput": False},
            {"atMs": 2000, "type": "audio-device", "id": MIC, "runningInput": True},
            {"atMs": 3000, "type": "camera-in-use", "inUse": True},
            # A notification without a change still writes a (repeated) line.
            {"atMs": 4000, "type": "audio-notify", "object": MIC, "selector": "gone",
             "scope": "input"},
        ])
        lines = r.lines()
        self.assertEqual(lines[0], {"v": 1, "kind": "audio-activity", "event": "ready"})
        snaps = lines[1:]
        self.assertEqual(len(snaps), 4)
        self.assertTrue(all("event" not in s for s in snaps))
        self.assertEqual([s["outputActive"] for s in snaps], [False] * 4)
        self.assertEqual([s["inputActive"] for s in snaps], [False, True, True, True])
        self.assertEqual([s["cameraActive"] for s in snaps], [False, False, True, True])
        self.assertEqual(snaps[2], snaps[3])
        exits = [e for e in r.journal if e["op"] == "exit"]
        self.assertEqual(exits, [{"atMs": 60000, "facility": "process", "op": "exit",
                                  "code": 0}])

    def test_default_switch_moves_the_running_listener(self):
        world = {"core_audio": audio([]) | {
            "devices": [{"id": SPEAKERS, "runningOutput": False},
                        {"id": 42, "runningOutput": False}, {"id": MIC, "runningInput": False}]}}
        r = self.run_listener([
            {"atMs": 1000, "type": "audio-default-device", "direction": "output", "device": 42},
            {"atMs": 2000, "type": "audio-device", "id": SPEAKERS, "runningOutput": True},
            {"atMs": 3000, "type": "audio-device", "id": 42, "runningOutput": True},
            # A default that cannot be read keeps the listener where it was.
            {"atMs": 4000, "type": "audio-default-device", "direction": "output", "device": 0},
            {"atMs": 5000, "type": "audio-device", "id": 42, "runningOutput": False},
        ], world)
        snaps = r.lines()[1:]
        self.assertEqual(len(snaps), 4)
        self.assertEqual(snaps[0]["outputActive"], False)
        self.assertEqual(snaps[1]["outputActive"], True)   # device 42 started
        self.assertNotIn("outputActive", snaps[2])          # no default device
        self.assertNotIn("outputActive", snaps[3])
        ops = [(e["op"], e["object"]) for e in r.journal
               if e["facility"] == "core_audio" and e.get("selector") == "gone"
               and e.get("scope") == "output"]
        # Arming removes and adds even for the same device; the failed read keeps 42.
        self.assertEqual(ops, [("add-listener", SPEAKERS), ("remove-listener", SPEAKERS),
                               ("add-listener", 42)])

    def test_nothing_but_ready_without_notifications(self):
        r = self.run_listener([])
        self.assertEqual(len(r.lines()), 1)

    def test_no_camera_no_observation(self):
        r = self.run_listener([], {"core_audio": audio([])})
        self.assertFalse([e for e in r.journal if e["facility"] == "camera"])


def probe_world(processes, running=(), windows=None, trusted=True, app_procs=()):
    return {"core_audio": audio(processes),
            "applications": {"running": list(running), "processes": list(app_procs)},
            "accessibility": {"trusted": trusted, "windows": windows or {}}}


def app(identifier, pid, policy="regular", terminated=False):
    return {"identifier": identifier, "pid": pid, "policy": policy, "terminated": terminated}


class MeetingProbe(unittest.TestCase):
    def probe(self, world):
        r = run_sim(["meeting-probe"], world=world)
        self.assertEqual(r.returncode, 0, r.stderr)
        [line] = r.lines()
        return line

    def test_desktop_verdicts(self):
        cases = [
            ("us.zoom.xos", "zoom"), ("US.ZOOM.XOS", "unknown"), ("us.zoomxos", "unknown"),
            ("com.microsoft.teams2", "teams"), ("com.microsoft.teams", "teams"),
            ("com.tinyspeck.slackmacgap", "slack"), ("com.tinyspeck.slackmacgap.helper", "slack"),
            ("com.tinyspeck.slackmacgapx", "unknown"),
            ("COM.APPLE.FACETIME", "facetime"), ("com.hnc.Discord", "discord"),
            ("com.webex.meetingmanager", "webex"), ("Cisco-Systems.Spark", "webex"),
            # The Linux identifiers of the same applications.
            ("us.zoom.Zoom", "zoom"), ("Zoom", "zoom"), ("com.slack.Slack", "slack"),
            ("slack", "slack"), ("com.discordapp.Discord", "discord"), ("discord", "discord"),
            ("teams-for-linux", "teams"),
            # Snap packages' desktop ids.
            ("zoom-client_zoom-client", "zoom"), ("slack_slack", "slack"),
            ("discord_discord", "discord"), ("teams-for-linux_teams-for-linux", "teams"),
        ]
        for label, verdict in cases:
            with self.subTest(label):
                line = self.probe(probe_world([proc(10, 500, label, inp=True)]))
                self.assertEqual(line["verdict"], verdict)

    def test_output_only_is_none_and_nameless_recorder_is_unknown(self):
        line = self.probe(probe_world([proc(10, 500, "com.spotify.client", out=True)],
                                      running=[app("com.spotify.client", 500)]))
        self.assertEqual(line["verdict"], "none")
        self.assertEqual(line["applications"], [{"bundleIdentifier": "com.spotify.client",
                                                 "processIdentifier": 500,
                                                 "audioBundleIdentifier": "com.spotify.client"}])
        line = self.probe(probe_world([proc(10, 812, "", inp=True)]))
        self.assertEqual((line["verdict"], line["applications"], line["inputProcesses"]),
                         ("unknown", [], ["pid:812"]))

    def test_no_process_lists(self):
        line = self.probe({"core_audio": {"processList": False}})
        self.assertEqual(line, {"v": 1, "kind": "meeting-probe", "applications": [],
                                "inputProcesses": [], "outputProcesses": [],
                                "browserWindowTitles": {}, "verdict": "none"})

    def test_application_records(self):
        world = probe_world(
            [proc(10, 600, "com.tinyspeck.slackmacgap.helper", inp=True),
             proc(11, 700, "com.example.agent", out=True)],
            running=[app("com.tinyspeck.slackmacgap", 601), app("com.tinyspeck.slackmacgap", 602),
                     app("com.tinyspeck.slackmacgap", 603, terminated=True),
                     app("com.example.agent", 700, policy="accessory")])
        line = self.probe(world)
        self.assertEqual(line["verdict"], "slack")
        self.assertEqual(line["applications"], [
            {"bundleIdentifier": "com.tinyspeck.slackmacgap", "processIdentifier": pid,
             "audioBundleIdentifier": "com.tinyspeck.slackmacgap.helper"} for pid in (601, 602)])

    def test_browser_titles(self):
        cases = [
            (["Weekly sync - Google Meet"], "meet-browser"),
            (["a meeting about budgets"], "meet-browser"),
            (["https://meet.google.com/abc"], "meet-browser"),
            (["Chat | Microsoft Teams"], "teams-browser"),
            (["teams.live.com/x"], "teams-browser"),
            (["Microsoft Teams and Slack"], "teams-browser"),
            (["Huddle with Ana"], "slack-browser"),
            (["app.slack.com"], "slack-browser"),
            (["SLACK"], "slack-browser"),
            (["News", "Weather"], "browser"),
            (["", "x" * 513], "unknown"),  # skipped titles leave no entry
        ]
        for titles, verdict in cases:
            with self.subTest(titles=titles):
                world = probe_world([proc(10, 300, "com.google.Chrome", inp=True)],
                                    running=[app("com.google.Chrome", 300)],
                                    windows={"300": titles})
                line = self.probe(world)
                self.assertEqual(line["verdict"], verdict)
                kept = [t for t in titles if t and len(t.encode()) <= 512]
                self.assertEqual(line["browserWindowTitles"],
                                 {"com.google.Chrome": kept} if kept else {})

    def test_title_limits_and_non_strings(self):
        titles = [None, 7, "é" * 256] + ["w%d" % i for i in range(30)]
        world = probe_world([proc(10, 300, "firefox", out=True)], running=[app("firefox", 300)],
                            windows={"300": titles})
        line = self.probe(world)
        # 20 windows read: two non-strings, one 512-byte title, 17 plain ones.
        self.assertEqual(line["browserWindowTitles"]["firefox"],
                         ["é" * 256] + ["w%d" % i for i in range(17)])
        self.assertEqual(line["verdict"], "browser")

    def test_desktop_pass_wins_over_browser_windows(self):
        world = probe_world([proc(10, 300, "com.google.Chrome", inp=True),
                             proc(11, 400, "us.zoom.xos", out=True)],
                            running=[app("com.google.Chrome", 300)],
                            windows={"300": ["Standup - Google Meet"]})
        line = self.probe(world)
        self.assertEqual(line["verdict"], "zoom")
        self.assertEqual(line["browserWindowTitles"], {"com.google.Chrome":
                                                       ["Standup - Google Meet"]})

    def test_web_app_and_untrusted(self):
        label = "com.google.Chrome.app.abcdef"
        world = probe_world([proc(10, 310, label, inp=True)], running=[app(label, 310)],
                            windows={"310": ["Slack - Huddle"]})
        self.assertEqual(self.probe(world)["verdict"], "slack-browser")
        world["accessibility"]["trusted"] = False
        line = self.probe(world)
        self.assertEqual((line["verdict"], line["browserWindowTitles"]), ("unknown", {}))

    def test_titles_come_from_every_process_of_the_browser(self):
        world = probe_world([proc(10, 300, "org.mozilla.firefox", out=True)],
                            running=[app("org.mozilla.firefox", 300),
                                     app("org.mozilla.firefox", 301, policy="prohibited")],
                            windows={"300": ["Inbox"], "301": ["Team Standup | Microsoft Teams"]})
        line = self.probe(world)
        self.assertEqual(line["browserWindowTitles"]["org.mozilla.firefox"],
                         ["Inbox", "Team Standup | Microsoft Teams"])
        self.assertEqual(line["verdict"], "teams-browser")
        self.assertEqual(len(line["applications"]), 1)

    def test_one_reading_of_the_running_applications_serves_every_label(self):
        procs = [proc(10, 300, "org.mozilla.firefox", out=True),
                 proc(11, 500, "us.zoom.xos", inp=True),
                 proc(12, 600, "com.tinyspeck.slackmacgap.helper", out=True),
                 proc(13, 812, "", inp=True), proc(14, 813, None, inp=True)]
        running = [app("org.mozilla.firefox", 300), app("us.zoom.xos", 500),
                   app("com.tinyspeck.slackmacgap", 601)]
        cases = [
            ("labels of running applications", running, True, 1),
            # pid: and history-service labels name no application; nothing
            # regular to find and no title to read needs no reading at all.
            ("no regular application", [app("us.zoom.xos", 500, policy="accessory")], False, 0),
            ("a browser's titles", [app("org.mozilla.firefox", 300, policy="prohibited")], True,
             1),
        ]
        for name, apps, trusted, readings in cases:
            with self.subTest(name):
                world = probe_world(procs, running=apps, trusted=trusted,
                                    windows={"300": ["Inbox"]},
                                    app_procs=[{"pid": 813,
                                                "path": "/usr/libexec/historicalaudiod"}])
                r = run_sim(["meeting-probe"], world=world)
                self.assertEqual(r.returncode, 0, r.stderr)
                ops = [e["op"] for e in r.journal if e["facility"] == "applications"]
                self.assertEqual(ops, ["list-running"] * readings)
        [line] = r.lines()
        self.assertEqual(line["browserWindowTitles"], {"org.mozilla.firefox": ["Inbox"]})

    def test_usage(self):
        r = run_sim(["meeting-probe", "x"])
        self.assertEqual((r.returncode, r.stderr), (2, b"usage: vesko-helper meeting-probe\n"))


if __name__ == "__main__":
    unittest.main()
