"""The figures of bench/wayland_windows.sh: window-onscreen and
fullscreen-video on sway (headless) with 200 windows, half native Wayland and
half XWayland, against the same queries on an X desktop (Xvfb, evilwm) with
200 windows, measured in the same run."""
import json
import os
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


def x11_figures():
    desk = xdesk.Desktop()
    try:
        first = int(desk.cmd("many", 200))
        ids = [str(first), str(first + 1)]
        return medians(desk.env, [HELPER + " window-onscreen " + " ".join(ids),
                                  HELPER + " fullscreen-video"])
    finally:
        desk.stop()


def sway_figures():
    sway = services.Sway()
    try:
        env = dict(sway.env, DISPLAY=sway.x_display())
        gtk = sway.spawn(["/usr/bin/python3", WL_WINDOW, "native", "200", "150", "100"],
                         env=dict(env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1"),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert gtk.stdout.readline().strip() == "ready"
        x = sway.spawn([xdesk.FIXTURE], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       text=True)
        x.stdin.write("many 100\n")
        x.stdin.flush()
        x.stdout.readline()
        services._wait(lambda: len(sway.views()) >= 200, what="200 windows")
        gtk.stdin.write("fullscreen\n")
        gtk.stdin.flush()
        gtk.stdout.readline()
        gtk.stdin.write("inhibit\n")
        gtk.stdin.flush()
        gtk.stdout.readline()
        services._wait(lambda: any(v["inhibit_idle"] and v["fullscreen_mode"]
                                   for v in sway.views()), what="the inhibitor")
        check = json.loads(subprocess.run([HELPER, "fullscreen-video"], env=env,
                                          capture_output=True, text=True).stdout)
        assert check["displays"], check
        views = sway.views()
        native = next(v for v in views if v["shell"] == "xdg_shell")
        xwl = next(v for v in views if v["shell"] == "xwayland")
        ids = [str(0x80000000 | native["id"]), str(xwl["window"])]
        figures = medians(env, [HELLO, "swaymsg -t get_tree -r",
                                HELPER + " window-onscreen " + " ".join(ids),
                                HELPER + " fullscreen-video"])
        # fullscreen-video without the X server: what the merge with it costs.
        wayland_only = dict(env)
        wayland_only.pop("DISPLAY")
        figures += medians(wayland_only, [HELPER + " fullscreen-video"])
        return len(views), figures
    finally:
        sway.stop()


def main():
    x_onscreen, x_fullscreen = x11_figures()
    n, (hello, swaymsg, onscreen, fullscreen, no_x) = sway_figures()
    print(f"sway with {n} windows (half native, half XWayland); X11 with 200 windows;")
    print(f"medians: hello_cpp {hello:.2f} ms, swaymsg -t get_tree {swaymsg:.2f} ms; "
          f"X11 window-onscreen {x_onscreen:.2f} ms, fullscreen-video {x_fullscreen:.2f} ms")
    print(f"  window-onscreen on sway: {onscreen:.2f} ms (goal <= 25 ms), "
          f"{onscreen / x_onscreen:.2f}x X11's window-onscreen (goal <= 2x), "
          f"{onscreen / swaymsg:.2f}x swaymsg")
    print(f"  fullscreen-video on sway: {fullscreen:.2f} ms (goal <= 25 ms), "
          f"{fullscreen / x_onscreen:.2f}x X11's window-onscreen (goal <= 2x), "
          f"{fullscreen / x_fullscreen:.2f}x X11's fullscreen-video; without XWayland's "
          f"windows {no_x:.2f} ms")


if __name__ == "__main__":
    main()
