"""Private instances of the desktop services that end-to-end tests need, each
on its own runtime folder and socket, stopped when the test is done.

    with services.PulseServer() as pa:       # null sinks "speakers", "micsink"
        subprocess.run(["pactl", "info"], env=pa.env)
    @services.each_audio_server               # PulseAudio and PipeWire alike
    class T(unittest.TestCase): ... self.Server() ...
    with services.SessionBus() as bus, services.Keyring(bus) as kr:
        ...
"""
import ctypes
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


def _wait(predicate, timeout=60.0, what="service"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError("%s did not start" % what)


_prctl = ctypes.CDLL(None, use_errno=True).prctl  # looked up before any fork


def _dies_with(parent, sig=signal.SIGTERM):
    """preexec_fn: the service gets sig when the test process ends, however
    it ends (a test runner's timeout kills it without clean-up). Spawn from
    the main thread: the signal comes when the spawning thread ends."""
    def preexec():
        _prctl(1, sig)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:
            os._exit(1)
    return preexec


class _Service:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vesko-svc-")
        self.run_dir = os.path.join(self.dir, "run")
        os.makedirs(self.run_dir, mode=0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.run_dir, HOME=self.dir)
        self.env.pop("DISPLAY", None)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.procs = []
        self.frozen = []  # pids stopped with SIGSTOP

    def spawn(self, args, death_signal=signal.SIGTERM, **kw):
        p = subprocess.Popen(args, env=kw.pop("env", self.env), start_new_session=True,
                             preexec_fn=_dies_with(os.getpid(), death_signal),
                             stdout=kw.pop("stdout", subprocess.DEVNULL),
                             stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for pid in self.frozen:  # a stopped process acts on SIGTERM only once woken
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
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


class AudioServer(_Service):
    """An audio server with two null sinks, "speakers" (the default) and
    "micsink", and no sound card. The default source is micsink's monitor:
    play into micsink to feed the microphone. kill() ends the server as a
    crash would and start() brings it back on the same runtime and state
    folders, as a desktop restarting its audio server does."""

    name = ""

    def __init__(self, extra_conf=""):
        super().__init__()
        self.extra_conf = extra_conf
        self.daemons = []
        self._start_or_stop()

    def _start_or_stop(self):
        try:
            self.start()
        except BaseException:
            self.stop()  # nothing left running when the start fails
            raise

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl"] + list(args), env=self.env, capture_output=True,
                              text=True, check=check)

    def _answers(self):
        return self.pactl("info", check=False).returncode == 0

    def daemon(self, args, **kw):
        p = self.spawn(args, **kw)
        self.daemons.append(p)
        return p

    def end_clients(self):
        """Kills every process spawned since the server started but the
        server's own."""
        for p in list(self.procs):
            if p in self.daemons or p is getattr(self, "bus", None):
                continue
            if p.poll() is None:
                p.kill()
            p.wait()
            for f in (p.stdout, p.stderr):
                if f:
                    f.close()
            self.procs.remove(p)

    def kill(self):
        """SIGKILL to every process of the server, as a crash."""
        for p in reversed(self.daemons):
            if p.poll() is None:
                p.kill()
            p.wait()
            self.procs.remove(p)
        self.daemons = []
        # The server's own children (none expected) and the socket it leaves.
        _wait(lambda: not self._answers(), what="the server's end")

    def restart(self):
        self.kill()
        self.start()

    @property
    def pids(self):
        return [p.pid for p in self.daemons]


class PulseServer(AudioServer):
    """PulseAudio. With device_restore, it keeps device volumes in its state
    folder across restarts, as a desktop's does."""

    name = "pulseaudio"

    def __init__(self, extra_conf="", device_restore=False):
        self.device_restore = device_restore
        super().__init__(extra_conf)

    def start(self):
        conf = os.path.join(self.dir, "pa.conf")
        with open(conf, "w") as f:
            # Before the sinks, or it does not see them made.
            f.write("load-module module-device-restore\n" if self.device_restore else "")
            f.write(PA_CONF + self.extra_conf)
        log = open(os.path.join(self.dir, "pa.log"), "a")
        self.daemon(["pulseaudio", "-n", "-F", conf, "--exit-idle-time=-1", "--daemonize=no",
                     "--use-pid-file=no", "--disallow-exit", "--disable-shm=false"],
                    stdout=log, stderr=log)
        log.close()
        _wait(self._answers, what="pulseaudio")


PW_NULL_SINKS = """\
pulse.cmd = [
  { cmd = "load-module" args = "module-null-sink sink_name=speakers" flags = [ ] }
  { cmd = "load-module" args = "module-null-sink sink_name=micsink" flags = [ ] }
]
"""


class PipeWireServer(AudioServer):
    """PipeWire with WirePlumber and its PulseAudio server, on a private
    session bus. extra_conf goes into pipewire-pulse's configuration. Its
    session manager restores the volumes of sound cards only, never of null
    sinks, whatever device_restore says. env is what the helper gets;
    native_env what PipeWire's own clients (the daemons, pw-play, pw-record)
    get, which spawn() gives them."""

    name = "pipewire"
    hide_native = False  # the helper finds no PipeWire socket: it speaks pulse

    def __init__(self, extra_conf="", device_restore=False):
        _Service.__init__(self)
        for d in ("config", "state", "data", "cache"):
            os.makedirs(os.path.join(self.dir, d))
        self.env.update(XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                        XDG_STATE_HOME=os.path.join(self.dir, "state"),
                        XDG_DATA_HOME=os.path.join(self.dir, "data"),
                        XDG_CACHE_HOME=os.path.join(self.dir, "cache"),
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.run_dir, "bus"))
        for k in ("PULSE_SERVER", "PIPEWIRE_REMOTE", "WAYLAND_DISPLAY", "PULSE_PROP"):
            self.env.pop(k, None)
        self.native_env = dict(self.env)
        if self.hide_native:
            self.env["PIPEWIRE_REMOTE"] = "vesko-no-such-pipewire"
        conf = os.path.join(self.dir, "config", "pipewire", "pipewire-pulse.conf.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "10-null-sinks.conf"), "w") as f:
            f.write(PW_NULL_SINKS + extra_conf)
        self.bus = self.spawn(["dbus-daemon", "--session", "--nofork",
                               "--address=" + self.env["DBUS_SESSION_BUS_ADDRESS"]])
        self.extra_conf = extra_conf
        self.daemons = []
        self._start_or_stop()

    def spawn(self, args, death_signal=signal.SIGTERM, **kw):
        if args[0].startswith("pw-") and "env" not in kw:
            kw["env"] = self.native_env
        return super().spawn(args, death_signal, **kw)

    def start(self):
        log = open(os.path.join(self.dir, "pw.log"), "a")
        self.daemon(["pipewire"], stdout=log, stderr=log, env=self.native_env)
        _wait(lambda: os.path.exists(os.path.join(self.run_dir, "pipewire-0")), what="pipewire")
        self.daemon(["wireplumber"], stdout=log, stderr=log, env=self.native_env)
        self.daemon(["pipewire-pulse"], stdout=log, stderr=log, env=self.native_env)
        log.close()
        # Not a client before the socket is there: libpulse would make the
        # folder that pipewire-pulse is about to make, which it takes as fatal.
        sock = os.path.join(self.run_dir, "pulse", "native")
        try:
            _wait(lambda: os.path.exists(sock), timeout=30, what="pipewire-pulse")
            _wait(self._answers, timeout=30, what="pipewire-pulse")
        except RuntimeError:
            with open(os.path.join(self.dir, "pw.log")) as f:
                raise RuntimeError("pipewire-pulse did not start: " + f.read()[-2000:])
        # The session manager picks the defaults once it has seen the sinks.
        _wait(lambda: "speakers" in self.pactl("list", "short", "sinks").stdout, what="sinks")
        self.pactl("set-default-sink", "speakers")
        self.pactl("set-default-source", "micsink.monitor")
        _wait(lambda: "Default Source: micsink.monitor" in self.pactl("info").stdout,
              what="the default source")

    def kill(self):
        super().kill()
        sock = os.path.join(self.run_dir, "pipewire-0")
        _wait(lambda: not os.path.exists(sock) or self._socket_dead(sock), what="pipewire's end")

    @staticmethod
    def _socket_dead(path):
        import socket
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
            return False
        except OSError:
            return True
        finally:
            s.close()


class PipeWirePulseServer(PipeWireServer):
    """The same PipeWire, its own socket hidden from the helper, which then
    reaches it through pipewire-pulse, as on a desktop whose PipeWire the
    helper cannot speak to natively."""

    name = "pipewire-pulse"
    hide_native = True


# Every real-server audio test runs on each of these.
AUDIO_SERVERS = (PulseServer, PipeWirePulseServer, PipeWireServer)


def each_audio_server(cls):
    """Class decorator: one copy of a test case per audio server, named
    <Name>_<server>, with the server's class as cls.Server. The environment
    variable VESKO_AUDIO_SERVERS (names, comma-separated) narrows the list."""
    import sys
    wanted = os.environ.get("VESKO_AUDIO_SERVERS")
    module = sys.modules[cls.__module__]
    for server in AUDIO_SERVERS:
        if wanted and server.name not in wanted.split(","):
            continue
        name = "%s_%s" % (cls.__name__, server.name)
        setattr(module, name, type(name, (cls,), {"Server": server, "__qualname__": name,
                                                "__module__": cls.__module__}))
    return None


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

    def __init__(self, activation=True, at_runtime_dir=False):
        """at_runtime_dir: the bus listens on $XDG_RUNTIME_DIR/bus, where
        clients look when DBUS_SESSION_BUS_ADDRESS is unset."""
        super().__init__()
        # In the foreground, as a child of the test: services the bus starts
        # on demand are in its process group, and end with it.
        r, w = os.pipe()
        args = ["dbus-daemon", "--nofork", "--print-address=%d" % w]
        if at_runtime_dir:
            args.append("--address=unix:path=" + os.path.join(self.run_dir, "bus"))
        if activation:
            args.append("--session")
        else:
            conf = os.path.join(self.dir, "bus.conf")
            with open(conf, "w") as f:
                f.write(BUS_CONF % self.run_dir)
            args.append("--config-file=" + conf)
        p = self.spawn(args, pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            self.address = f.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")
        self.bus_pid = p.pid
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address

    def freeze(self):
        """Stops the bus daemon (SIGSTOP): it still takes connections on its
        socket but never answers them, as a hung bus does."""
        os.kill(self.bus_pid, signal.SIGSTOP)
        self.frozen.append(self.bus_pid)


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
                                     env=self.env, start_new_session=True,
                                     preexec_fn=_dies_with(os.getpid()))
        self.proc.stdin.write(self.password.encode())
        self.proc.stdin.close()
        try:
            _wait(self._has_default, what="gnome-keyring")
        except BaseException:
            self.stop()
            raise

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
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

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
        try:
            self._start(launcher, enabled)
        except BaseException:
            self.stop()  # nothing left running when the start fails
            raise

    def _start(self, launcher, enabled):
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
            self.launcher = self.spawn(["/usr/libexec/at-spi-bus-launcher",
                                        "--launch-immediately"])
            _wait(lambda: self._has_owner("org.a11y.Bus"), what="at-spi-bus-launcher")
            if enabled:
                self.set_enabled(True)

    def _has_owner(self, name):
        r = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                            "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                            name], env=self.env, capture_output=True, text=True)
        return "true" in r.stdout

    def freeze_accessibility_bus(self):
        """Stops the accessibility bus's daemon (SIGSTOP), which the launcher
        started: the launcher still hands out its address, and the bus takes
        connections but never answers."""
        daemons = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    stat = f.read()
            except OSError:
                continue
            name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:]
            if name == "dbus-daemon" and int(rest.split()[1]) == self.launcher.pid:
                daemons.append(int(pid))
        if len(daemons) != 1:
            raise RuntimeError("accessibility bus daemon not found: %r" % daemons)
        os.kill(daemons[0], signal.SIGSTOP)
        self.frozen.append(daemons[0])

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
        # SIGKILL: a test may have stopped it.
        p = self.spawn(args, env=env or self.env, stdout=subprocess.PIPE,
                       death_signal=signal.SIGKILL)
        line = p.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("test application did not start: %r" % line)
        return p
