#!/usr/bin/env bash
# The end of the session with real processes: the desktop program connects through the reference
# helper with the desktop proxy on (auto-connect), then the session ends; the user's exact
# earlier GNOME proxy settings must be back and the program must exit 0.
# The end comes as a signal, or from a fake logind (PrepareForShutdown on a private system bus; the
# proxy must be back when the program closes its inhibitor) or a fake GNOME session manager
# (EndSession; the proxy must be back when the program answers).
# Usage: session_end.sh BUILD_DIR sigterm|sighup|sigint|login1|sm   (needs a display: xvfb-run)
set -uo pipefail
build="$1"
variant="$2"
if [ -z "${DISPLAY:-}" ]; then echo "no display"; exit 77; fi
work="$(mktemp -d /tmp/velmo-session-XXXXXX)"
pids=()
finish() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  [ -n "${DBUS_SESSION_BUS_PID:-}" ] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null
  [ -n "${system_bus_pid:-}" ] && kill "$system_bus_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.err "$work"/peer.out; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
  echo "--- proxy: $(gsettings get org.gnome.system.proxy mode) $(gsettings get org.gnome.system.proxy.http host)"
  exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/../test_support/program_env.sh"
program_env "$work"
# A session bus of its own: no tray, no desktop services of the machine's.
eval "$(dbus-launch --sh-syntax)"

seed_user_proxy
before="$(gsettings list-recursively org.gnome.system.proxy | sort)"
start_dev_backend "$build" "$work"

# The fake service is there before the program starts, as the desktop's would be.
case "$variant" in
  login1)
    { read -r system_bus; read -r system_bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
    export DBUS_SYSTEM_BUS_ADDRESS="$system_bus"
    ;;
esac
case "$variant" in
  login1|sm)
    "$build/tests/tray_session_peer" "$variant" "$work/go" >"$work/peer.out" 2>"$work/peer.err" &
    peer_pid="$!"
    pids+=("$peer_pid")
    wait_for 30 grep -q ready "$work/peer.out" || fail "fake $variant did not start"
    ;;
esac

# Connects by itself once the page is up.
printf '{\n  "auto_connect": true\n}\n' >"$work/data/Velmo/settings.json"
chmod 600 "$work/data/Velmo/settings.json"
"$build/velmo" >"$work/velmo.out" 2>"$work/velmo.err" &
velmo_pid="$!"
pids+=("$velmo_pid")
ours() { [ "$(gsettings get org.gnome.system.proxy.http host)" = "'127.0.0.1'" ]; }
wait_for 90 ours || fail "system proxy was never pointed at the tunnel"
grep -q 'no StatusNotifierWatcher' "$work/velmo.err" || fail "a tray was found on a bus without one"

case "$variant" in
  sigterm) kill -TERM "$velmo_pid" ;;
  sighup) kill -HUP "$velmo_pid" ;;
  sigint) kill -INT "$velmo_pid" ;;
  login1|sm)
    touch "$work/go"
    wait "$peer_pid" || fail "fake $variant saw no answer"
    grep -qx "host-at-answer='user.proxy.example'" "$work/peer.out" ||
      fail "answered before the proxy was back: $(cat "$work/peer.out")"
    ;;
  *) fail "unknown variant $variant" ;;
esac
# A second signal while the end is running must not start it again.
sleep 0.05
kill -TERM "$velmo_pid" 2>/dev/null
status=124
for _ in $(seq 300); do
  if ! kill -0 "$velmo_pid" 2>/dev/null; then wait "$velmo_pid"; status=$?; break; fi
  sleep 0.1
done
[ "$status" -eq 0 ] || fail "velmo exited with $status"
[ "$(grep -c 'session end: ending' "$work/velmo.err")" -eq 1 ] || fail "the end path did not run exactly once"

after="$(gsettings list-recursively org.gnome.system.proxy | sort)"
[ "$before" = "$after" ] || fail "settings not restored exactly: $(diff <(echo "$before") <(echo "$after"))"
[ ! -e "$work/data/Velmo/proxy_backup.json" ] || fail "backup left behind"
echo "session end ($variant): settings restored exactly, exit 0"
