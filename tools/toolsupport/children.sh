# Sourced by scripts that stop the processes they started. Bash reaps a child the
# moment it ends, and the system may then give its pid to any other process (a
# test running beside this one): only pids that are still this shell's children
# are signalled.
#   stop_children [-SIGNAL] PID...
stop_children() {
  local sig=-TERM p stat
  case ${1:-} in -*) sig=$1; shift ;; esac
  for p in "$@"; do
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    # Past the name in parentheses: state, then the parent's pid.
    stat=${stat##*) }
    stat=${stat#* }
    # It may end between the look and the signal: no error then, also under set -e.
    if [ "${stat%% *}" = "$$" ]; then kill "$sig" "$p" 2>/dev/null || true; fi
  done
  return 0
}
