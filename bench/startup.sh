#!/usr/bin/env bash
# Start-up of `vesko-helper --version` as a whole process against a
# dynamically linked C++ hello world built in the same run.
# Goal: the helper's median at most 1.5 times the hello world's.
set -euo pipefail
build=${1:-build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 50 --runs 1000 --export-json "$out" \
  "$build/bench/hello_cpp" "$build/helper/vesko-helper --version" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
hello, helper = (x["median"] * 1000 for x in r)
print(f"hello_cpp median {hello:.3f} ms, vesko-helper --version median {helper:.3f} ms, "
      f"ratio {helper / hello:.2f} (goal <= 1.5)")
PY
echo "libraries loaded at start:"; ldd "$build/helper/vesko-helper" | awk '{print "  " $1}'
