# The log collector in a session: source after session.sh (or on its own with
# LOCALAPPDATA, APPDATA and TEMP set). Solvark runs with collect-files on its
# search path and its output in $SOLVARK_OUT.
#
#   solvark_start BUILD_DIR    starts Solvark
#   solvark_stop               SIGTERM; fails unless it ends with exit 0

solvark_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SOLVARK_PID=
source "$solvark_top/tools/toolsupport/children.sh"

solvark_start() {
  local build=$1 out=${SOLVARK_OUT:-${SESSION:-/tmp}/solvark.out}
  PATH="$solvark_top/tools/collect-files:$PATH" "$build/src/thinClient/Solvark" > "$out" 2>&1 &
  SOLVARK_PID=$!
}

solvark_stop() {
  [ -n "$SOLVARK_PID" ] || return 0
  local pid=$SOLVARK_PID rc=0
  SOLVARK_PID=
  stop_children -TERM "$pid"
  wait "$pid" || rc=$?
  if [ "$rc" != 0 ]; then
    echo "FAIL: Solvark ended with exit $rc after SIGTERM" >&2
    return 1
  fi
  echo "Solvark stopped (exit 0)"
}
