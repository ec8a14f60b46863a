"""Shared pieces of the end-to-end tests: where the programs are, and running
them with a scenario on the simulated platform."""
import json
import os
import subprocess
import tempfile
import time
import unittest

HELPER = os.environ.get("VESKO_HELPER", "build/helper/vesko-helper")
HELPER_SIM = os.environ.get("VESKO_HELPER_SIM", "build/helper/vesko-helper-sim")
BUILD = os.environ.get("VESKO_BUILD", "build")
SOURCE = os.environ.get("VESKO_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))


def run(args, binary=None, input=None, env=None, timeout=30):
    return subprocess.run([binary or HELPER] + list(args), input=input, capture_output=True,
                          timeout=timeout, env=env)


def sanitizer_build():
    """Whether the programs under test carry a sanitizer, which makes them several times slower."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            cache = f.read()
    except OSError:
        return False
    return "VESKO_SANITIZE:BOOL=ON" in cache or "VESKO_TSAN:BOOL=ON" in cache


def answer(env, *args, program=None, timeout=30):
    """The one JSON line of a sub-command that must succeed."""
    r = run([str(a) for a in args], binary=program, env=env, timeout=timeout)
    assert r.returncode == 0, (args, r.returncode, r.stderr)
    return json.loads(r.stdout)


def settle(predicate, timeout=30.0):
    """Whether the predicate comes true within the timeout, asked every 50 ms."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class LaunchScope:
    """A launch unit in the cgroup tree, named as a desktop names one (such
    as "app-gnome-firefox-1234.scope"), which makes the processes moved into
    it that application's. Skips the test where none can be made."""

    def __init__(self, unit):
        root = "/sys/fs/cgroup/unified"
        if not os.path.isdir(root):
            root = "/sys/fs/cgroup"
        self.path = os.path.join(root, unit)
        try:
            os.mkdir(self.path)
        except OSError as e:
            raise unittest.SkipTest("cannot make a cgroup here: %s" % e)

    def take(self, pid):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def remove(self):
        # A process leaves the unit a moment after it has been reaped.
        for _ in range(200):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.05)


class SimRun:
    """One run of a simulated binary: its output, exit status and journal."""

    def __init__(self, proc, journal):
        self.proc = proc
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.returncode = proc.returncode
        self.journal = journal

    def lines(self):
        return [json.loads(l) for l in self.stdout.decode().splitlines()]

    def ops(self, facility=None):
        return [e for e in self.journal if facility is None or e["facility"] == facility]


def run_sim(args, world=None, timeline=None, binary=None, input=None, timeout=60, pass_fds=()):
    with tempfile.TemporaryDirectory() as d:
        scenario = os.path.join(d, "scenario.json")
        journal = os.path.join(d, "journal.jsonl")
        with open(scenario, "w") as f:
            json.dump({"world": world or {}, "timeline": timeline or []}, f)
        env = dict(os.environ, VESKO_SIM_SCENARIO=scenario, VESKO_SIM_JOURNAL=journal)
        proc = subprocess.run([binary or HELPER_SIM] + list(args), input=input,
                              capture_output=True, timeout=timeout, env=env,
                              pass_fds=pass_fds)
        entries = []
        if os.path.exists(journal):
            with open(journal) as f:
                entries = [json.loads(l) for l in f if l.strip()]
        return SimRun(proc, entries)


main = unittest.main
