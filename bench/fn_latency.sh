#!/usr/bin/env bash
# From a key event written to an event node to fn-listen's line on standard
# output, as a whole process (the evdev tap over a FIFO node; no uinput
# here), against cat relaying the same bytes. Goal: median under 1 ms.
set -euo pipefail
build=${1:-build}
exec python3 "$(dirname "$0")/fn_latency.py" "$build" 2000
