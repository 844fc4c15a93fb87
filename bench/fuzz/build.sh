#!/usr/bin/env bash
# Builds the libFuzzer target for velmo-node's parsers with clang (ASan + UBSan) and, with
# "run", fuzzes for a while:
#   bench/fuzz/build.sh [OUT_DIR]            -> OUT_DIR/fuzz_parsers (default /tmp/velmo-fuzz)
#   bench/fuzz/build.sh OUT_DIR run [SECS]   -> also runs it for SECS seconds (default 60)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${1:-/tmp/velmo-fuzz}
mkdir -p "$OUT/corpus"
CXX=${CXX:-clang++}
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT/helper" -I"$ROOT/src" \
  "$ROOT/bench/fuzz/fuzz_parsers.cpp" \
  "$ROOT/helper/http_head.cpp" "$ROOT/helper/chunked_scanner.cpp" "$ROOT/helper/socks5_codec.cpp" \
  "$ROOT/helper/line_reader.cpp" "$ROOT/helper/url.cpp" "$ROOT/helper/probe_request.cpp" \
  "$ROOT/src/common/json.cpp" \
  -o "$OUT/fuzz_parsers"
echo "built $OUT/fuzz_parsers"
if [[ ${2:-} == run ]]; then
  # Seeds: one valid input per parser.
  printf '\x00GET http://a:1/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n' >"$OUT/corpus/http"
  printf '\x01\x05\x01\x00\x05\x01\x00\x03\x01a\x00\x50' >"$OUT/corpus/socks"
  printf '\x02{"id":"1","network":{"dns":[]},"out":{"type":"direct"},"timeout_ms":5,"url":"http://a/"}\n' >"$OUT/corpus/line"
  printf '\x034\r\nWiki\r\n0\r\n\r\n' >"$OUT/corpus/chunked"
  printf '\x04socks5://u:p@[::1]:1080/x' >"$OUT/corpus/url"
  { printf '\x05{"token":"t","type":"call","id":1,"method":"Init","args":'; head -c 300 /dev/zero | tr '\0' '['; printf '1'; head -c 300 /dev/zero | tr '\0' ']'; printf '}'; } >"$OUT/corpus/json"
  "$OUT/fuzz_parsers" -max_total_time="${3:-60}" -max_len=65536 "$OUT/corpus"
fi
