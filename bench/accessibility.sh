#!/usr/bin/env bash
# ax-active-speaker and ax-read as whole processes on a real GTK window of
# about 4000 elements, against a synchronous libatspi walk
# (bench/ax_bench.py).
set -euo pipefail
build=${1:-build}
exec /usr/bin/python3 "$(dirname "$0")/ax_bench.py" "$build"
