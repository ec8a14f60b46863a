#!/usr/bin/env bash
# The Node client's cost of reading a 30 s capture's live stream, against a bare child_process
# reader of the same stream in the same run (the simulated helper makes both streams the same
# bytes). Goal: the client's CPU at most 5 % of the capture's length over the bare reader's.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/../clients/node"
[ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null
npm run --silent build
exec node ../../bench/node_client_bench.js "$build"
