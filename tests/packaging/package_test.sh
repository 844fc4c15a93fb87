#!/usr/bin/env bash
# The development package built from the dev build, looked at as a user's system would see it.
# Usage: package_test.sh CASE SOURCE_DIR BUILD_DIR APP_ID
#   build        scripts/package --dev into BUILD_DIR/package-test (the other cases read it)
#   refuse       cpack on the dev build without asking for a development package
#   contents     dpkg-deb -c lists exactly the expected paths; control fields
#   validate     desktop-file-validate, appstreamcli validate --no-net, lintian without errors
#   program      the extracted velmo answers --version and --help, creating nothing
#   wmclass      the extracted velmo's window has the launcher's StartupWMClass (xprop), and its
#                page's web process loads the installed extension
#   maintscripts postinst/postrm/prerm against a throw-away root
set -uo pipefail
case_="$1" src="$2" build="$3" appid="$4"
out="$build/package-test"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
  [ "$failures" = 0 ] && echo "$case_: pass"
  exit $((failures > 0))
}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

deb() {
  local found=("$out"/velmo-development_*.deb)
  [ -f "${found[0]}" ] || { echo "no package in $out: the build case failed"; exit 1; }
  echo "${found[0]}"
}

case "$case_" in
build)
  rm -rf "$out"
  "$src/scripts/package" --dev --out "$out" || fail "scripts/package --dev failed"
  deb >/dev/null
  ;;

