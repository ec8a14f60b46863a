#!/usr/bin/env python3
"""One read request to vesko-keychain, end to end as a whole process, against
`secret-tool lookup` of the same item on the same private gnome-keyring.
Goal: the keychain's median at most 1.0 times secret-tool's.

    bench/keychain_bench.py [build/keychain/vesko-keychain] [--runs N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import services  # noqa: E402

SERVICE = "ai.kestrovane.vesko.e2ee"
GROUP = "QX7T2M9R4L.ai.kestrovane.vesko.shared"


def timed(args, stdin, env):
    stdin.seek(0)
    t = time.perf_counter()
    p = subprocess.run(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       env=env)
    dt = time.perf_counter() - t
    return dt, p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("keychain", nargs="?",
                    default=os.path.join(HERE, "..", "build", "keychain", "vesko-keychain"))
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--warmup", type=int, default=20)
    opts = ap.parse_args()

    with services.SessionBus() as bus, services.Keyring(bus) as keyring, \
            tempfile.TemporaryFile() as read_req, tempfile.TemporaryFile() as empty:
        env = keyring.env
        value = "k" * 44  # a base64 key's length
        p = subprocess.run([opts.keychain], input=json.dumps(
            {"op": "write", "account": "bench", "value": value}).encode(), capture_output=True,
            env=env)
        assert p.stdout == b'{"ok":true}\n', p.stdout
        read_req.write(json.dumps({"op": "read", "account": "bench"}).encode())
        commands = {
            "vesko-keychain read": ([opts.keychain], read_req,
                                    ('{"ok":true,"value":"%s"}\n' % value).encode()),
            "secret-tool lookup": (["secret-tool", "lookup", "service", SERVICE, "account",
                                    "bench", "accessGroup", GROUP], empty, value.encode()),
        }
        times = {name: [] for name in commands}
        for i in range(opts.warmup + opts.runs):
            # Interleaved, so drift in the machine's load hits both alike.
            for name, (args, stdin, expected) in commands.items():
                dt, p = timed(args, stdin, env)
                if p.stdout != expected:
                    sys.exit("%s answered %r" % (name, p.stdout))
                if i >= opts.warmup:
                    times[name].append(dt * 1000)
        medians = {}
        for name, ts in times.items():
            ts.sort()
            medians[name] = statistics.median(ts)
            print("%-22s median %6.2f ms   p10 %6.2f   p90 %6.2f   (%d runs)" % (
                name, medians[name], ts[len(ts) // 10], ts[len(ts) * 9 // 10], len(ts)))
        ratio = medians["vesko-keychain read"] / medians["secret-tool lookup"]
        print("ratio %.2f (goal at most 1.00): %s" % (ratio, "met" if ratio <= 1.0 else "MISSED"))


if __name__ == "__main__":
    main()
