#!/usr/bin/env bash
# meeting-probe against pactl on a private PulseAudio server at 5, 50 and 200
# playing streams (bench/probe_bench.py).
set -euo pipefail
build=${1:-build}
exec python3 "$(dirname "$0")/probe_bench.py" "$build" 60
