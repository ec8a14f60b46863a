"""A private X desktop for the window tests: Xvfb, evilwm, a session bus
with a fake session manager and logind, and the test-window fixture."""
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import services  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.environ.get("XWIN_FIXTURE", "build/tests/windows/xwin-fixture")


def write_inhibitors(state_file, session=(), logind=(), stall_ms=0, powerdevil=None,
                     powerdevil_screen=True):
    """What fake_session.py answers from now on (its state file, replaced
    whole so that it never reads half of one)."""
    state = {"session": list(session), "logind": list(logind), "stallMs": stall_ms}
    if powerdevil is not None:
        state.update(powerdevil=list(powerdevil), powerdevilScreen=powerdevil_screen)
    with open(state_file + ".new", "w") as f:
        json.dump(state, f)
    os.rename(state_file + ".new", state_file)


class Desktop(services._Service):
    def __init__(self, wm="evilwm", width=1280, height=1024, monitors=()):
        super().__init__()
        r, w = os.pipe()
        self.xvfb = self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                "%dx%dx24" % (width, height), "-nolisten", "tcp", "-noreset"],
                               pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display
        self.bus = services.SessionBus(activation=False)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus.address
        self.state_file = os.path.join(self.dir, "inhibitors.json")
        self.set_inhibitors()
        fake = self.spawn(["/usr/bin/python3", os.path.join(HERE, "fake_session.py"),
                           self.state_file], stdout=subprocess.PIPE)
        ready = fake.stdout.readline().strip()
        fake.stdout.close()
        if ready != b"ready":
            raise RuntimeError("fake session manager did not start")
        for name, geometry, output in monitors:  # before the window manager looks
            subprocess.run(["xrandr", "--setmonitor", name, geometry, output], env=self.env,
                           check=True)
        if wm == "evilwm":
            self.spawn(["evilwm", "-fn", "fixed"])
        elif wm == "openbox":
            self.spawn(["openbox", "--sm-disable"])
        if wm:
            services._wait(self._wm_ready, what="evilwm")
        self.fixture = subprocess.Popen([FIXTURE], env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.procs.append(self.fixture)
        if wm:
            self._wait_until_managing()

    def _wait_until_managing(self):
        # A window manager that has announced itself may still miss a window
        # mapped while it starts: map a probe until it is taken.
        probe = self.cmd("create", 10, 10)
        for _ in range(30):
            self.cmd("map", probe)
            if self.settle(lambda: "window state" in self.xprop("-id", probe, "WM_STATE"), 1.0):
                break
            self.cmd("unmap", probe)
        else:
            raise RuntimeError("the window manager takes no window")
        self.cmd("destroy", probe)

    def _wm_ready(self):
        return "window id" in self.xprop("-root", "_NET_SUPPORTING_WM_CHECK")

    def set_inhibitors(self, **inhibitors):
        write_inhibitors(self.state_file, **inhibitors)

    def cmd(self, *words):
        self.fixture.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.fixture.stdin.flush()
        return self.fixture.stdout.readline().strip()

    def show_fullscreen(self, win):
        self.cmd("map", win)
        managed = lambda: "window state" in self.xprop("-id", win, "WM_STATE")
        if not self.settle(managed):
            raise RuntimeError("the window manager did not take the window")
        self.cmd("fullscreen", win)
        if not self.settle(lambda: "_NET_WM_STATE_FULLSCREEN" in self.xprop("-id", win)):
            raise RuntimeError("the window manager did not make the window fullscreen")

    def xprop(self, *args):
        return subprocess.run(["xprop"] + list(args), env=self.env, capture_output=True,
                              text=True).stdout

    def settle(self, predicate, timeout=30.0):
        """Waits until the window manager has done what predicate checks."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        if self.fixture.poll() is None:
            self.fixture.stdin.close()
        self.fixture.stdout.close()
        self.bus.stop()
        super().stop()


class CuttingProxy:
    """An X display that forwards to desk's server until its client has sent
    cut bytes, then hangs up on both: a server that goes away mid-query. With
    freeze, it keeps both open and reads no more: a server that has stopped."""

    def __init__(self, desk, cut, freeze=False):
        self.cut, self.freeze = cut, freeze
        self.closed = threading.Event()
        self.socks = []
        self.real = "/tmp/.X11-unix/X" + desk.env["DISPLAY"][1:]
        for _ in range(100):
            n = random.randint(600, 6000)
            self.path = "/tmp/.X11-unix/X%d" % n
            if not os.path.exists(self.path) and not self._abstract_taken():
                break
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(self.path)
        self.sock.listen(4)
        self.env = dict(desk.env, DISPLAY=":%d" % n)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _abstract_taken(self):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect("\0" + self.path)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def _serve(self):
        try:
            client, _ = self.sock.accept()
        except OSError:
            return
        server = socket.socket(socket.AF_UNIX)
        # The X server's abstract name first: another X server on the machine
        # (a compositor's XWayland picking its display) may unlink the file.
        try:
            server.connect("\0" + self.real)
        except OSError:
            server.connect(self.real)
        self.socks += [client, server]
        sent, lock = [0], threading.Lock()

        def pump(src, dst, counted):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    if counted:
                        with lock:
                            room = self.cut - sent[0]
                            sent[0] += len(data)
                        if room <= 0:
                            break
                        data = data[:room]
                    dst.sendall(data)
                    if counted and sent[0] >= self.cut:
                        break
            except OSError:
                pass
            if counted and self.freeze:
                self.closed.wait()
            for s in (client, server):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        a = threading.Thread(target=pump, args=(client, server, True))
        b = threading.Thread(target=pump, args=(server, client, False))
        a.start()
        b.start()
        a.join()
        b.join()
        client.close()
        server.close()

    def close(self):
        self.closed.set()
        for s in self.socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.sock.close()
        os.unlink(self.path)
