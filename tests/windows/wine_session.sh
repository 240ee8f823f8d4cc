#!/usr/bin/env bash
# One wine session for a test run: a fresh prefix and a private Xvfb.
#   wine_session.sh start STATE        make them (STATE is a folder of this run)
#   wine_session.sh run STATE EXE ...  run a Windows program in them
#   wine_session.sh stop STATE         end them and remove the prefix
set -euo pipefail

command="${1:?start, run or stop}"
state="${2:?state folder}"
shift 2

wine_bin="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wineserver_bin="$(command -v wineserver || echo /usr/lib/wine/wineserver)"

load_env() {
  # shellcheck source=/dev/null
  source "$state/env"
}

case "$command" in
start)
  if [ -f "$state/env" ]; then
    "$0" stop "$state" || true
  fi
  rm -rf "$state"
  mkdir -p "$state/prefix"
  # Xvfb picks a free display itself and writes its number to fd 3 once ready,
  # so parallel runs never collide. Large enough for a 1280 x 720 window at 200 %.
  setsid Xvfb -displayfd 3 -screen 0 3200x2000x24 -nolisten tcp \
    3>"$state/display" </dev/null >/dev/null 2>"$state/xvfb.log" &
  echo $! >"$state/xvfb.pid"
  for _ in $(seq 100); do
    [ -s "$state/display" ] && break
    sleep 0.1
  done
  if [ ! -s "$state/display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$state/xvfb.log" >&2
    exit 1
  fi
  cat >"$state/env" <<ENV
export WINEPREFIX="$state/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=":$(tr -d '\n' <"$state/display")"
ENV
  load_env
  # Kept alive between the test programs; ended by stop.
  setsid "$wineserver_bin" -p </dev/null >/dev/null 2>&1
  "$wine_bin" wineboot -i </dev/null >"$state/wineboot.log" 2>&1
  ;;
run)
  load_env
  exec "$wine_bin" "$@"
  ;;
stop)
  if [ -f "$state/env" ]; then
    load_env
    "$wineserver_bin" -k 2>/dev/null || true
  fi
  if [ -f "$state/xvfb.pid" ]; then
    kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
  fi
  rm -rf "$state/prefix" "$state/env"
  ;;
*)
  echo "unknown command: $command" >&2
  exit 2
  ;;
esac
