#!/usr/bin/env bash
# stop_children signals this shell's live children and leaves alone a pid that
# belongs to anyone else: a grandchild (as a reused pid would be), init, or a
# pid no process holds.
set -u
source "$(dirname "$0")/../children.sh"
fail() { echo "FAIL: $*"; exit 1; }

sleep 60 & child=$!
# A process that is not our child: the subshell's own child, its pid printed.
exec 3< <(sleep 60 & echo $!; wait)
read -r other <&3
[ -e "/proc/$other" ] || fail "the other process did not start"
sleep 0.01 & gone=$!
wait "$gone"

stop_children "$child" "$other" "$gone" 1 999999999 ""
wait "$child"; rc=$?
[ "$rc" = 143 ] || fail "the child ended with $rc, not by SIGTERM"
[ -e "/proc/$other" ] || fail "a process that is not our child was signalled"
kill -0 1 2>/dev/null || [ "$(id -u)" != 0 ] || fail "init is gone"

sleep 60 & child=$!
# A signal that fails (here one the system does not know; in use, a child that
# ends between the look and the signal) does not end a caller under set -e.
out=$(set -e; stop_children -NOSUCHSIGNAL "$child"; echo went-on)
[ "$out" = went-on ] || fail "a failed signal ended the caller under set -e"
stop_children -KILL "$child"
wait "$child"; rc=$?
[ "$rc" = 137 ] || fail "-KILL: the child ended with $rc"
kill "$other"
echo PASS
