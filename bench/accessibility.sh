#!/usr/bin/env bash
# ax-active-speaker and ax-read as whole processes on real GTK windows of
# 400, 4,000 and 40,000 elements and on a small window beside a large one,
# against a synchronous libatspi walk in the same run (bench/ax_bench.py).
set -euo pipefail
build=${1:-build}
exec /usr/bin/python3 "$(dirname "$0")/ax_bench.py" "$build"
