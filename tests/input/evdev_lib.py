"""Keyboards for the evdev tap without hardware: FIFOs named like event
nodes, fed with struct input_event records."""
import errno
import json
import os
import queue
import struct
import subprocess
import tempfile
import threading
import time

EV_SYN, EV_KEY = 0, 1
SYN_REPORT, SYN_DROPPED = 0, 3
KEY_A, KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_RIGHTCTRL, KEY_FN = 30, 29, 42, 97, 464
BTN_LEFT, BTN_TOUCH = 0x110, 0x14a


def record(type_, code, value):
    t = time.time()
    return struct.pack("llHHi", int(t), int((t % 1) * 1e6), type_, code, value)


def key(code, value):
    return record(EV_KEY, code, value) + record(EV_SYN, SYN_REPORT, 0)


class Keyboard:
    """One FIFO event node; the writer end opens once the tap reads it."""

    def __init__(self, folder, name):
        self.path = os.path.join(folder, name)
        if not os.path.exists(self.path):
            os.mkfifo(self.path)
        self.fd = None

    def connect(self, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
                os.set_blocking(self.fd, True)
                return self
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)

    def write(self, data):
        os.write(self.fd, data)

    def press(self, code):
        self.write(key(code, 1))

    def release(self, code):
        self.write(key(code, 0))

    def unplug(self):
        os.unlink(self.path)
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class Probe:
    """evdev-probe on a folder. Its output is drained by threads, so a test
    may write more than a pipe holds before it reads."""

    def __init__(self, binary, folder):
        self.proc = subprocess.Popen([binary, folder], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out, self.err = queue.Queue(), queue.Queue()
        self.readers = [threading.Thread(target=self._drain, args=(f, q), daemon=True)
                        for f, q in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.readers:
            t.start()

    @staticmethod
    def _drain(f, q):
        for raw in f:
            q.put(raw)
        q.put(None)

    def line(self, timeout=10):
        """The next event name; None at the end or after timeout."""
        try:
            raw = self.out.get(timeout=timeout)
        except queue.Empty:
            return None
        return json.loads(raw)["event"] if raw else None

    def stderr_line(self, timeout=10):
        try:
            raw = self.err.get(timeout=timeout)
        except queue.Empty:
            return None
        return raw.decode().rstrip("\n") if raw else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for t in self.readers:
            t.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


def folder():
    return tempfile.TemporaryDirectory(prefix="vesko-evdev-")
