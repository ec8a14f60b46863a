"""Event-to-line latency of the Fn listener's evdev tap as a whole process,
against cat passing the same records from a FIFO to a pipe."""
import os
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import time

build, rounds = sys.argv[1], int(sys.argv[2])
probe = os.path.join(build, "tests", "input", "evdev-probe")


def key(code, value):
    t = time.time()
    return (struct.pack("llHHi", int(t), int((t % 1) * 1e6), 1, code, value) +
            struct.pack("llHHi", int(t), int((t % 1) * 1e6), 0, 0, 0))


def measure(args, fifo, first_line):
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    out = proc.stdout.fileno()
    if first_line:
        os.read(out, 4096)  # "ready"
    w = os.open(fifo, os.O_WRONLY)
    samples = []
    for i in range(rounds + 50):
        record = key(464, 1 - i % 2)  # Fn down, up, down...
        start = time.perf_counter_ns()
        os.write(w, record)
        got = 0
        while True:
            select.select([out], [], [])
            got += len(os.read(out, 4096))
            if got:
                break
        if i >= 50:  # warm-up
            samples.append((time.perf_counter_ns() - start) / 1e6)
    os.close(w)
    proc.kill()
    proc.wait()
    return samples


def summary(samples):
    samples = sorted(samples)
    return statistics.median(samples), samples[int(len(samples) * 0.99)]


with tempfile.TemporaryDirectory() as d:
    node = os.path.join(d, "event0")

    def run(args, first_line):
        if os.path.exists(node):
            os.unlink(node)
        os.mkfifo(node)
        return measure(args, node, first_line)

    # Alternating passes, so that drift on a busy machine hits both alike.
    helper_samples, cat_samples = [], []
    for _ in range(3):
        helper_samples += run([probe, d], True)
        cat_samples += run(["cat", node], False)
    helper, cat = summary(helper_samples), summary(cat_samples)
print(f"cat relay median {cat[0]:.3f} ms (p99 {cat[1]:.3f}); fn-listen event to line median "
      f"{helper[0]:.3f} ms (p99 {helper[1]:.3f}), ratio {helper[0] / cat[0]:.2f}; "
      f"goal: median under 1 ms")
