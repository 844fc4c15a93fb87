#!/usr/bin/env bash
# Throughput, CPU cost and connection set-up time of velmo-node against the reference peers,
# all measured in this one run over loopback and printed as ratios. Never part of CI. The peers:
# microsocks, tinyproxy, ss-local to ss-server, and (when installed) the trojan client to a
# trojan server, whose row also prints each side's CPU time per connection.
#
#   bench/helper/run.sh [BUILD_DIR]      (needs velmo-node and velmo-bench-loadgen built there)
#   MIB=1024 COUNT=2000 RUNS=5 bench/helper/run.sh build
#   SMOKE=1 bench/helper/run.sh build     (a few seconds: proves the bench still runs)
#   NODE=OTHER_BUILD/velmo-node bench/helper/run.sh build   (another build's helper; run it in
#                                          turns with this build's to compare the two)
#   OTHER_NODE=OTHER_BUILD/velmo-node ...  (adds the trojan set-up of NODE against that helper,
#                                          connection by connection in turns)
# Each figure is the median of RUNS measurements; the spread line under a row shows their range.
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
NODE=${NODE:-$BUILD/velmo-node}
LOADGEN=$BUILD/velmo-bench-loadgen
MIB=${MIB:-1024}
COUNT=${COUNT:-2000}
RUNS=${RUNS:-3}
if [[ ${SMOKE:-0} == 1 ]]; then MIB=8; COUNT=20; RUNS=1; fi
for exe in "$NODE" "$LOADGEN"; do
  [[ -x $exe ]] || { echo "missing $exe (cmake --build $BUILD --target velmo-node velmo-bench-loadgen)" >&2; exit 1; }
done
for peer in microsocks tinyproxy ss-server ss-local; do
  command -v "$peer" >/dev/null || { echo "missing peer $peer" >&2; exit 1; }
done

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 never opened" >&2
  exit 1
}
# utime + stime of a process, in seconds.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }

"$LOADGEN" sink "$WORK/sink.port" & SINK_PID=$!; PIDS+=($SINK_PID)
for _ in $(seq 100); do [[ -s $WORK/sink.port ]] && break; sleep 0.05; done
SINK=$(cat "$WORK/sink.port")
export VELMO_CHECK_URL="http://127.0.0.1:$SINK/generate_204"

MS_PORT=$(free_port); microsocks -i 127.0.0.1 -p "$MS_PORT" >/dev/null 2>&1 & MS_PID=$!; PIDS+=($MS_PID)
TP_PORT=$(free_port)
cat >"$WORK/tinyproxy.conf" <<CONF
Port $TP_PORT
Listen 127.0.0.1
Timeout 600
MaxClients 1000
Allow 127.0.0.1
LogLevel Critical
DisableViaHeader Yes
$( [[ $(id -u) == 0 ]] && printf 'User nobody\nGroup nogroup\n' )
CONF
tinyproxy -d -c "$WORK/tinyproxy.conf" >/dev/null 2>&1 & TP_PID=$!; PIDS+=($TP_PID)
SS_PORT=$(free_port); ss-server -s 127.0.0.1 -p "$SS_PORT" -k bench -m aes-256-gcm >/dev/null 2>&1 & PIDS+=($!)
SL_PORT=$(free_port); ss-local -s 127.0.0.1 -p "$SS_PORT" -l "$SL_PORT" -b 127.0.0.1 -k bench -m aes-256-gcm >/dev/null 2>&1 & SL_PID=$!; PIDS+=($SL_PID)

