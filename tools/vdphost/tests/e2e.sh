#!/usr/bin/env bash
# The VMware-type channel end to end: hostedsim (hosted desktop, its agent, 1000-byte
# packets), vdphost loading the real libQuessel.so (and with it libTavrel.so), and
# streams of the real libBrimlet.so. Messages of one to many packets go thin ->
# hosted -> thin and come back intact and in order; the channel goes down and comes
# back with a new peer object. Run inside a network namespace.
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/vdphost-e2e-XXXXXX)
show_on_fail=(sim.out host.out echo.out)
source "$(dirname "$0")/../../toolsupport/peers.sh"
export LOCALAPPDATA="$work/local"
mkfifo "$work/sim.in" "$work/host.in"
"$build/tools/hostedsim/hostedsim" --agent --packet-size 1000 < "$work/sim.in" > "$work/sim.out" 2>&1 &
pids+=($!)
exec 7> "$work/sim.in"
wait_for "$work/sim.out" LISTENING
port=$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$work/sim.out" | head -n 1)
"$build/tools/vdphost/vdphost" --lib "$build/src/tc/Quessel/libQuessel.so" --port "$port" --journal \
  < "$work/host.in" > "$work/host.out" 2>&1 &
pids+=($!)
exec 8> "$work/host.in"
wait_for "$work/host.out" "TOKEN Tavrel"
wait_for "$work/host.out" READY
wait_for "$work/sim.out" "AGENT connected"
echo "echo EchoQ EchoBackQ" >&7

echo_round() {
  local size=$1 count=$2
  "$build/tools/streamecho/streamecho" --send EchoQ --receive EchoBackQ --count "$count" --size "$size" \
    --timeout 60 > "$work/echo.out" 2>&1 || fail "streamecho with $count messages of $size bytes"
  grep -q PASS "$work/echo.out" || fail "streamecho did not pass"
}
echo_round 10 20
echo_round 5000 5      # six packets each
echo_round 100000 1    # a hundred and more

# The host takes the channel down and brings it back with a new peer object.
echo "active 0" >&8
wait_for "$work/host.out" "OK active 0"
echo "active 1" >&8
wait_for "$work/host.out" "OK active 1"
echo_round 300 10

echo stats >&8
wait_for "$work/host.out" STATS
stats=$(grep STATS "$work/host.out" | tail -n 1)
echo "$stats"
[[ "$stats" == *" badreplies=0 "* ]] || fail "a received call was not answered ACK: $stats"
[[ "$stats" == *" threadinit=1" ]] || fail "thread-initialise not exactly once: $stats"
[ "$(grep -c "^JOURNAL CreateObject TavrelPeer options 1$" "$work/host.out")" = 2 ] ||
  fail "the peer object of the second session was not created"
echo PASS
