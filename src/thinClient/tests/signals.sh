#!/usr/bin/env bash
# Solvark stops in order on SIGTERM and SIGINT (exit 0), with no bus to talk to,
# and writes its log as it goes; also on a SIGTERM during its start-up.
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

# A SIGTERM that comes while start-up waits to open its log file (a FIFO nobody
# reads yet) waits for the start-up to finish, and the program then stops in order.
log="$dir/local/Norvel/Tolq/LogCollection.log"
mkdir -p "$(dirname "$log")"
mkfifo "$log"
LOCALAPPDATA="$dir/local" APPDATA="$dir/roaming" TEMP="$dir/temp" "$bin" > "$dir/out" 2>&1 &
pid=$!
opening() {
  [ "$(cat "/proc/$pid/wchan" 2>/dev/null)" = wait_for_partner ] ||
    [ "$(cut -d' ' -f1 "/proc/$pid/syscall" 2>/dev/null)" = 257 ]
}
for _ in $(seq 300); do opening && break; sleep 0.1; done
opening || { echo "FAIL: the start-up did not reach the log file"; kill -KILL "$pid"; exit 1; }
kill -TERM "$pid"
cat "$log" > "$dir/early.log" &
reader=$!
rc=0
wait "$pid" || rc=$?
# The reader waits for a writer that never came if the program died first.
[ "$rc" = 0 ] || { kill "$reader" 2>/dev/null; echo "FAIL: exit $rc after SIGTERM at start-up"; exit 1; }
wait "$reader"
for line in "Logging Started: LogCollection" "Waiting on mutex." "SIG_TERM caught." \
            "Condition returned, stopping application." "Exiting process."; do
  grep -qF "$line" "$dir/early.log" || { echo "FAIL: '$line' missing after SIGTERM at start-up"; cat "$dir/early.log"; exit 1; }
done
echo PASS
