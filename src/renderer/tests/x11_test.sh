#!/usr/bin/env bash
# The video windows on a real X server: starts Xvfb on a free display and the
# session-window stand-in, then runs the X11 cases of the renderer with the X11
# window layer. Arguments: the test binary, the sessionwindow binary.
set -euo pipefail
tests=$1
sessionwindow=$2
work=$(mktemp -d /tmp/tolq-x11-XXXXXX)
pids=()
. "$(dirname "$0")/../../../tools/toolsupport/children.sh"
cleanup() {
  local p
  for p in "${pids[@]}"; do stop_children "$p"; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
exec 3>&-

mkfifo "$work/session.in"
"$sessionwindow" --class CtxICADisp --size 1200x700 --position 40,50 < "$work/session.in" > "$work/session.out" 2>&1 &
pids+=($!)
exec 4> "$work/session.in"
for _ in $(seq 100); do grep -q '^WINDOW ' "$work/session.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^WINDOW ' "$work/session.out" || { echo "no session window"; cat "$work/session.out"; exit 1; }
export TOLQ_SESSION_XID=$(sed -n 's/^WINDOW //p' "$work/session.out")
export TOLQ_WINDOWS=x11 TOLQ_X11_SCREENSHOT="$work/remote.xwd"
echo "display $DISPLAY, session window $TOLQ_SESSION_XID"
# Skipped or missing cases must not pass for a run.
"$tests" --gtest_filter='X11*' | tee "$work/tests.out"
grep -q '^\[  PASSED  \] 1 test' "$work/tests.out" || { echo "the X11 case did not run"; exit 1; }
exec 4>&-
