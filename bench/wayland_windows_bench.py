"""The figures of bench/wayland_windows.sh: window-onscreen and
fullscreen-video on sway and KWin (headless) with 200 windows, half native
Wayland and half XWayland, and the session services on a private bus, against
window-onscreen on an X desktop (Xvfb, evilwm) with 200 windows, measured in
the same run and in turns with each desktop's commands."""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "windows"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import services  # noqa: E402
import xdesk  # noqa: E402

BUILD = os.environ.get("VESKO_BUILD", "build")
HELPER = os.path.join(BUILD, "helper", "vesko-helper")
HELLO = os.path.join(BUILD, "bench", "hello_cpp")
WL_WINDOW = os.path.join(HERE, "..", "tests", "windows", "wl_window.py")


def medians(env, commands):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["hyperfine", "-N", "--warmup", "10", "--runs", "100", "--export-json",
                        out.name] + commands, env=env, check=True, stdout=subprocess.DEVNULL)
        return [r["median"] * 1000 for r in json.load(open(out.name))["results"]]


class Yardstick:
    """X11 with 200 windows (Xvfb, evilwm), kept for the whole run: its
    window-onscreen is measured in turns with each desktop's commands, so
    that both see the same load of the machine."""

    def __init__(self):
        self.desk = xdesk.Desktop()
        first = int(self.desk.cmd("many", 200))
        self.commands = [HELPER + " window-onscreen %d %d" % (first, first + 1),
                         HELPER + " fullscreen-video"]

    def stop(self):
        self.desk.stop()

    def beside(self, env, commands, rounds=10, runs=10):
        """Medians of X11's window-onscreen and fullscreen-video and of
        commands in env, in rounds of runs each, X11's in every round."""
        times = [[] for _ in range(2 + len(commands))]

        def batch(batch_env, batch_commands, into):
            with tempfile.NamedTemporaryFile(suffix=".json") as out:
                subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", str(runs),
                                "--export-json", out.name] + batch_commands, env=batch_env,
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for t, r in zip(into, json.load(open(out.name))["results"]):
                    t.extend(r["times"])
        for _ in range(rounds):
            batch(self.desk.env, self.commands, times[:2])
            batch(env, commands, times[2:])
        return [statistics.median(t) * 1000 for t in times]


