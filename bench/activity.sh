#!/usr/bin/env bash
# audio-activity against pactl on each private audio server, and the
# listener's latency (bench/activity_bench.py).
set -euo pipefail
build=${1:-build}
exec python3 "$(dirname "$0")/activity_bench.py" "$build" 300
