#!/usr/bin/env bash
# One keychain read as a whole process against `secret-tool lookup` of the
# same item, on a private gnome-keyring started for the run.
# Goal: vesko-keychain's median at most 1.0 times secret-tool's.
set -euo pipefail
build=${1:-build}
exec /usr/bin/python3 "$(dirname "$0")/keychain_bench.py" "$build/keychain/vesko-keychain" --runs 300