refuse)
  msg="$(cpack --config "$build/CPackConfig.cmake" -B "$work" 2>&1)"
  [ $? != 0 ] || fail "cpack packaged a dev build without being asked"
  grep -qF "scripts/package --dev" <<<"$msg" || fail "refusal does not say how: $msg"
  ls "$work"/*.deb >/dev/null 2>&1 && fail "a package was written"
  ;;

contents)
  pkg="$(deb)"
  name="$(dpkg-deb -f "$pkg" Package)"
  [ "$name" = velmo-development ] || fail "package name $name"
  [ "$(dpkg-deb -f "$pkg" Version)" = 1.2.94-98 ] || fail "version $(dpkg-deb -f "$pkg" Version)"
  grep -q 'development build, not for distribution' <<<"$(dpkg-deb -f "$pkg" Description)" ||
    fail "description does not say it is a development build"
  depends="$(dpkg-deb -f "$pkg" Depends)"
  for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libssl3; do
    grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
  done
  {
    echo ./usr/bin/velmo
    echo ./usr/lib/velmo/page-process/libvelmo-page-process.so
    echo "./usr/share/applications/$appid.desktop"
    echo "./usr/share/metainfo/$appid.metainfo.xml"
    echo ./usr/share/man/man1/velmo.1.gz
    echo "./usr/share/icons/hicolor/scalable/apps/$appid.svg"
    for s in 16 22 24 32 48 64 128 256; do echo "./usr/share/icons/hicolor/${s}x$s/apps/$appid.png"; done
    for f in copyright changelog.Debian.gz flag-icons.LICENSE world-atlas.LICENSE; do
      echo "./usr/share/doc/$name/$f"
    done
  } > "$work/files"
  # Every parent folder of those files, and nothing else.
  while read -r f; do
    d="$(dirname "$f")"
    while [ "$d" != . ]; do echo "$d/"; d="$(dirname "$d")"; done
  done < "$work/files" > "$work/dirs"
  cat "$work/files" "$work/dirs" | sort -u > "$work/expected"
  dpkg-deb -c "$pkg" | awk '{print $6}' | sort > "$work/actual"
  diff -u "$work/expected" "$work/actual" || fail "package paths differ (- expected, + actual)"
  # Owned by root, executables and folders 0755, the rest 0644.
  dpkg-deb -c "$pkg" | awk '$2 != "root/root" {print "owner: " $0}
    $1 ~ /^d/ && $1 != "drwxr-xr-x" {print "mode: " $0}
    $1 ~ /^-/ && $6 == "./usr/bin/velmo" && $1 != "-rwxr-xr-x" {print "mode: " $0}
    $1 ~ /^-/ && $6 != "./usr/bin/velmo" && $1 != "-rw-r--r--" {print "mode: " $0}' > "$work/bad"
  [ -s "$work/bad" ] && fail "ownership or modes: $(cat "$work/bad")"
  ;;

validate)
  pkg="$(deb)"
  dpkg-deb -x "$pkg" "$work/root"
  desktop-file-validate "$work/root/usr/share/applications/$appid.desktop" || fail "desktop-file-validate"
  grep -qx "StartupWMClass=$appid" "$work/root/usr/share/applications/$appid.desktop" || fail "StartupWMClass"
  grep -qx "Icon=$appid" "$work/root/usr/share/applications/$appid.desktop" || fail "Icon"
  appstreamcli validate --no-net --pedantic "$work/root/usr/share/metainfo/$appid.metainfo.xml" ||
    fail "appstreamcli validate"
  for s in 16 22 24 32 48 64 128 256; do
    size="$(identify -format '%wx%h' "$work/root/usr/share/icons/hicolor/${s}x$s/apps/$appid.png" 2>&1)"
    [ "$size" = "${s}x$s" ] || fail "icon ${s}x$s is $size"
  done
  # Every option of --help has its entry in the manual page.
  man="$(zcat "$work/root/usr/share/man/man1/velmo.1.gz")"
  for opt in autostart cleanup uninstall serve help version; do
    grep -qF -- ".B \\-\\-$opt" <<<"$man" || grep -qF -- ".BR \\-\\-$opt" <<<"$man" || fail "velmo.1 lacks --$opt"
  done
  lintian --fail-on error --display-level '>=warning' "$pkg" > "$work/lintian" 2>&1
  rc=$?
  cat "$work/lintian"
  [ "$rc" = 0 ] || fail "lintian reports errors"
  # Each warning left is explained in the README.
  for tag in $(awk '/^W: / {print $3}' "$work/lintian" | sort -u); do
    grep -qF "\`$tag\`" "$src/README.md" || fail "lintian warning $tag is not explained in README.md"
  done
  ;;

program)
  pkg="$(deb)"
  dpkg-deb -x "$pkg" "$work/root"
  mkdir -m 700 "$work/run"
  for args in --version --help; do
    text="$(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
      "$work/root/usr/bin/velmo" $args 2>/dev/null)"
    [ $? = 0 ] || fail "velmo $args exit status"
    case "$args" in
      --version) grep -qx 'velmo 1.2.94 (build 98), development build' <<<"$text" || fail "--version: $text" ;;
      --help) for opt in --autostart --cleanup --uninstall --serve --help --version; do
                grep -qF -- "  $opt" <<<"$text" || fail "--help lacks $opt"
              done ;;
    esac
  done
  [ -e "$work/home" ] && fail "a data folder or home was created: $(find "$work/home")"
  [ -z "$(ls -A "$work/run")" ] || fail "the runtime folder was touched: $(ls -A "$work/run")"
  ;;

wmclass)
  [ -n "${DISPLAY:-}" ] || { echo "needs a display (xvfb-run)"; exit 1; }
  pkg="$(deb)"
  dpkg-deb -x "$pkg" "$work/root"
  want="$(sed -n 's/^StartupWMClass=//p' "$work/root/usr/share/applications/$appid.desktop")"
  [ "$want" = "$appid" ] || fail "StartupWMClass is '$want'"
  mkdir -p -m 700 "$work/home" "$work/run"
  env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
    ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} ${DBUS_SESSION_BUS_ADDRESS:+DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"} \
    GSETTINGS_BACKEND=keyfile LANG=C.UTF-8 "$work/root/usr/bin/velmo" > "$work/velmo.log" 2>&1 &
  pid=$!
  found=""
  # Other tests share the display: only shown windows of this process count (GDK's hidden
  # group leader window keeps the class GTK gave it before the program named itself).
  for _ in $(seq 1 240); do
    for id in $(xwininfo -root -tree 2>/dev/null | awk '/^ +0x/ {print $1}'); do
      if xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -qx "_NET_WM_PID(CARDINAL) = $pid" &&
         xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
        class="$(xprop -id "$id" WM_CLASS 2>/dev/null)"
        case "$class" in *'"'*) found="$class"; break 2 ;; esac
      fi
    done
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  # The installed program finds its web process extension: the page's web process maps it.
  # The window may show before that process has started under load, so wait for it a while.
  extension=""
  for _ in $(seq 1 120); do
    for child in $(pgrep -P "$pid"); do
      [ "$(cat "/proc/$child/comm" 2>/dev/null)" = WebKitWebProces ] || continue
      grep -q "$work/root/usr/lib/velmo/page-process/libvelmo-page-process.so" "/proc/$child/maps" 2>/dev/null &&
        extension=yes
    done
    [ -n "$extension" ] || [ -z "$found" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ "$found" = "WM_CLASS(STRING) = \"$want\", \"$want\"" ] ||
    fail "window class '$found', launcher wants '$want'; log: $(tail -5 "$work/velmo.log")"
  [ -n "$extension" ] || fail "the page's web process did not load the installed extension"
  ;;

maintscripts)
  pkg="$(deb)"
  dpkg-deb -e "$pkg" "$work/control"
  root="$work/root"
  dpkg-deb -x "$pkg" "$root"
  # The icon theme's index, as hicolor-icon-theme would have put it there.
  cp /usr/share/icons/hicolor/index.theme "$root/usr/share/icons/hicolor/"
  # Fakes that record any attempt to reach this machine's users.
  mkdir "$work/bin"
  for tool in loginctl runuser getent; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$work/calls" > "$work/bin/$tool"
  done
  printf '#!/bin/sh\necho "loginctl $*" >> "%s"\necho "4242 alice"\n' "$work/calls" > "$work/bin/loginctl"
  printf '#!/bin/sh\necho "alice:x:4242:4242::/home/alice:/bin/sh"\n' > "$work/bin/getent"
  chmod +x "$work/bin"/*
  fakepath="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin"
  snapshot() { (cd "$root" && find . -type f -exec md5sum {} + | sort -k2); }
  host_before="$(stat -c '%Y' /usr/share/icons/hicolor/icon-theme.cache /usr/share/applications/mimeinfo.cache 2>/dev/null)"

  # script ACTION DPKG_ROOT: runs a maintainer script and lists the files it changed in the root.
  run() {
    local script="$1" action="$2" dpkgroot="$3"
    snapshot > "$work/before"
    env -i PATH="$fakepath" ${dpkgroot:+DPKG_ROOT="$dpkgroot"} sh "$work/control/$script" "$action" ||
      fail "$script $action failed"
    snapshot > "$work/after"
    diff "$work/before" "$work/after" | awk '/^[<>]/ {print $3}' | sort -u
  }
  changed="$(run postinst configure "$root")"
  [ "$changed" = "$(printf './usr/share/applications/mimeinfo.cache\n./usr/share/icons/hicolor/icon-theme.cache')" ] ||
    fail "postinst changed: $changed"
  grep -qa "$appid" "$root/usr/share/icons/hicolor/icon-theme.cache" || fail "the icon cache lacks $appid"

  # dpkg removes the files, then runs postrm: the caches forget the icon.
  dpkg-deb -c "$pkg" | awk '$1 ~ /^-/ {print $6}' | (cd "$root" && xargs rm -f)
  changed="$(run postrm remove "$root")"
  grep -q icon-theme.cache <<<"$changed" || fail "postrm did not refresh the icon cache: $changed"
  cache="$root/usr/share/icons/hicolor/icon-theme.cache"
  [ -f "$cache" ] && grep -qa "$appid" "$cache" && fail "the icon cache still names $appid"
  changed="$(run postrm purge "$root")"
  grep -v 'cache$' <<<"$changed" | grep -q . && fail "postrm purge changed: $changed"

  # prerm: nothing for another root or an upgrade; for this machine, the cleanup as each user.
  changed="$(run prerm remove "$root")"
  [ -z "$changed" ] || fail "prerm changed: $changed"
  [ -e "$work/calls" ] && fail "prerm reached users for another root: $(cat "$work/calls")"
  run prerm upgrade "" > /dev/null
  [ -e "$work/calls" ] && fail "prerm upgrade reached users: $(cat "$work/calls")"
  changed="$(run prerm remove "")"
  [ -z "$changed" ] || fail "prerm changed: $changed"
  expected="loginctl list-users --no-legend
runuser -u alice -- env -i PATH=/usr/bin:/bin HOME=/home/alice USER=alice XDG_RUNTIME_DIR=/run/user/4242 DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus timeout 30 /usr/bin/velmo --cleanup --uninstall"
  [ "$(cat "$work/calls")" = "$expected" ] || fail "prerm calls: $(cat "$work/calls")"
  host_after="$(stat -c '%Y' /usr/share/icons/hicolor/icon-theme.cache /usr/share/applications/mimeinfo.cache 2>/dev/null)"
  [ "$host_before" = "$host_after" ] || fail "this machine's caches changed"
  ;;

*) echo "unknown case $case_"; exit 2 ;;
esac
finish
