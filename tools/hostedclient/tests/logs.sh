#!/usr/bin/env bash
# The log collector end to end: hostedclient's log peer over hostedsim, the VDI
# host with the real libTavrel.so, and Solvark over the real libBrimlet.so.
# Run inside a network namespace (the channel binds fixed ports).
#   logs.sh BUILD_DIR [1|2]    (host type: Citrix-type vdihost, or 2 for the VMware type)
set -euo pipefail
build=$1
type=${2:-1}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/solvark-e2e-XXXXXX)
show_on_fail=(client.out host.out solvark.out)
source "$here/../../toolsupport/peers.sh"
export LOCALAPPDATA="$work/local" APPDATA="$work/roaming" TEMP="$work/temp"
mkdir -p "$TEMP" "$LOCALAPPDATA/Norvel/Tolq"
logs="$LOCALAPPDATA/Norvel/Tolq"
config="$APPDATA/Norvel/Orvaine/Virtualization"
packet=4992
[ "$type" = 2 ] && packet=1000

mkfifo "$work/client.in" "$work/host.in"
"$build/tools/hostedclient/hostedclient" --hostedsim "$build/tools/hostedsim/hostedsim" --packet-size "$packet" \
  < "$work/client.in" > "$work/client.out" 2>&1 &
pids+=($!)
exec 7> "$work/client.in"
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$work/client.out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "hostedsim did not listen"
if [ "$type" = 2 ]; then
  "$build/tools/vdphost/vdphost" --lib "$build/src/tc/Quessel/libQuessel.so" --port "$port" \
    < "$work/host.in" > "$work/host.out" 2>&1 &
else
  "$build/tools/vdihost/vdihost" --lib "$build/src/tc/SharedLib/libTavrel.so" --type 1 --port "$port" \
    < "$work/host.in" > "$work/host.out" 2>&1 &
fi
pids+=($!)
exec 8> "$work/host.in"

SOLVARK_OUT="$work/solvark.out"
source "$here/../solvark.sh"
solvark_start "$build"
pids+=("$SOLVARK_PID")

# expect PATTERN [SECONDS]: the next client line after the last match with PATTERN.
expect() { expect_line "$work/client.out" "$@"; }
client() { echo "$*" >&7; }

# Both streams are up once the agent has routed the collector's queues.
expect "QUEUE up LogCollectionPull" 60
cursor=0
expect "QUEUE up LogCollectionPush" 60
sleep 1
client logping
expect "<< LogCollectionPush logCommon.Message {signalling: SIG_PONG}"

printf 'qzc line %d\n' $(seq 2000) > "$logs/qzc.log"
printf 'channel line\n' > "$logs/notes.txt"
client logs "$work/joined.7z"
for n in 1 2 3 4; do expect "LOGS part $n "; [[ "$LINE" == *bytes ]] || fail "part $n: $LINE"; done
expect "LOGS complete parts=4 errors=0"
expect "LOGS saved $work/joined.7z"
7z t "$work/joined.7z" > "$work/7z.out" || { cat "$work/7z.out"; fail "7z t refused the archive"; }
7z l -ba "$work/joined.7z" | tee "$work/list" | grep -q " qzc.log$" || fail "qzc.log is not in the archive"
grep -q " LogCollection.log$" "$work/list" || fail "Solvark's own log is not in the archive"
grep -q " VirtualChannel.log$" "$work/list" || fail "the channel's log is not in the archive"
[ -e "$TEMP/tolq_collected_logs/clientSideLogs.7z" ] && fail "the archive part was left on disk"
[ "$(stat -c %a "$TEMP/tolq_collected_logs")" = 700 ] || fail "the archive folder is not private"

client loglevel debug alice
expect "<< LogCollectionPush logCommon.Message {signalling: SIG_LOG_ACK}"
[ "$(cat "$config/userID")" = alice ] || fail "no userID file"
[ -f "$config/norvellog.conf" ] || fail "no logging configuration"
client loglevel - bob
expect "<< LogCollectionPush logCommon.Message {signalling: SIG_LOG_ACK}"
[ "$(cat "$config/userID")" = alice ] || fail "a record without a level changed the user"
client loglevel warn alice
expect "<< LogCollectionPush logCommon.Message {signalling: SIG_LOG_ACK}"
[ -e "$config/userID" ] && fail "the userID file is still there"
[ -e "$config/norvellog.conf" ] && fail "the configuration is still there"
[ -e "$logs/qzc.log" ] && fail "the logs were not deleted"
# Logs held open by running programs stay.
[ -e "$logs/LogCollection.log" ] || fail "Solvark's open log was deleted"
printf 'again\n' > "$logs/qzc.log"
client logdelete
expect "<< LogCollectionPush logCommon.Message {signalling: SIG_DELETE_ACK}"
[ -e "$logs/qzc.log" ] && fail "logdelete left qzc.log"
# A block that is no record gets no answer; the next ping still does.
client logsendhex 08ff
client logping
expect "<< LogCollectionPush logCommon.Message {signalling: SIG_PONG}"
grep -q "Dropped a block that is no log message" "$logs/LogCollection.log" || fail "the bad block was not logged"

# Detailed logging back on, so that the stop is logged.
client loglevel trace alice
expect "<< LogCollectionPush logCommon.Message {signalling: SIG_LOG_ACK}"
solvark_stop || fail "Solvark did not stop in order"
grep -q "Exiting process." "$logs/LogCollection.log" || fail "no orderly stop in the log"
echo PASS
