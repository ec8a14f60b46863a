"""Private instances of the desktop services that end-to-end tests need, each
on its own runtime folder and socket, stopped when the test is done.

    with services.PulseServer() as pa:       # null sinks "speakers", "micsink"
        subprocess.run(["pactl", "info"], env=pa.env)
    with services.SessionBus() as bus, services.Keyring(bus) as kr:
        ...
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

PA_CONF = """\
load-module module-null-sink sink_name=speakers
load-module module-null-sink sink_name=micsink
load-module module-native-protocol-unix
set-default-sink speakers
set-default-source micsink.monitor
"""


def _wait(predicate, timeout=15.0, what="service"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError("%s did not start" % what)


class _Service:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vesko-svc-")
        self.run_dir = os.path.join(self.dir, "run")
        os.makedirs(self.run_dir, mode=0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.run_dir, HOME=self.dir)
        self.env.pop("DISPLAY", None)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.procs = []

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, env=kw.pop("env", self.env), start_new_session=True,
                             stdout=kw.pop("stdout", subprocess.DEVNULL),
                             stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PulseServer(_Service):
    """A PulseAudio server with two null sinks and no sound card. The default
    source is micsink's monitor: play into micsink to feed the microphone."""

    def __init__(self, extra_conf=""):
        super().__init__()
        conf = os.path.join(self.dir, "pa.conf")
        with open(conf, "w") as f:
            f.write(PA_CONF + extra_conf)
        self.log = open(os.path.join(self.dir, "pa.log"), "w")
        self.spawn(["pulseaudio", "-n", "-F", conf, "--exit-idle-time=-1", "--daemonize=no",
                    "--use-pid-file=no", "--disallow-exit", "--disable-shm=false"],
                   stdout=self.log, stderr=self.log)
        _wait(lambda: self.pactl("info", check=False).returncode == 0, what="pulseaudio")

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl"] + list(args), env=self.env, capture_output=True,
                              text=True, check=check)

    def stop(self):
        super().stop()
        self.log.close()


BUS_CONF = """\
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SessionBus(_Service):
    """A private D-Bus session bus. With activation=False it starts no service
    on demand (the standard one would start gnome-keyring when a client asks
    for the Secret Service)."""

    def __init__(self, activation=True):
        super().__init__()
        args = ["dbus-daemon", "--fork", "--print-address=1", "--print-pid=1"]
        if activation:
            args.append("--session")
        else:
            conf = os.path.join(self.dir, "bus.conf")
            with open(conf, "w") as f:
                f.write(BUS_CONF % self.run_dir)
            args.append("--config-file=" + conf)
        out = subprocess.run(args, env=self.env, capture_output=True, text=True,
                             check=True).stdout.split("\n")
        self.address, self.bus_pid = out[0], int(out[1])
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address

    def stop(self):
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        super().stop()


class Keyring:
    """gnome-keyring's Secret Service on a session bus, with an unlocked login
    collection (the default alias) made with the given password."""

    def __init__(self, bus, password="ci-pass"):
        self.bus = bus
        self.password = password
        self.env = dict(bus.env, XDG_DATA_HOME=os.path.join(bus.dir, "data"))
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                                      "--components=secrets"], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=self.env, start_new_session=True)
        self.proc.stdin.write(self.password.encode())
        self.proc.stdin.close()
        _wait(self._has_default, what="gnome-keyring")

    def _has_default(self):
        r = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o",
                            "/org/freedesktop/secrets", "-m",
                            "org.freedesktop.Secret.Service.ReadAlias", "default"],
                           env=self.env, capture_output=True, text=True)
        return r.returncode == 0 and "/collection/" in r.stdout

    def lock(self):
        subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o",
                        "/org/freedesktop/secrets", "-m", "org.freedesktop.Secret.Service.Lock",
                        "['/org/freedesktop/secrets/collection/login']"], env=self.env,
                       capture_output=True, check=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class AccessibilityDesktop(SessionBus):
    """An X display (Xvfb) with a window manager (evilwm) and the desktop's
    accessibility bus (at-spi-bus-launcher) on a private session bus; with
    launcher=False the session has no accessibility bus. GSettings stay in
    memory, so turning accessibility on touches no real setting."""

    def __init__(self, launcher=True, enabled=True):
        super().__init__(activation=False)
        self.env.update(GSETTINGS_BACKEND="memory", GIO_USE_VFS="local",
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        self.env.pop("NO_AT_BRIDGE", None)
        dispfd = os.path.join(self.dir, "dispfd")
        with open(dispfd, "w") as f:
            self.spawn(["Xvfb", "-displayfd", str(f.fileno()), "-screen", "0", "1280x1024x24",
                        "-nolisten", "tcp", "-noreset"], pass_fds=(f.fileno(),))
        _wait(lambda: os.path.getsize(dispfd) > 0, what="Xvfb")
        with open(dispfd) as f:
            self.env["DISPLAY"] = ":" + f.read().strip()
        self.spawn(["evilwm", "-fn", "fixed"])
        if launcher:
            self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
            _wait(lambda: self._has_owner("org.a11y.Bus"), what="at-spi-bus-launcher")
            if enabled:
                self.set_enabled(True)

    def _has_owner(self, name):
        r = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                            "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                            name], env=self.env, capture_output=True, text=True)
        return "true" in r.stdout

    def set_enabled(self, on):
        subprocess.run(["gdbus", "call", "--session", "-d", "org.a11y.Bus", "-o", "/org/a11y/bus",
                        "-m", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status",
                        "IsEnabled", "<%s>" % ("true" if on else "false")],
                       env=self.env, capture_output=True, check=True)

    def is_enabled(self):
        r = subprocess.run(["gdbus", "call", "--session", "-d", "org.a11y.Bus", "-o",
                            "/org/a11y/bus", "-m", "org.freedesktop.DBus.Properties.Get",
                            "org.a11y.Status", "IsEnabled"], env=self.env, capture_output=True,
                           text=True, check=True)
        return "true" in r.stdout

    def start_app(self, args, env=None):
        """Starts a program that prints "ready" once its window is up and
        focused; returns the process."""
        p = self.spawn(args, env=env or self.env, stdout=subprocess.PIPE)
        line = p.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("test application did not start: %r" % line)
        return p
