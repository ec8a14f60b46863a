#!/usr/bin/env bash
# fn-listen on the desktop's push-to-talk shortcut (the real portal frontend
# with the tests' backend): a shortcut signal to the listener's line, against
# gdbus monitor seeing the same signal; and start to "ready" with the
# shortcut bound at once, against one gdbus call to the portal. Goals: the
# listener's own part of the path under 1 ms (median); ready within 50 ms.
set -euo pipefail
build=${1:-build}
exec /usr/bin/python3 "$(dirname "$0")/fn_portal_bench.py" "$build" 300
