#!/usr/bin/env bash
# Operator files for a release package: each bad one stops with a message naming the value;
# a complete one passes. Also: a release configure without the operator's files stops, and
# scripts/package stops on a bad file before it configures anything.
# Usage: operator_file_test.sh SOURCE_DIR
set -uo pipefail
src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Stand-ins for the operator's files (their content is not looked at beyond the development mark).
for f in psiphon node; do printf '\177ELF' > "$work/$f.bin"; done
echo '{"PropagationChannelId":"0123456789ABCDEF"}' > "$work/config.json"
echo '3139322e302e322e3130' > "$work/servers.txt"
cp "$work/servers.txt" "$work/route-servers.txt"

good() {
  sed -e '/VELMO_PSIPHON_PAYLOAD\|VELMO_NODE_PAYLOAD\|VELMO_PSIPHON_CONFIG\|VELMO_PSIPHON_SERVER_LIST\|VELMO_ROUTE_SERVER_LIST/d' \
    "$src/packaging/release.example.cmake"
  cat <<EOT
set(VELMO_PSIPHON_PAYLOAD "$work/psiphon.bin" CACHE FILEPATH "")
set(VELMO_NODE_PAYLOAD "$work/node.bin" CACHE FILEPATH "")
set(VELMO_PSIPHON_CONFIG "$work/config.json" CACHE FILEPATH "")
set(VELMO_PSIPHON_SERVER_LIST "$work/servers.txt" CACHE FILEPATH "")
set(VELMO_ROUTE_SERVER_LIST "\${CMAKE_CURRENT_LIST_DIR}/route-servers.txt" CACHE FILEPATH "")
EOT
}

# check NAME FILE EXPECTED: EXPECTED empty means the file passes, else the message must hold it.
check() {
  local name="$1" file="$2" expected="$3" out rc
  out="$(cmake -DVELMO_OPERATOR_FILE="$file" -P "$src/cmake/CheckOperatorFile.cmake" 2>&1)"
  rc=$?
  if [ -z "$expected" ]; then
    [ "$rc" = 0 ] || fail "$name: refused: $out"
  else
    [ "$rc" != 0 ] || fail "$name: accepted"
    grep -qF -- "$expected" <<<"$out" || fail "$name: message lacks '$expected': $out"
  fi
}

good > "$work/good.cmake"
check "complete file" "$work/good.cmake" ""
check "the shipped example" "$src/packaging/release.example.cmake" "VELMO_PSIPHON_PAYLOAD is missing"

# name | sed expression applied to the good file | expected message
while IFS='|' read -r name expr expected; do
  sed -e "$expr" "$work/good.cmake" > "$work/case.cmake"
  check "$name" "$work/case.cmake" "$expected"
done <<EOT
missing API base|/VELMO_API_BASE/d|VELMO_API_BASE is missing
empty route host|s/"route.velmo.invalid"/""/|VELMO_ROUTE_HOST is missing
missing contact|/VELMO_PACKAGE_CONTACT/d|VELMO_PACKAGE_CONTACT is missing
http API base|s#"https://api.velmo.invalid"#"http://api.example.com"#|VELMO_API_BASE must be an https:// address, not "http://api.example.com"
API base without host|s#"https://api.velmo.invalid"#"https://"#|VELMO_API_BASE must be an https:// address
missing node payload|s#$work/node.bin#$work/absent.bin#|VELMO_NODE_PAYLOAD names a missing file: $work/absent.bin
payload is a folder|s#$work/psiphon.bin#$work#|VELMO_PSIPHON_PAYLOAD names a missing file
relative payload path|s#$work/psiphon.bin#psiphon.bin#|VELMO_PSIPHON_PAYLOAD must be an absolute path
missing route list|s#\${CMAKE_CURRENT_LIST_DIR}/route-servers.txt#$work/no-list.txt#|VELMO_ROUTE_SERVER_LIST names a missing file
EOT

# The development data the dev build generates is refused by its mark, plain or hex-encoded.
echo '{"SponsorId":"DEVELOPMENT-ONLY"}' > "$work/dev-config.json"
sed -e "s#$work/config.json#$work/dev-config.json#" "$work/good.cmake" > "$work/case.cmake"
check "development config" "$work/case.cmake" "VELMO_PSIPHON_CONFIG is development data"
printf '%s' "3132372e302e302e3120 $(printf 'DEVELOPMENT-ONLY' | od -An -tx1 | tr -d ' \n')" > "$work/dev-list.txt"
sed -e "s#$work/servers.txt#$work/dev-list.txt#" "$work/good.cmake" > "$work/case.cmake"
check "development server list" "$work/case.cmake" "VELMO_PSIPHON_SERVER_LIST is development data"

# scripts/package stops on the file before configuring a release build.
sed -e '/VELMO_API_BASE/d' "$work/good.cmake" > "$work/no-api.cmake"
out="$("$src/scripts/package" "$work/no-api.cmake" --out "$work/out" 2>&1)"
rc=$?
[ "$rc" != 0 ] || fail "scripts/package accepted a file without VELMO_API_BASE"
grep -qF "VELMO_API_BASE is missing" <<<"$out" || fail "scripts/package message: $out"
ls "$work/out"/*.deb >/dev/null 2>&1 && fail "scripts/package left a package behind"

# A release configure with no operator files stops at once and names the first of them.
out="$(cmake -S "$src" -B "$work/release" -G Ninja -DVELMO_DEV_BUILD=OFF -DVELMO_BUILD_TESTS=OFF 2>&1)"
rc=$?
[ "$rc" != 0 ] || fail "a release configure without payloads went through"
grep -qF "release build: VELMO_PSIPHON_PAYLOAD is missing" <<<"$out" || fail "release configure message: $out"

[ "$failures" = 0 ] && echo "all operator-file cases pass"
exit $((failures > 0))