class EvolutionDataServer:
    """Evolution Data Server's source registry and calendar factory on a
    session bus (best one without activation), with a home of their own. The
    built-in "Personal" calendar (parent "On This Computer") starts out as
    personal_ics; sources are extra .source files by name."""

    def __init__(self, bus, personal_ics=None, sources=None):
        self.bus = bus
        home = os.path.join(bus.dir, "eds-home")
        self.env = dict(bus.env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                        XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_CACHE_HOME=os.path.join(home, "cache"),
                        GSETTINGS_BACKEND="memory", GIO_USE_VFS="local")
        cal_dir = os.path.join(self.env["XDG_DATA_HOME"], "evolution", "calendar", "system")
        src_dir = os.path.join(self.env["XDG_CONFIG_HOME"], "evolution", "sources")
        os.makedirs(cal_dir)
        os.makedirs(src_dir)
        if personal_ics is not None:
            data = personal_ics if isinstance(personal_ics, bytes) else personal_ics.encode()
            with open(os.path.join(cal_dir, "calendar.ics"), "wb") as f:
                f.write(data)
        for name, text in (sources or {}).items():
            with open(os.path.join(src_dir, name + ".source"), "w") as f:
                f.write(text)
        self.procs = []
        # The registry first: a factory started before it would have the bus
        # start a second one.
        try:
            self._start("/usr/libexec/evolution-source-registry",
                        "org.gnome.evolution.dataserver.Sources5")
            self._start("/usr/libexec/evolution-calendar-factory",
                        "org.gnome.evolution.dataserver.Calendar8", "-r")
        except BaseException:
            self.stop()
            raise

    def _has(self, name):
        r = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                            "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner", name],
                           env=self.env, capture_output=True, text=True)
        return "true" in r.stdout

    def _start(self, path, name, *args):
        self.procs.append(subprocess.Popen([path, *args], env=self.env, start_new_session=True,
                                           preexec_fn=_dies_with(os.getpid()),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        _wait(lambda: self._has(name), what=os.path.basename(path))

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Sway(_Service):
    """sway on its headless backend, with XWayland and one output per entry
    of outputs ("WIDTHxHEIGHT", side by side from the left). It refuses to
    run as root, so root runs it in a user namespace of its own. env carries
    WAYLAND_DISPLAY and SWAYSOCK for its clients; x_display() starts XWayland
    and gives its DISPLAY."""

    def __init__(self, outputs=("1280x720",)):
        super().__init__()
        for k in ("WAYLAND_DISPLAY", "SWAYSOCK", "I3SOCK", "XDG_CURRENT_DESKTOP"):
            self.env.pop(k, None)
        conf = os.path.join(self.dir, "sway.conf")
        with open(conf, "w") as f:
            x = 0
            for i, size in enumerate(outputs):
                f.write("output HEADLESS-%d resolution %s position %d 0\n" % (i + 1, size, x))
                x += int(size.split("x")[0])
            f.write("xwayland enable\n")
        env = dict(self.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                   WLR_RENDERER="pixman", WLR_HEADLESS_OUTPUTS=str(len(outputs)))
        args = ["sway", "-c", conf]
        if os.getuid() == 0:
            args = ["unshare", "--user", "--map-user=1000", "--map-group=1000"] + args
        self.log = os.path.join(self.dir, "sway.log")
        with open(self.log, "w") as log:
            self.proc = self.spawn(args, env=env, stdout=log, stderr=log)
        try:
            _wait(self._sockets, timeout=30, what="sway")
        except BaseException:
            self.stop()
            raise

    def _sockets(self):
        if self.proc.poll() is not None:
            with open(self.log) as f:
                raise RuntimeError("sway ended: " + f.read()[-2000:])
        names = os.listdir(self.run_dir)
        ipc = [n for n in names if n.startswith("sway-ipc.") and n.endswith(".sock")]
        wl = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
        if not ipc or not wl:
            return False
        self.env.update(SWAYSOCK=os.path.join(self.run_dir, ipc[0]), WAYLAND_DISPLAY=wl[0])
        return self.msg("-t", "get_version", check=False) is not None

    def msg(self, *args, check=True):
        """swaymsg's JSON answer; None when it fails and check is off."""
        import json
        r = subprocess.run(["swaymsg", "-r"] + list(args), env=self.env, capture_output=True,
                           text=True)
        if r.returncode != 0:
            if check:
                raise RuntimeError("swaymsg %s: %s %s" % (args, r.stdout, r.stderr))
            return None
        return json.loads(r.stdout)

    def views(self):
        """Every view of the tree."""
        found = []

        def walk(n):
            if "pid" in n:
                found.append(n)
            for c in n.get("nodes", []) + n.get("floating_nodes", []):
                walk(c)
        walk(self.msg("-t", "get_tree"))
        return found

    def x_display(self):
        if "DISPLAY" not in self.env:
            out = os.path.join(self.dir, "display")
            self.msg('exec printf %s "$DISPLAY" > ' + out)
            _wait(lambda: os.path.exists(out) and os.path.getsize(out) > 0, what="XWayland")
            with open(out) as f:
                self.env["DISPLAY"] = f.read().strip()
        return self.env["DISPLAY"]


PORTAL_FILE = """\
[portal]
DBusName=%s
Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;
UseIn=vesko-test
"""


class ShortcutPortal(SessionBus):
    """The desktop portal frontend (xdg-desktop-portal) on a private session
    bus without activation, with a global-shortcuts backend of our own
    (shortcut_portal_backend.py) that the test drives: command() sends it one
    of its commands, wait_call() waits for a call it served. With
    backend=False the frontend runs with no backend for global shortcuts, so
    it offers no such interface; with frontend=False only the bus runs."""

    FRONTEND = "/usr/libexec/xdg-desktop-portal"
    BACKEND_NAME = "org.freedesktop.impl.portal.desktop.vesko_test"

    def __init__(self, backend=True, frontend=True):
        super().__init__(activation=False)
        import queue
        self.calls = queue.Queue()
        self.seen = []
        self.backend = None
        self.frontend = None
        try:
            self.portal_dir = os.path.join(self.dir, "portals")
            os.makedirs(self.portal_dir)
            self.env.update(XDG_DESKTOP_PORTAL_DIR=self.portal_dir,
                            XDG_CURRENT_DESKTOP="vesko-test", GSETTINGS_BACKEND="memory",
                            GIO_USE_VFS="local", XDG_DATA_HOME=os.path.join(self.dir, "data"),
                            XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
            if backend:
                self.start_backend()
            if frontend:
                self.start_frontend()
        except BaseException:
            self.stop()
            raise

    def start_backend(self):
        import threading
        with open(os.path.join(self.portal_dir, "vesko-test.portal"), "w") as f:
            f.write(PORTAL_FILE % self.BACKEND_NAME)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "shortcut_portal_backend.py")
        # SIGKILL: a test may have stopped it, and it may hang on purpose.
        self.backend = self.spawn(["/usr/bin/python3", script, self.BACKEND_NAME],
                                  death_signal=signal.SIGKILL, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, args=(self.backend.stdout,),
                                       daemon=True)
        self.reader.start()
        self.wait_call("ready")

    def stop(self):
        super().stop()
        if self.backend:
            self.reader.join(10)
            for f in (self.backend.stdin, self.backend.stdout):
                try:
                    f.close()
                except OSError:
                    pass  # the backend went first

    def _read(self, out):
        import json
        for line in out:
            self.calls.put(json.loads(line))
        self.calls.put({"call": "eof"})

    def start_frontend(self):
        """The frontend reads its backends when it starts: start it after the
        backend, and again after changing them."""
        log = open(os.path.join(self.dir, "portal.log"), "a")
        self.frontend = self.spawn([self.FRONTEND, "--replace"], death_signal=signal.SIGKILL,
                                   stdout=log, stderr=log)
        log.close()
        _wait(lambda: self.has_owner("org.freedesktop.portal.Desktop"), what="xdg-desktop-portal")

    def stop_frontend(self):
        """Ends the frontend as a crash would (its clients see its name go)."""
        self.frontend.kill()
        self.frontend.wait()
        self.procs.remove(self.frontend)
        _wait(lambda: not self.has_owner("org.freedesktop.portal.Desktop"),
              what="the frontend's end")

    def has_owner(self, name):
        r = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                            "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                            name], env=self.env, capture_output=True, text=True)
        return "true" in r.stdout

    def command(self, line):
        """Sends one command and waits until the backend has carried it out
        (for exit: until it is gone)."""
        self.backend.stdin.write((line + "\n").encode())
        self.backend.stdin.flush()
        if line.split()[0] == "exit":
            self.wait_call("exit")
            self.backend.wait(60)
        else:
            self.wait_call("done")

    def wait_call(self, call, timeout=60):
        """The next entry of the backend's log for call (earlier entries of
        other calls are kept in self.seen)."""
        import queue
        deadline = time.monotonic() + timeout
        while True:
            try:
                entry = self.calls.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("the portal backend never served %s; saw %s" %
                                     (call, self.seen)) from None
            self.seen.append(entry)
            if entry["call"] == call:
                return entry
            if entry["call"] == "eof":
                raise AssertionError("the portal backend ended before %s" % call)


class GnomeShell(_Service):
    """GNOME Shell, headless, with one virtual monitor per entry of monitors
    ("WIDTHxHEIGHT") and XWayland, on a private session bus and a private
    system bus (without one it stops at start-up), neither of which starts
    services. With extension, the project's window-list extension is
    installed into a private data folder and enabled, and the executables in
    allowed are added to its allow-list. env carries WAYLAND_DISPLAY,
    XDG_CURRENT_DESKTOP and the session bus for its clients; x_env() adds
    XWayland's DISPLAY and XAUTHORITY; system_env the system bus as the
    session bus, for stand-ins of system services."""

    UUID = "windows@vesko.kestrovane.com"
    SHELL_NAME = "org.gnome.Shell"
    WINDOWS_NAME = "com.kestrovane.vesko.Windows"

    def __init__(self, monitors=("1280x720",), extension=True, allowed=()):
        super().__init__()  # a fresh runtime folder: a crash marker there disables extensions
        for k in ("WAYLAND_DISPLAY", "SWAYSOCK", "I3SOCK", "XAUTHORITY", "DBUS_SYSTEM_BUS_ADDRESS"):
            self.env.pop(k, None)
        for d in ("data", "config", "cache"):
            os.makedirs(os.path.join(self.dir, d))
        self.env.update(XDG_DATA_HOME=os.path.join(self.dir, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                        XDG_CACHE_HOME=os.path.join(self.dir, "cache"),
                        GSETTINGS_BACKEND="keyfile", XDG_CURRENT_DESKTOP="GNOME",
                        XDG_SESSION_TYPE="wayland", NO_AT_BRIDGE="1", GIO_USE_VFS="local")
        try:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self._bus("session")
            system = self._bus("system")
            self.system_env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=system)
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = system
            if extension:
                self._install(allowed)
            args = ["gnome-shell", "--headless", "--wayland", "--wayland-display", "vesko-gs"]
            for m in monitors:
                args += ["--virtual-monitor", m]
            self.log = os.path.join(self.dir, "gnome-shell.log")
            with open(self.log, "w") as log:
                self.proc = self.spawn(args, stdout=log, stderr=log)
            self.env["WAYLAND_DISPLAY"] = "vesko-gs"
            _wait(lambda: self._started(self.WINDOWS_NAME if extension else self.SHELL_NAME),
                  timeout=120, what="gnome-shell")
        except BaseException:
            self.stop()
            raise

    def _bus(self, name):
        conf = os.path.join(self.dir, name + "-bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONF % self.run_dir)
        r, w = os.pipe()
        self.spawn(["dbus-daemon", "--nofork", "--config-file=" + conf,
                    "--print-address=%d" % w], pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            address = f.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        return address

    def _install(self, allowed):
        source = os.path.join(os.environ.get("VESKO_SOURCE", os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "..")), "desktop", "gnome-shell",
            self.UUID)
        self.extension_dir = os.path.join(self.dir, "data", "gnome-shell", "extensions", self.UUID)
        shutil.copytree(source, self.extension_dir)
        self.allow(*allowed)
        settings = os.path.join(self.dir, "config", "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gnome/shell]\nenabled-extensions=['%s']\n" % self.UUID)

    def allow(self, *executables):
        """Adds executables to the installed extension's allow-list."""
        with open(os.path.join(self.extension_dir, "allowed-executables"), "a") as f:
            for e in executables:
                f.write(os.path.realpath(e) + "\n")

    def _started(self, name):
        if self.proc.poll() is not None:
            with open(self.log) as f:
                raise RuntimeError("gnome-shell ended: " + f.read()[-2000:])
        return self.has_owner(name)

    def has_owner(self, name):
        r = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                            "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                            name], env=self.env, capture_output=True, text=True)
        return "true" in r.stdout

    def extension(self, enable):
        """Enables or disables the extension through the shell, as
        gnome-extensions does, and waits for its name to come or go."""
        subprocess.run(["gdbus", "call", "--session", "-d", self.SHELL_NAME, "-o",
                        "/org/gnome/Shell", "-m", "org.gnome.Shell.Extensions." +
                        ("EnableExtension" if enable else "DisableExtension"), self.UUID],
                       env=self.env, capture_output=True, check=True)
        _wait(lambda: self.has_owner(self.WINDOWS_NAME) == enable, what="the extension")

    def x_env(self):
        """env with XWayland's display, read from its command line."""
        if "DISPLAY" not in self.env:
            def xwayland():
                for pid in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        with open("/proc/%s/stat" % pid) as f:
                            stat = f.read()
                        with open("/proc/%s/cmdline" % pid) as f:
                            args = f.read().split("\0")
                    except OSError:
                        continue
                    ppid = int(stat[stat.rindex(")") + 2:].split()[1])
                    if ppid == self.proc.pid and os.path.basename(args[0]) == "Xwayland":
                        return args
                return None
            _wait(lambda: xwayland() is not None, what="XWayland")
            args = xwayland()
            self.env["DISPLAY"] = next(a for a in args if a.startswith(":"))
            self.env["XAUTHORITY"] = args[args.index("-auth") + 1]
        return self.env


class KWin(SessionBus):
    """KWin on its virtual backend (kwin_wayland --virtual) with XWayland, on a
    private session bus, with no window decorations (their plugin needs
    Plasma). The packaged binary carries a file capability that a sandbox
    may refuse to run, so a copy runs (KWin wants its name to end in
    kwin_wayland). env carries WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP=KDE;
    x_display() gives XWayland's DISPLAY. outputs: how many virtual outputs of that size, side
    by side from the left."""

    def __init__(self, width=1280, height=720, outputs=1):
        super().__init__(activation=False)
        try:
            self._start(width, height, outputs)
        except BaseException:
            self.stop()
            raise

    def _start(self, width, height, outputs):
        bindir = os.path.join(self.dir, "bin")
        config = os.path.join(self.dir, "config")
        os.makedirs(bindir)
        os.makedirs(config)
        shutil.copy(shutil.which("kwin_wayland"), bindir)
        with open(os.path.join(config, "kwinrc"), "w") as f:
            f.write("[org.kde.kdecoration2]\nNoPlugin=true\n")
        for k in ("WAYLAND_DISPLAY", "SWAYSOCK", "I3SOCK"):
            self.env.pop(k, None)
        self.env.update(XDG_CONFIG_HOME=config, XDG_CURRENT_DESKTOP="KDE")
        self.log = os.path.join(self.dir, "kwin.log")
        with open(self.log, "w") as log:
            self.proc = self.spawn([os.path.join(bindir, "kwin_wayland"), "--virtual", "--xwayland",
                                    "--socket", "vesko-kwin", "--width", str(width), "--height",
                                    str(height), "--output-count", str(outputs)],
                                   stdout=log, stderr=log)
        self.env["WAYLAND_DISPLAY"] = "vesko-kwin"
        _wait(self._ready, timeout=60, what="kwin_wayland")

    def _ready(self):
        if self.proc.poll() is not None:
            with open(self.log) as f:
                raise RuntimeError("kwin_wayland ended: " + f.read()[-2000:])
        return os.path.exists(os.path.join(self.run_dir, "vesko-kwin")) and \
            self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", "org.kde.KWin", check=False) == "(true,)"

    def call(self, dest, path, iface, method, *args, check=True):
        r = subprocess.run(["gdbus", "call", "--session", "-d", dest, "-o", path, "-m",
                            iface + "." + method] + [str(a) for a in args], env=self.env,
                           capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError("%s: %s" % (method, r.stderr))
        return r.stdout.strip()

    def script_loaded(self, name):
        return self.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded",
                         name) == "(true,)"

    def x_display(self):
        """XWayland's display, from its command line."""
        def find():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/stat" % pid) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        args = f.read().split(b"\0")
                except (OSError, ValueError, IndexError):
                    continue
                if ppid == self.proc.pid and args[0].endswith(b"Xwayland"):
                    display = next((a for a in args if a.startswith(b":")), None)
                    if display:
                        self.env["DISPLAY"] = display.decode()
                        return True
            return False
        if "DISPLAY" not in self.env:
            _wait(find, what="XWayland")
        return self.env["DISPLAY"]
