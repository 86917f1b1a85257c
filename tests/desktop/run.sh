#!/usr/bin/env bash
# Runs the desktop window tests on a private virtual X display (Xvfb), with a private D-Bus
# session and a notification catcher of our own, in a private HOME.
# Usage: run.sh TEST_BINARY CATCHER_BINARY [test arguments]
set -euo pipefail
tests=$1
catcher=$2
shift 2

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel_desktop_XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display number and writes it when the server is ready.
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1
fi

mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export DISPLAY=":$(head -n1 "$work/display")"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_SESSION_TYPE=x11
export NIMBREL_NOTIFY_LOG="$work/notifications.jsonl"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# Software rendering: the virtual display has no GPU.
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
touch "$NIMBREL_NOTIFY_LOG"

dbus-run-session -- bash -c '
  set -euo pipefail
  catcher=$1; tests=$2; shift 2
  coproc CATCHER { exec "$catcher" "$NIMBREL_NOTIFY_LOG"; }
  catcher_pid=$CATCHER_PID
  read -r -t 10 ready <&"${CATCHER[0]}" || { echo "notification catcher did not start"; exit 1; }
  status=0
  "$tests" "$@" || status=$?
  kill "$catcher_pid" 2>/dev/null || true
  exit $status
' bash "$catcher" "$tests" "$@"
