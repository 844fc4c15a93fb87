# Shared set-up of the scripts that run the real program: a private home and XDG tree with
# keyfile GSettings, the user's own proxy settings, and the dev backend. Source it; the caller
# defines `fail` and the array `pids` (killed at exit).

wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

program_env() {  # program_env WORK: HOME, data and XDG folders of its own under WORK
  mkdir -p "$1"/{home,data/Velmo,config,share,runtime}
  chmod 700 "$1/runtime" "$1/data/Velmo"
  export HOME="$1/home" LOCALAPPDATA="$1/data" XDG_CONFIG_HOME="$1/config" \
    XDG_DATA_HOME="$1/share" XDG_RUNTIME_DIR="$1/runtime" GSETTINGS_BACKEND=keyfile
  unset XDG_CURRENT_DESKTOP
}

seed_user_proxy() {  # the user's own settings: a manual proxy with exceptions
  gsettings set org.gnome.system.proxy mode manual
  gsettings set org.gnome.system.proxy.http host user.proxy.example
  gsettings set org.gnome.system.proxy.http port 3128
  gsettings set org.gnome.system.proxy ignore-hosts "['*.corp.example', 'intranet']"
}

start_dev_backend() {  # start_dev_backend BUILD WORK: in psiphon mode; exports the VELMO_* values
  "$1/velmo-devbackend" "$2/backend" >"$2/backend.out" 2>"$2/backend.err" &
  pids+=("$!")
  wait_for 60 test -s "$2/backend.out" || fail "dev backend did not start"
  local info
  info="$(head -n 1 "$2/backend.out")"
  field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$info" "$1"; }
  curl -sf -X POST "$(field control_base)/control/config" -H 'Content-Type: application/json' \
    -d '{"tunnel_mode":"psiphon"}' >/dev/null || fail "control/config"
  export VELMO_API_BASE="$(field api_base)" VELMO_ROUTE_HOST="$(field route_host)" \
    VELMO_CHECK_URL="$(field check_url)" VELMO_PROBE_URL="$(field probe_url)" \
    VELMO_EXTRA_CA="$(field ca_file)"
}
