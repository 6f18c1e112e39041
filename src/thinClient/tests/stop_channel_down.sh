#!/usr/bin/env bash
# Solvark stopped by SIGTERM while its channel goes down, many times over: the
# channel library's stream workers tell it the streams went away while it releases
# them. Every stop ends with exit 0 (in the sanitizer tree, with no report).
# hostedsim plays the hosted side of the collector's two queues, vdihost carries the
# channel with the real libTavrel.so. Run inside a network namespace.
#   stop_channel_down.sh BUILD_DIR [ROUNDS]
set -euo pipefail
trap "" PIPE  # a peer that has ended leaves its input pipe without a reader
build=$1
rounds=${2:-40}
work=$(mktemp -d /tmp/solvark-stop-XXXXXX)
show_on_fail=(sim.out host.out solvark.out local/Norvel/Tolq/LogCollection.log)
source "$(dirname "$0")/../../../tools/toolsupport/peers.sh"
export LOCALAPPDATA="$work/local" APPDATA="$work/roaming" TEMP="$work/temp"
mkdir -p "$TEMP"
log="$LOCALAPPDATA/Norvel/Tolq/LogCollection.log"
count() {
  local n
  n=$(grep -c -F -- "$2" "$1" 2>/dev/null) || true
  echo "${n:-0}"
}

mkfifo "$work/sim.in" "$work/host.in"
"$build/tools/hostedsim/hostedsim" --agent < "$work/sim.in" > "$work/sim.out" 2>&1 &
pids+=($!)
exec 7> "$work/sim.in"
wait_for "$work/sim.out" LISTENING
port=$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$work/sim.out" | head -n 1)
"$build/tools/vdihost/vdihost" --lib "$build/src/tc/SharedLib/libTavrel.so" --type 1 --port "$port" \
  < "$work/host.in" > "$work/host.out" 2>&1 &
pids+=($!)
exec 8> "$work/host.in"
wait_for "$work/sim.out" "AGENT connected"
# The hosted side of both of the collector's queues.
echo "echo LogCollectionPush LogCollectionPull" >&7

for round in $(seq "$rounds"); do
  up=$(count "$log" "Sending Stream available: 1")
  "$build/src/thinClient/Solvark" > "$work/solvark.out" 2>&1 &
  pid=$!
  pids+=($pid)
  # Both streams are up once the agents have routed the queues.
  for _ in $(seq 300); do [ "$(count "$log" "Sending Stream available: 1")" -gt "$up" ] && break; sleep 0.1; done
  [ "$(count "$log" "Sending Stream available: 1")" -gt "$up" ] || fail "round $round: the streams did not come up"
  # The stop and the channel's end meet at a different point each round.
  kill -TERM "$pid"
  sleep "$(printf '0.%03d' $((round * 7 % 30 * 10)))"
  echo "active 0" >&8
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || fail "round $round: Solvark ended with exit $rc"
  grep -q "runtime error:\|ERROR: AddressSanitizer" "$work/solvark.out" && fail "round $round: sanitizer report"
  echo "active 1" >&8
done
echo "PASS $rounds stops"
