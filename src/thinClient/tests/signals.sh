#!/usr/bin/env bash
# Solvark stops in order on SIGTERM and SIGINT (exit 0), with no bus to talk to,
# and writes its log as it goes.
set -euo pipefail
bin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for sig in TERM INT; do
  LOCALAPPDATA="$dir/local" APPDATA="$dir/roaming" TEMP="$dir/temp" "$bin" > "$dir/out" 2>&1 &
  pid=$!
  log="$dir/local/Norvel/Tolq/LogCollection.log"
  for _ in $(seq 100); do grep -q "Waiting on mutex." "$log" 2>/dev/null && break; sleep 0.1; done
  grep -q "Waiting on mutex." "$log" || { echo "FAIL: no start in the log"; cat "$dir/out"; exit 1; }
  kill -$sig "$pid"
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || { echo "FAIL: exit $rc after SIG$sig"; exit 1; }
  for line in "Logging Started: LogCollection" "SIG_TERM caught." "Condition returned, stopping application." \
              "Exiting process."; do
    grep -qF "$line" "$log" || { echo "FAIL: '$line' missing after SIG$sig"; cat "$log"; exit 1; }
  done
  rm -rf "$dir/local"
done
echo PASS
