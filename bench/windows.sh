#!/usr/bin/env bash
# window-onscreen and fullscreen-video as whole processes on a private X
# desktop (Xvfb, evilwm) with 200 windows open, against a C++ hello world and
# xprop reading the root's window list, measured in the same run.
# Goal: each median under 10 ms.
set -euo pipefail
build=${1:-build}
XWIN_FIXTURE="$build/tests/windows/xwin-fixture" VESKO_BUILD="$build" \
  /usr/bin/python3 "$(dirname "$0")/windows_bench.py"
