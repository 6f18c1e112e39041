#!/bin/sh
# Builds tests/c_app.c as an outside application does (a C compiler, the
# library's include folders, no Qt, linked to libDorsel.so) and runs it against
# the stand-in service. Arguments: CC LIBDIR QMXSERVICE INCLUDE... [-- FLAG...]
set -e
cc=$1 libdir=$2 service=$3
shift 3
includes= flags=
while [ $# -gt 0 ] && [ "$1" != -- ]; do includes="$includes -I$1"; shift; done
[ "${1:-}" = -- ] && shift && flags="$*"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
. "$(dirname "$0")/../../../tools/toolsupport/children.sh"
trap 'stop_children $pid; rm -rf "$work"' EXIT
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror $includes "$here/c_app.c" -o "$work/c_app" \
  -pthread -L"$libdir" -lDorsel -Wl,-rpath,"$libdir" $flags
"$service" --serve --port 2755 > "$work/service.out" 2>&1 &
pid=$!
i=0
until grep -q listening "$work/service.out"; do
  i=$((i + 1))
  [ $i -lt 600 ] || { echo "no stand-in service"; cat "$work/service.out"; exit 1; }
  sleep 0.05
done
QMX_IPC_PORT=2755 QMX_IPC_CONN_TRIES=20 "$work/c_app"
