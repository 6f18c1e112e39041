# Sourced by the end-to-end scripts that start peers over fifos in a work
# directory. Set first: `work` (the directory, removed at exit) and
# `show_on_fail` (files under it whose last lines a failure prints). Add the
# peers' process ids to `pids`; fds 7 and 8, when open, are told to quit.
source "$(dirname "${BASH_SOURCE[0]}")/children.sh"
pids=()
cleanup() {
  { echo quit >&7; } 2>/dev/null || true
  { echo quit >&8; } 2>/dev/null || true
  for p in "${pids[@]}"; do stop_children "$p"; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "${show_on_fail[@]}"; do [ -f "$work/$f" ] && { echo "---- $f" >&2; tail -n 40 "$work/$f" >&2; }; done
  exit 1
}
# wait_for FILE PATTERN [SECONDS]
wait_for() {
  for _ in $(seq $((${3:-30} * 10))); do grep -q -F -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "no '$2' in $(basename "$1")"
}
# expect_line FILE PATTERN [SECONDS]: the next line of FILE after line `cursor` that
# holds PATTERN, in LINE; `cursor` moves to it.
cursor=0
expect_line() {
  local n
  for _ in $(seq $((${3:-30} * 10))); do
    n=$(tail -n +$((cursor + 1)) "$1" | grep -n -F -m 1 -- "$2" | cut -d: -f1 || true)
    if [ -n "$n" ]; then
      cursor=$((cursor + n))
      LINE=$(sed -n "${cursor}p" "$1")
      return 0
    fi
    sleep 0.1
  done
  fail "no '$2' in $(basename "$1") after line $cursor"
}