notice_port() { python3 -c 'import json,sys
for l in open(sys.argv[2]):
    try: n = json.loads(l)
    except ValueError: continue
    if n.get("noticeType") == sys.argv[1]: print(n["data"]["port"]); break' "$1" "$2"; }
start_node() { # name config-json -> sets NODE_PID, NODE_HTTP, NODE_SOCKS
  echo "$2" >"$WORK/$1.json"
  "$NODE" -config "$WORK/$1.json" 2>"$WORK/$1.log" & NODE_PID=$!; PIDS+=($NODE_PID)
  for _ in $(seq 200); do grep -q '"count":1' "$WORK/$1.log" 2>/dev/null && break; sleep 0.05; done
  grep -q '"count":1' "$WORK/$1.log" || { echo "velmo-node ($1) did not come up:" >&2; cat "$WORK/$1.log" >&2; exit 1; }
  NODE_HTTP=$(notice_port ListeningHttpProxyPort "$WORK/$1.log")
  NODE_SOCKS=$(notice_port ListeningSocksProxyPort "$WORK/$1.log")
}
start_node direct '{"LocalHttpProxyPort":0,"LocalSocksProxyPort":0,"EmitBytesTransferred":true}'
DIRECT_PID=$NODE_PID; DIRECT_HTTP=$NODE_HTTP; DIRECT_SOCKS=$NODE_SOCKS
start_node ss "{\"mode\":\"free\",\"http_port\":0,\"socks_port\":0,\"node\":\"s\",\"free_nodes\":[{\"id\":\"s\",\"out\":{\"type\":\"shadowsocks\",\"server\":\"127.0.0.1\",\"server_port\":$SS_PORT,\"method\":\"aes-256-gcm\",\"password\":\"bench\"}}]}"
SS_PID=$NODE_PID; SS_SOCKS=$NODE_SOCKS
wait_port "$MS_PORT"; wait_port "$TP_PORT"; wait_port "$SL_PORT"

# A trojan server (TLS with a certificate from a CA made here, which both clients check) and the
# trojan client beside velmo-node; left out when trojan is not installed.
TROJAN=0
if command -v trojan >/dev/null && command -v openssl >/dev/null; then
  TROJAN=1
  (cd "$WORK" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -subj /CN=bench-ca \
      -days 2 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout tj.key -out tj.csr -subj /CN=localhost \
      2>/dev/null &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >tj.ext &&
    openssl x509 -req -in tj.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out tj.pem -days 2 -extfile tj.ext 2>/dev/null)
  TJ_PORT=$(free_port); TC_PORT=$(free_port)
  cat >"$WORK/trojan-server.json" <<CONF
{"run_type":"server","local_addr":"127.0.0.1","local_port":$TJ_PORT,"remote_addr":"127.0.0.1","remote_port":$SINK,
 "password":["bench"],"log_level":3,"ssl":{"cert":"$WORK/tj.pem","key":"$WORK/tj.key","key_password":""}}
CONF
  cat >"$WORK/trojan-client.json" <<CONF
{"run_type":"client","local_addr":"127.0.0.1","local_port":$TC_PORT,"remote_addr":"127.0.0.1","remote_port":$TJ_PORT,
 "password":["bench"],"log_level":3,"ssl":{"verify":true,"verify_hostname":true,"cert":"$WORK/ca.pem","sni":"localhost"}}
CONF
  trojan -c "$WORK/trojan-server.json" >/dev/null 2>&1 & TJ_PID=$!; PIDS+=($TJ_PID)
  trojan -c "$WORK/trojan-client.json" >/dev/null 2>&1 & TC_PID=$!; PIDS+=($TC_PID)
  wait_port "$TJ_PORT"; wait_port "$TC_PORT"
  TR_CONF="{\"mode\":\"free\",\"http_port\":0,\"socks_port\":0,\"node\":\"t\",\"free_nodes\":[{\"id\":\"t\",\"out\":{\"type\":\"trojan\",\"server\":\"127.0.0.1\",\"server_port\":$TJ_PORT,\"password\":\"bench\",\"tls\":{\"enabled\":true,\"server_name\":\"localhost\"}}}]}"
  VELMO_EXTRA_CA="$WORK/ca.pem" start_node trojan "$TR_CONF"
  TR_PID=$NODE_PID; TR_SOCKS=$NODE_SOCKS
  if [[ -n ${OTHER_NODE:-} ]]; then
    OURS_NODE=$NODE; NODE=$OTHER_NODE
    VELMO_EXTRA_CA="$WORK/ca.pem" start_node trojan-other "$TR_CONF"
    NODE=$OURS_NODE; OT_SOCKS=$NODE_SOCKS
  fi
fi

# median and range of the numbers on standard input: "median lo hi"
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%s %s %s\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
# one_bulk MODE PORT PID -> "MiB/s cpu-s/GiB ends-cpu-s/GiB" of one download (PID - : no CPU
# taken); "ends" is what the sender (the sink) and the receiver spent on it, which a relay adds to
one_bulk() {
  local before after out secs rcpu sink0 sink1
  before=$([[ $3 == - ]] && echo 0 || cpu_of "$3")
  sink0=$(cpu_of "$SINK_PID")
  out=$("$LOADGEN" bulk "$1" "$2" "$SINK" "$MIB") || { echo "bulk $1 $2 failed" >&2; exit 1; }
  read -r secs rcpu <<<"$out"
  sink1=$(cpu_of "$SINK_PID")
  after=$([[ $3 == - ]] && echo 0 || cpu_of "$3")
  awk -v s="$secs" -v m="$MIB" -v b="$before" -v a="$after" -v r="$rcpu" -v s0="$sink0" -v s1="$sink1" \
    'BEGIN { printf "%.1f %.3f %.3f\n", m / s, (a - b) / (m / 1024), (r + s1 - s0) / (m / 1024) }'
}
# bulk NAME MODE PORT PID -> "MiB/s cpu-s/GiB lo-MiB/s hi-MiB/s share ends-cpu-s/GiB" (medians
# over RUNS). Each
# run is paired with a direct download just before it, and "share" is the median of the pairs'
# ratios: the ceiling is taken under the same load as the run it is compared with.
bulk() {
  local i d o tps=() cpus=() shares=() ends=()
  for ((i = 0; i < RUNS; i++)); do
    read -r d _ <<<"$(one_bulk direct 0 -)"
    read -r -a o <<<"$(one_bulk "$2" "$3" "$4")"
    tps+=("${o[0]}"); cpus+=("${o[1]}"); ends+=("${o[2]}")
    shares+=("$(awk -v a="${o[0]}" -v b="$d" 'BEGIN { printf "%.3f", a / b }')")
  done
  read -r tp tlo thi <<<"$(printf '%s\n' "${tps[@]}" | stats)"
  read -r cpu _ <<<"$(printf '%s\n' "${cpus[@]}" | stats)"
  read -r share _ <<<"$(printf '%s\n' "${shares[@]}" | stats)"
  read -r end _ <<<"$(printf '%s\n' "${ends[@]}" | stats)"
  echo "$tp $cpu $tlo $thi $share $end"
}
# one_setup MODE PORT >> FILE: one run's "p50 p99"
one_setup() {
  local out
  out=$("$LOADGEN" setup "$1" "$2" "$SINK" "$COUNT") || { echo "setup $1 failed" >&2; exit 1; }
  echo "$out"
}
# summarize FILE -> "p50 p99 p50-lo p50-hi p99-lo p99-hi" (medians over the runs in FILE)
summarize() {
  local a b lo50 hi50 lo99 hi99
  read -r a lo50 hi50 <<<"$(cut -d' ' -f1 "$1" | stats)"
  read -r b lo99 hi99 <<<"$(cut -d' ' -f2 "$1" | stats)"
  echo "$a $b $lo50 $hi50 $lo99 $hi99"
}

echo "velmo-node vs peers over loopback: $MIB MiB bulk downloads, $COUNT short exchanges each, medians of $RUNS runs"
D_TPS=(); D_ENDS=()
for ((i = 0; i < RUNS; i++)); do read -r d _ e <<<"$(one_bulk direct 0 -)"; D_TPS+=("$d"); D_ENDS+=("$e"); done
read -r D_TP D_TLO D_THI <<<"$(printf '%s\n' "${D_TPS[@]}" | stats)"
read -r D_END _ <<<"$(printf '%s\n' "${D_ENDS[@]}" | stats)"
for ((i = 0; i < RUNS; i++)); do one_setup direct 0 >>"$WORK/direct.setup"; done
read -r D_P50 D_P99 _ <<<"$(summarize "$WORK/direct.setup")"
printf '%-34s %10s MiB/s   set-up p50 %6s us  p99 %6s us\n' "direct loopback (ceiling)" "$D_TP" "$D_P50" "$D_P99"
printf '  spread over %d runs: %s-%s MiB/s\n' "$RUNS" "$D_TLO" "$D_THI"
printf '  sender and receiver: %s CPU-s/GiB\n' "$D_END"

row() { # label ours-mode ours-port ours-pid peer-mode peer-port peer-pid [chained]
  local o_tp o_cpu p_tp p_cpu o50 o99 p50 p99 o_lo o_hi p_lo p_hi o_sh p_sh os ps o_end p_end
  read -r o_tp o_cpu o_lo o_hi o_sh o_end <<<"$(bulk ours "$2" "$3" "$4")"
  read -r p_tp p_cpu p_lo p_hi p_sh p_end <<<"$(bulk peer "$5" "$6" "$7")"
  # Alternating runs, so a change in the machine's load falls on both sides alike.
  local i; : >"$WORK/ours.setup"; : >"$WORK/peer.setup"
  for ((i = 0; i < RUNS; i++)); do
    one_setup "$2" "$3" >>"$WORK/ours.setup"
    one_setup "$5" "$6" >>"$WORK/peer.setup"
  done
  read -r o50 o99 os <<<"$(summarize "$WORK/ours.setup")"
  read -r p50 p99 ps <<<"$(summarize "$WORK/peer.setup")"
  # The same exchanges with ours and the peer taken in turns connection by connection: on a
  # shared machine whose load swings within seconds, the fairer of the two comparisons.
  local pair il=()
  for ((i = 0; i < RUNS; i++)); do
    pair=$("$LOADGEN" setup-pair "$2" "$3" "$5" "$6" "$SINK" "$COUNT") || { echo "setup-pair $1 failed" >&2; exit 1; }
    il+=("$pair")
  done
  local r50 r50lo r50hi r99 r99lo r99hi
  read -r r50 r50lo r50hi <<<"$(printf '%s\n' "${il[@]}" | awk '{ printf "%.3f\n", $1 / $3 }' | stats)"
  read -r r99 r99lo r99hi <<<"$(printf '%s\n' "${il[@]}" | awk '{ printf "%.3f\n", $2 / $4 }' | stats)"
  echo
  echo "$1"
  printf '  ours %8s MiB/s (%.2f of ceiling)  %6s CPU-s/GiB   set-up p50 %6s us  p99 %6s us\n' "$o_tp" "$o_sh" "$o_cpu" "$o50" "$o99"
  printf '  peer %8s MiB/s (%.2f of ceiling)  %6s CPU-s/GiB   set-up p50 %6s us  p99 %6s us\n' "$p_tp" "$p_sh" "$p_cpu" "$p50" "$p99"
  awk -v ot="$o_tp" -v pt="$p_tp" -v oc="$o_cpu" -v pc="$p_cpu" -v o5="$o50" -v p5="$p50" -v o9="$o99" -v p9="$p99" 'BEGIN {
    printf "  ratios ours/peer: throughput %.2f  CPU per GiB %.2f  set-up p50 %.2f  p99 %.2f\n",
      ot / pt, (pc > 0 ? oc / pc : 0), o5 / p5, o9 / p9 }'
  spread ours "$o_lo $o_hi" "$os"
  spread peer "$p_lo $p_hi" "$ps"
  printf '  set-up in turns, connection by connection, %d runs: ratios ours/peer p50 %.2f (%.2f-%.2f)  p99 %.2f (%.2f-%.2f)\n' \
    "$RUNS" "$r50" "$r50lo" "$r50hi" "$r99" "$r99lo" "$r99hi"
  # When the cores are the limit (all busy, or shared with other work), a download gets the CPU
  # time it is given divided by what it costs in all: the direct one's sender and receiver
  # against those plus the relay. That ratio bounds the share of the ceiling. Not for a chain of
  # proxies, whose far end's cost is not counted.
  [[ ${8:-} == chained ]] && return
  awk -v d="$D_END" -v oe="$o_end" -v oc="$o_cpu" -v pe="$p_end" -v pc="$p_cpu" 'BEGIN {
    printf "  CPU-s/GiB of sender and receiver + relay: ours %.3f + %.3f, peer %.3f + %.3f (direct %.3f): share if CPU-bound ours %.2f  peer %.2f\n",
      oe, oc, pe, pc, d, (oe + oc > 0 ? d / (oe + oc) : 0), (pe + pc > 0 ? d / (pe + pc) : 0) }'
}
spread() { # who "tp-lo tp-hi" "p50-lo p50-hi p99-lo p99-hi"
  local t p
  read -r -a t <<<"$2"; read -r -a p <<<"$3"
  printf '  spread %s over %d runs: %s-%s MiB/s  p50 %s-%s us  p99 %s-%s us\n' "$1" "$RUNS" "${t[0]}" "${t[1]}" "${p[0]}" "${p[1]}" "${p[2]}" "${p[3]}"
}
row "SOCKS5: velmo-node vs microsocks" socks5 "$DIRECT_SOCKS" "$DIRECT_PID" socks5 "$MS_PORT" "$MS_PID"
row "HTTP CONNECT: velmo-node vs tinyproxy" http "$DIRECT_HTTP" "$DIRECT_PID" http "$TP_PORT" "$TP_PID"
row "shadowsocks aes-256-gcm to one ss-server: velmo-node vs ss-local" socks5 "$SS_SOCKS" "$SS_PID" socks5 "$SL_PORT" "$SL_PID" chained
if [[ $TROJAN == 1 ]]; then
  row "trojan (TLS 1.3) to one trojan server: velmo-node vs trojan client" socks5 "$TR_SOCKS" "$TR_PID" socks5 "$TC_PORT" "$TC_PID" chained
  # What one short exchange costs each side, and the server each one reaches, in CPU time.
  conn_cpu() { # PORT CLIENT-PID -> "client-us server-us"
    local c0 s0 c1 s1
    c0=$(cpu_of "$2"); s0=$(cpu_of "$TJ_PID")
    one_setup socks5 "$1" >/dev/null
    c1=$(cpu_of "$2"); s1=$(cpu_of "$TJ_PID")
    awk -v a="$c0" -v b="$c1" -v c="$s0" -v d="$s1" -v n="$COUNT" 'BEGIN { printf "%.0f %.0f", (b - a) * 1e6 / n, (d - c) * 1e6 / n }'
  }
  read -r OC OS <<<"$(conn_cpu "$TR_SOCKS" "$TR_PID")"
  read -r PC PS <<<"$(conn_cpu "$TC_PORT" "$TC_PID")"
  printf '  CPU per connection: ours %s us + trojan server %s us, peer %s us + trojan server %s us (one run of %d each)\n' \
    "$OC" "$OS" "$PC" "$PS" "$COUNT"
  if [[ -n ${OTHER_NODE:-} ]]; then
    ol=()
    for ((i = 0; i < RUNS; i++)); do
      ol+=("$("$LOADGEN" setup-pair socks5 "$TR_SOCKS" socks5 "$OT_SOCKS" "$SINK" "$COUNT")") || { echo "setup-pair trojan failed" >&2; exit 1; }
    done
    read -r q50 q50lo q50hi <<<"$(printf '%s\n' "${ol[@]}" | awk '{ printf "%.3f\n", $1 / $3 }' | stats)"
    read -r q99 q99lo q99hi <<<"$(printf '%s\n' "${ol[@]}" | awk '{ printf "%.3f\n", $2 / $4 }' | stats)"
    printf '  set-up in turns with %s, %d runs: ratios ours/other p50 %.2f (%.2f-%.2f)  p99 %.2f (%.2f-%.2f)\n' \
      "$OTHER_NODE" "$RUNS" "$q50" "$q50lo" "$q50hi" "$q99" "$q99lo" "$q99hi"
  fi
else
  echo
  echo "trojan: left out (trojan not installed)"
fi
