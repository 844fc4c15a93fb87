#!/usr/bin/env bash
# Crash recovery with real processes: the program connects through the reference helper with the
# desktop proxy on and is killed with SIGKILL; the user's exact earlier GNOME proxy settings must
# come back, once through "velmo --cleanup" and once through the next start of the program.
# Usage: crash_recovery.sh BUILD_DIR (cleanup|restart)
set -uo pipefail
build="$1"
variant="$2"
work="$(mktemp -d /tmp/velmo-crash-XXXXXX)"
pids=()
finish() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.err; do echo "--- $f"; tail -n 20 "$f"; done
  for f in "$work"/*.events; do echo "--- $f"; grep '^data:' "$f" | tail -n 20; done
  echo "--- proxy: $(gsettings get org.gnome.system.proxy mode) $(gsettings get org.gnome.system.proxy.http host)"
  [ -n "${port:-}" ] && echo "--- Init: $(call '{"method":"Init","args":[]}')"
  exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/../test_support/program_env.sh"
program_env "$work"
unset DISPLAY WAYLAND_DISPLAY

# The user's own settings: a manual proxy with exceptions and an auto-config URL kept aside.
seed_user_proxy
gsettings set org.gnome.system.proxy autoconfig-url 'http://wpad.corp.example/proxy.pac'
before="$(gsettings list-recursively org.gnome.system.proxy | sort)"
start_dev_backend "$build" "$work"

start_velmo() {  # start_velmo NAME -> sets velmo_pid, port, token
  "$build/velmo" --serve >"$work/$1.out" 2>"$work/$1.err" &
  velmo_pid="$!"
  pids+=("$velmo_pid")
  wait_for 60 grep -q 'velmo: serving' "$work/$1.out" || fail "velmo did not serve"
  local url
  url="$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-zA-Z]*' "$work/$1.out")"
  port="$(echo "$url" | sed 's|http://127.0.0.1:\([0-9]*\)/.*|\1|')"
  token="${url##*token=}"
  # What the page would be told (state changes, error dialogs), for the failure report.
  curl -sN "http://127.0.0.1:$port/bridge/events" -H "X-Velmo-Token: $token" >"$work/$1.events" 2>/dev/null &
  pids+=("$!")
}
call() {
  curl -sf -X POST "http://127.0.0.1:$port/bridge/call" -H "X-Velmo-Token: $token" \
    -H 'Content-Type: application/json' -d "$1"
}
ours() { [ "$(gsettings get org.gnome.system.proxy.http host)" = "'127.0.0.1'" ]; }

start_velmo first
call '{"method":"Toggle","args":[]}' | grep -q true || fail "Toggle refused"
wait_for 60 ours || fail "system proxy was never pointed at the tunnel"
backup="$LOCALAPPDATA/Velmo/proxy_backup.json"
entry="$XDG_CONFIG_HOME/autostart/velmo-restore-proxy.desktop"
[ -f "$backup" ] || fail "no backup while connected"
[ -f "$entry" ] || fail "no one-shot clean-up entry while connected"

kill -9 "$velmo_pid"
wait "$velmo_pid" 2>/dev/null
ours || fail "settings changed by the kill itself"
[ -f "$backup" ] && [ -f "$entry" ] || fail "backup or entry gone after the crash"

case "$variant" in
  cleanup)
    "$build/velmo" --cleanup || fail "velmo --cleanup exited $?"
    ;;
  restart)
    start_velmo second
    # The state must stay "off": recovery happens before any tunnel starts.
    call '{"method":"Init","args":[]}' | grep -q '"state":"off"' || fail "second start did not begin off"
    ;;
  *) fail "unknown variant $variant" ;;
esac

after="$(gsettings list-recursively org.gnome.system.proxy | sort)"
[ "$before" = "$after" ] || fail "settings not restored exactly: $(diff <(echo "$before") <(echo "$after"))"
[ ! -e "$backup" ] || fail "backup left behind"
[ ! -e "$entry" ] || fail "one-shot entry left behind"
echo "crash recovery ($variant): settings restored exactly"
