#!/usr/bin/env bash
# Wall time of one free-node scan against the best two workers could do, with the program's and
# the prober's CPU time: ~200 SOCKS5 nodes (fast, 0.3-0.9 s slow, refusing, silent) behind one
# veth cable in a peer namespace, measured by the real monitor and prober. Root only.
#
#   bench/latency/run.sh [BUILD_DIR]      (needs velmo-bench-latency built there)
#   NODES=400 bench/latency/run.sh build
#   SMOKE=1 bench/latency/run.sh build     (20 nodes, a few seconds: proves the bench still runs)
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
EXE=$BUILD/velmo-bench-latency
NODES=${NODES:-200}
if [[ ${SMOKE:-0} == 1 ]]; then NODES=20; fi
[[ -x $EXE ]] || { echo "missing $EXE (cmake --build $BUILD --target velmo-bench-latency)" >&2; exit 1; }
if [[ $(id -u) != 0 ]]; then
  echo "the latency bench builds network namespaces: run it as root (skipped)" >&2
  exit 77
fi
exec "$EXE" "$NODES"
