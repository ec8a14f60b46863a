"""The orphan watchdog and the signal conventions, on a real process tree and
on the simulated platform's virtual clock."""
import json
import os
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from vesko_test import run_sim  # noqa: E402

PROBE = os.environ["PROBE"]
PROBE_SIM = os.environ["PROBE_SIM"]


class RealProcess(unittest.TestCase):
    def test_parent_going_away_runs_the_hook_then_exits_0(self):
        r, w = os.pipe()
        # An intermediate parent starts the probe, waits for its ready line and exits.
        middle = subprocess.Popen(
            [sys.executable, "-c",
             "import subprocess,sys,os\n"
             "p=subprocess.Popen([sys.argv[1]],stdout=int(sys.argv[2]))\n"
             "sys.stdout.write(str(p.pid)+'\\n');sys.stdout.flush()\n",
             PROBE, str(w)], pass_fds=(w,), stdout=subprocess.PIPE)
        os.close(w)
        child = int(middle.stdout.readline())
        middle.wait()
        middle.stdout.close()
        # EOF when the probe has exited. How soon after its parent went is a
        # rule of the virtual clock (below); here only that it goes at all.
        out = b""
        deadline = time.monotonic() + 60
        with os.fdopen(r, "rb", buffering=0) as f:
            while time.monotonic() < deadline:
                if select.select([f], [], [], 1)[0]:
                    chunk = f.read(4096)
                    if not chunk:
                        break
                    out += chunk
            else:
                os.kill(child, signal.SIGKILL)
                self.fail("the orphaned probe did not exit: %r" % out)
        lines = [json.loads(l) for l in out.splitlines()]
        events = [l.get("event") for l in lines if "event" in l]
        self.assertEqual(events, ["ready", "orphaned"])
        self.assertEqual(lines[0]["pid"], child)

    def test_sigterm_keeps_its_default_action(self):
        p = subprocess.Popen([PROBE], stdout=subprocess.PIPE)
        self.assertIn(b"ready", p.stdout.readline())
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), -signal.SIGTERM)
        p.stdout.close()

    def test_handled_sigterm_is_an_orderly_stop(self):
        p = subprocess.Popen([PROBE, "--handle-term"], stdout=subprocess.PIPE)
        self.assertIn(b"ready", p.stdout.readline())
        p.send_signal(signal.SIGTERM)
        rest = p.stdout.read()
        p.stdout.close()
        self.assertEqual(p.wait(10), 0)
        self.assertIn(b'"event":"stopped"', rest)

    def test_a_stopped_process_misses_timer_firings_without_a_burst(self):
        # A repeating timer that missed firings while the process was stopped
        # (SIGSTOP, a suspended machine) fires once, then keeps its period.
        p = subprocess.Popen([PROBE, "--handle-term"], stdout=subprocess.PIPE)
        self.assertIn(b"ready", p.stdout.readline())
        self.assertIn(b"tickMs", p.stdout.readline())
        os.kill(p.pid, signal.SIGSTOP)
        time.sleep(3.5)
        os.kill(p.pid, signal.SIGCONT)
        time.sleep(2.2)
        p.send_signal(signal.SIGTERM)
        rest = p.stdout.read()
        p.stdout.close()
        self.assertEqual(p.wait(10), 0)
        ticks = [json.loads(l)["tickMs"] for l in rest.splitlines() if b"tickMs" in l]
        self.assertGreaterEqual(len(ticks), 2)
        # However late the machine, at most one late firing joins one on time.
        for a, b in zip(ticks, ticks[2:]):
            self.assertGreaterEqual(b - a, 1000, ticks)


class Simulated(unittest.TestCase):
    def test_watchdog_runs_on_the_virtual_clock(self):
        r = run_sim([], binary=PROBE_SIM, timeline=[{"atMs": 4500, "type": "parent-exit"}])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.lines()
        self.assertEqual(lines[0]["event"], "ready")
        self.assertEqual(lines[-1]["event"], "orphaned")
        ticks = [l["tickMs"] for l in lines if "tickMs" in l]
        # The watchdog's poll at 6 s was queued before the 6 s tick.
        self.assertEqual(ticks, [1000, 2000, 3000, 4000, 5000])
        self.assertEqual(r.journal[-1], {"atMs": 6000, "facility": "process", "op": "exit",
                                         "code": 0})

    def test_a_new_parent_other_than_init_counts_as_gone(self):
        r = run_sim([], binary=PROBE_SIM, world={"process": {"parentPid": 777}},
                    timeline=[{"atMs": 100, "type": "parent-exit", "newParentPid": 1234}])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.journal[-1]["atMs"], 2000)

    def test_sigterm_default_and_handled(self):
        r = run_sim([], binary=PROBE_SIM, timeline=[{"atMs": 1500, "type": "signal",
                                                     "signal": "SIGTERM"}])
        self.assertEqual(r.returncode, -signal.SIGTERM)
        r = run_sim(["--handle-term"], binary=PROBE_SIM,
                    timeline=[{"atMs": 1500, "type": "signal", "signal": "SIGTERM"}])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.lines()[-1]["event"], "stopped")

    def test_a_scenario_that_never_ends_stops_at_its_time_limit(self):
        r = run_sim([], binary=PROBE_SIM, world={"sim": {"endAtMs": 3500}})
        self.assertEqual(r.returncode, 124)
        self.assertEqual(r.journal[-2]["op"], "end")


if __name__ == "__main__":
    unittest.main()
