#!/usr/bin/env bash
# window-onscreen and fullscreen-video as whole processes on two private X
# desktops (Xvfb, evilwm) with 200 and 2,000 windows open side by side, against a C++ hello
# world and xprop reading the root's window list, measured in the same run.
# Goals: each median under 10 ms at 200 windows; window-onscreen at 2,000 windows at most
# 1.5x its time at 200.
set -euo pipefail
build=${1:-build}
XWIN_FIXTURE="$build/tests/windows/xwin-fixture" VESKO_BUILD="$build" \
  /usr/bin/python3 "$(dirname "$0")/windows_bench.py"
