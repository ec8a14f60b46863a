#!/usr/bin/env bash
# calendar-events --attendees over 500 occurrences in a private Evolution
# Data Server, against a plain libecal client. Goal: median under 100 ms.
set -euo pipefail
build=${1:-build}
exec /usr/bin/python3 "$(dirname "$0")/calendar_bench.py" "$build" --runs 60
