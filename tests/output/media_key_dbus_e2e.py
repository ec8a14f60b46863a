"""media-key play-pause against test players on a private session bus."""
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import services  # noqa: E402
from vesko_test import HELPER  # noqa: E402

PLAYER = os.path.join(os.path.dirname(__file__), "fake_mpris_player.py")


class Player:
    def __init__(self, bus, name, status, hang=False):
        bus.players.append(self)
        self.proc = bus.spawn(["/usr/bin/python3", PLAYER, "--name", name, "--status", status] +
                              (["--hang"] if hang else []), stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.lines.get(timeout=20) == "ready"

    def _read(self):
        for l in self.proc.stdout:
            self.lines.put(l.decode().strip())

    def calls(self, wait=0.0):
        """The methods called so far, after waiting up to wait seconds for one."""
        out = []
        try:
            out.append(self.lines.get(timeout=wait) if wait else self.lines.get_nowait())
            while True:
                out.append(self.lines.get_nowait())
        except queue.Empty:
            return out


def press(env):
    start = time.monotonic()
    r = subprocess.run([HELPER, "media-key", "play-pause"], env=env, capture_output=True,
                       timeout=30)
    return r, time.monotonic() - start


class MediaKey(unittest.TestCase):
    def setUp(self):
        self.bus = services.SessionBus(activation=False)
        self.bus.players = []

    def tearDown(self):
        self.bus.stop()
        for p in self.bus.players:
            p.proc.stdout.close()

    def assertQuietSuccess(self, r):
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_the_playing_player_gets_it(self):
        paused = Player(self.bus, "paused", "Paused")
        playing = Player(self.bus, "playing", "Playing")
        later = Player(self.bus, "later", "Stopped")
        r, _ = press(self.bus.env)
        self.assertQuietSuccess(r)
        self.assertEqual(playing.calls(wait=5), ["PlayPause"])
        self.assertEqual((paused.calls(), later.calls()), ([], []))

    def test_else_the_most_recent_paused_one(self):
        older = Player(self.bus, "older", "Paused")
        newer = Player(self.bus, "newer", "Paused")
        stopped = Player(self.bus, "stopped", "Stopped")
        r, _ = press(self.bus.env)
        self.assertQuietSuccess(r)
        self.assertEqual(newer.calls(wait=5), ["PlayPause"])
        self.assertEqual((older.calls(), stopped.calls()), ([], []))

    def test_a_hanging_player_holds_nothing_up(self):
        Player(self.bus, "stuck", "Playing", hang=True)
        ok = Player(self.bus, "ok", "Paused")
        r, took = press(self.bus.env)
        self.assertQuietSuccess(r)
        self.assertEqual(ok.calls(wait=5), ["PlayPause"])
        self.assertLess(took, 10)  # bounded by the call timeout, not by the player

    def test_no_player(self):
        r, _ = press(self.bus.env)
        self.assertQuietSuccess(r)

    def test_no_session_bus(self):
        env = dict(self.bus.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" +
                   os.path.join(self.bus.dir, "nobody"))
        r, _ = press(env)
        self.assertQuietSuccess(r)


if __name__ == "__main__":
    unittest.main()
