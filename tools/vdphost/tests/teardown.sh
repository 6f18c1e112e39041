#!/usr/bin/env bash
# A session ends with a packet in flight: the hosted side holds its answer back, the
# host destroys the plug-in instance while the channel library still waits for it and
# resends, calls the destroyed instance's sinks, destroys it again, and starts the
# next session's instance. The host must live through all of it (run in the sanitizer
# tree, a late send into the destroyed instance is a reported use after free) and end
# with status 0. Run inside a network namespace.
set -euo pipefail
trap "" PIPE  # a peer that has ended leaves its input pipe without a reader
build=$1
work=$(mktemp -d /tmp/vdphost-teardown-XXXXXX)
show_on_fail=(sim.out host.out echo.out local/Norvel/Tolq/VirtualChannel.log)
source "$(dirname "$0")/../../toolsupport/peers.sh"
export LOCALAPPDATA="$work/local"
channel_log="$LOCALAPPDATA/Norvel/Tolq/VirtualChannel.log"
mkfifo "$work/sim.in" "$work/host.in"
"$build/tools/hostedsim/hostedsim" --agent --packet-size 1000 < "$work/sim.in" > "$work/sim.out" 2>&1 &
pids+=($!)
exec 7> "$work/sim.in"
wait_for "$work/sim.out" LISTENING
port=$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$work/sim.out" | head -n 1)
"$build/tools/vdphost/vdphost" --lib "$build/src/tc/Quessel/libQuessel.so" --port "$port" \
  < "$work/host.in" > "$work/host.out" 2>&1 &
host_pid=$!
pids+=($host_pid)
exec 8> "$work/host.in"
wait_for "$work/host.out" READY
wait_for "$work/sim.out" "AGENT connected"
echo "echo EchoQ EchoBackQ" >&7

# The hosted side stops answering; one message leaves the thin side and stays unanswered.
echo "ack off" >&7
wait_for "$work/sim.out" "OK ack"
"$build/tools/streamecho/streamecho" --send EchoQ --receive EchoBackQ --count 1 --size 10 --timeout 20 \
  > "$work/echo.out" 2>&1 &
pids+=($!)
echo "waitpackets 1 30000" >&7
wait_for "$work/sim.out" "OK waitpackets"

# Session end while the channel library waits for the answer: its next resend goes
# to the destroyed instance and must be refused there.
echo destroy >&8
wait_for "$work/host.out" "OK destroy"
wait_for "$channel_log" "The object passed in to AddDataToBuffer() is no longer an instance." 60

# A host keeps the sinks: the old instance hears the channel go down; a second
# destroy of the same handle is refused; the next session's instance comes up.
echo "active 0" >&8
wait_for "$work/host.out" "OK active 0"
echo destroy >&8
wait_for "$work/host.out" "OK destroy"
echo create >&8
wait_for "$work/host.out" "OK create"
echo "active 1" >&8
wait_for "$work/host.out" "OK active 1"
echo stats >&8
wait_for "$work/host.out" STATS
grep -q "not a live instance" "$channel_log" || fail "the stale sink call or second destroy was not refused"

echo quit >&8
status=0
wait "$host_pid" || status=$?
[ "$status" = 0 ] || fail "vdphost ended with status $status"
grep -q "ERROR: AddressSanitizer\|runtime error:" "$work/host.out" && fail "sanitizer report"
echo PASS
