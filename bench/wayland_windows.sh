#!/usr/bin/env bash
# window-onscreen and fullscreen-video as whole processes on sway and KWin (headless)
# with 200 windows open, half native Wayland and half XWayland, and the session
# services on a bus, against window-onscreen on an X desktop with 200 windows,
# measured in the same run, in turns. Goals: each <= 25 ms and <= 2x X11's
# window-onscreen.
set -euo pipefail
build=${1:-build}
XWIN_FIXTURE="$build/tests/windows/xwin-fixture" VESKO_BUILD="$build" \
  /usr/bin/python3 "$(dirname "$0")/wayland_windows_bench.py"