def open_windows(desktop, env, count_views):
    """100 XWayland windows, then 100 native ones (GTK 4, one process), the
    last in front, fullscreen, with an idle inhibitor."""
    x = desktop.spawn([xdesk.FIXTURE], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                      text=True)
    x.stdin.write("many 100\n")
    x.stdin.flush()
    xid = x.stdout.readline().strip()
    services._wait(lambda: count_views() >= 100, what="100 XWayland windows")
    gtk = desktop.spawn(["/usr/bin/python3", WL_WINDOW, "native", "200", "150", "100"],
                        env=dict(env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1"),
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert gtk.stdout.readline().strip() == "ready"
    services._wait(lambda: count_views() >= 200, what="200 windows")
    for word in ("fullscreen", "inhibit"):
        gtk.stdin.write(word + "\n")
        gtk.stdin.flush()
        gtk.stdout.readline()
    return xid


def helper_figures(yardstick, env, ids, reference):
    """X11's window-onscreen and fullscreen-video, then hello_cpp, the
    reference command, window-onscreen, fullscreen-video, and fullscreen-video
    without XWayland's windows."""
    wayland_only = dict(env)
    wayland_only.pop("DISPLAY")
    figures = yardstick.beside(env, [HELLO, reference,
                                     HELPER + " window-onscreen " + " ".join(ids),
                                     HELPER + " fullscreen-video"])
    return figures + medians(wayland_only, [HELPER + " fullscreen-video"])


def session_services(bus, state):
    """logind and the session manager, answering from state, on bus: a sway
    session has both buses, which fullscreen-video reads beside sway."""
    with open(state, "w") as f:
        json.dump({"session": [], "logind": [], "stallMs": 0}, f)
    fake = bus.spawn(["/usr/bin/python3", os.path.join(HERE, "..", "tests", "windows",
                                                        "fake_session.py"), state],
                     stdout=subprocess.PIPE)
    assert fake.stdout.readline().strip() == b"ready"


def sway_figures(yardstick):
    sway = services.Sway()
    bus = services.SessionBus(activation=False)
    try:
        session_services(bus, os.path.join(bus.dir, "inhibitors.json"))
        env = dict(sway.env, DISPLAY=sway.x_display(), DBUS_SESSION_BUS_ADDRESS=bus.address,
                   DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        open_windows(sway, env, lambda: len(sway.views()))
        services._wait(lambda: any(v["inhibit_idle"] and v["fullscreen_mode"]
                                   for v in sway.views()), what="the inhibitor")
        check = json.loads(subprocess.run([HELPER, "fullscreen-video"], env=env,
                                          capture_output=True, text=True).stdout)
        assert check["displays"], check
        views = sway.views()
        native = next(v for v in views if v["shell"] == "xdg_shell")
        xwl = next(v for v in views if v["shell"] == "xwayland")
        ids = [str(0x80000000 | native["id"]), str(xwl["window"])]
        return helper_figures(yardstick, env, ids, "swaymsg -t get_tree -r")
    finally:
        sway.stop()
        bus.stop()


def kwin_count(kwin):
    """How many windows KWin has, from a script's line in its log."""
    import uuid
    marker = uuid.uuid4().hex
    path = os.path.join(kwin.dir, marker + ".js")
    with open(path, "w") as f:
        f.write('print("%s " + workspace.clientList().length);' % marker)
    out = kwin.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", path,
                    marker)
    kwin.call("org.kde.KWin", "/" + out.strip("(,)").split()[-1], "org.kde.kwin.Script", "run")
    count = [0]

    def logged():
        with open(kwin.log) as f:
            for line in f:
                if marker + " " in line:
                    count[0] = int(line.split(marker + " ")[1])
                    return True
        return False
    services._wait(logged, what="KWin's count")
    kwin.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", marker)
    return count[0]


def kwin_figures(yardstick):
    kwin = services.KWin()
    try:
        # PowerDevil names the player, as KWin's ScreenSaver forwards it.
        state = os.path.join(kwin.dir, "inhibitors.json")
        with open(state, "w") as f:
            json.dump({"session": [], "logind": [], "stallMs": 0,
                       "powerdevil": [["org.example.WlWindow", "video"]]}, f)
        env = dict(kwin.env, DBUS_SYSTEM_BUS_ADDRESS=kwin.address, DISPLAY=kwin.x_display())
        fake = kwin.spawn(["/usr/bin/python3", os.path.join(HERE, "..", "tests", "windows",
                                                            "fake_session.py"), state],
                          env=env, stdout=subprocess.PIPE)
        assert fake.stdout.readline().strip() == b"ready"
        xid = open_windows(kwin, env, lambda: kwin_count(kwin))

        def covered():
            r = subprocess.run([HELPER, "fullscreen-video"], env=env, capture_output=True,
                               text=True)
            return json.loads(r.stdout)["displays"]
        services._wait(covered, what="the fullscreen window")
        # A query of what KWin's scripting costs by itself: a D-Bus call.
        reference = ("gdbus call --session -d org.kde.KWin -o /Scripting -m "
                     "org.kde.kwin.Scripting.isScriptLoaded x")
        figures = helper_figures(yardstick, env, [str(0x80000001), xid], reference)
        # After some thousand runs, none of ours stays loaded (KWin unloads late).
        ours = ["com.kestrovane.vesko.windows-%d" % i for i in range(8)]
        services._wait(lambda: not any(kwin.script_loaded(p) for p in ours),
                       what="KWin to unload our scripts")
        return figures
    finally:
        kwin.stop()


def main():
    yardstick = Yardstick()
    try:
        rows = [("sway", sway_figures(yardstick), "swaymsg -t get_tree"),
                ("KWin", kwin_figures(yardstick), "a gdbus call to KWin")]
    finally:
        yardstick.stop()
    print("200 windows on each desktop (100 native Wayland in one GTK 4 process, 100 XWayland);"
          " X11 with 200 windows, measured in turns with each desktop's commands.")
    for name, figures, reference in rows:
        x_onscreen, x_fullscreen, hello, ref, onscreen, fullscreen, no_x = figures
        print(f"{name}: hello_cpp {hello:.2f} ms, {reference} {ref:.2f} ms; beside it X11's "
              f"window-onscreen {x_onscreen:.2f} ms, fullscreen-video {x_fullscreen:.2f} ms")
        for query, value in [("window-onscreen", onscreen), ("fullscreen-video", fullscreen)]:
            print(f"  {query}: {value:.2f} ms (goal <= 25 ms), {value / x_onscreen:.2f}x X11's "
                  f"window-onscreen (goal <= 2x)")
        print(f"  fullscreen-video without XWayland's windows: {no_x:.2f} ms")


if __name__ == "__main__":
    main()
