#!/usr/bin/env bash
# Soak of the program and its helper; see soak.py. Never part of CI.
#   bench/soak/run.sh [BUILD_DIR]        CYCLES=500 CONNS=2000 HOLD=180 ROUNDS=3 by default
#   SMOKE=1 bench/soak/run.sh build      (under a minute: proves the soak still runs)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
BUILD=$(cd "${1:-$here/../../build}" && pwd)
for exe in velmo velmo-devbackend velmo-node velmo-bench-loadgen; do
  [[ -x $BUILD/$exe ]] || { echo "missing $BUILD/$exe (scripts/build)" >&2; exit 1; }
done
if [[ ${SMOKE:-0} == 1 ]]; then export CYCLES=3 CONNS=200 HOLD=1 ROUNDS=1; fi
exec dbus-run-session -- python3 "$here/soak.py" "$BUILD"
