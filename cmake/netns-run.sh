#!/bin/sh
# Runs a command in a network namespace of its own with loopback up, so that
# tests binding fixed ports run in parallel and never meet running processes.
set -e
extra=
[ "$(id -u)" = 0 ] || extra=--map-root-user
exec unshare --net $extra -- sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
