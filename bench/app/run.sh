#!/usr/bin/env bash
# The program's idle cost, memory and start time against a bare WebKitGTK window, measured side
# by side on a private virtual display in one run and printed as ratios. Never part of CI.
#
#   bench/app/run.sh [BUILD_DIR]            DURATION=60 SETTLE=10 RSS_AFTER=600 CONNECTS=10 STARTS=8 by default
#   SMOKE=1 bench/app/run.sh build          (under a minute: proves the bench still runs)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
BUILD=$(cd "${1:-$here/../../build}" && pwd)
for exe in velmo velmo-devbackend velmo-bench-bare-window; do
  [[ -x $BUILD/$exe ]] || { echo "missing $BUILD/$exe (scripts/build)" >&2; exit 1; }
done
if [[ ${SMOKE:-0} == 1 ]]; then export DURATION=3 SETTLE=6 RSS_AFTER=0 CONNECTS=1 STARTS=1; fi
exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- python3 "$here/measure.py" "$BUILD"
