#!/bin/sh
# Runs a command in a network namespace of its own with loopback up, so that
# tests binding fixed ports run in parallel and never meet running processes.
# Whatever the command leaves running in the namespace is killed when it ends:
# a test that dies at once (a sanitizer's report, a crash) skips its own clean-up,
# and the peers it started would hold the output open until CTest's time-out.
set -e
extra=
[ "$(id -u)" = 0 ] || extra=--map-root-user
exec unshare --net $extra -- sh -c '
ip link set lo up
rc=0
"$@" || rc=$?
ns=$(readlink /proc/$$/ns/net)
for p in /proc/[0-9]*; do
  pid=${p#/proc/}
  [ "$pid" != $$ ] && [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$ns" ] && kill -KILL "$pid" 2>/dev/null
done
exit $rc' netns-run "$@"
