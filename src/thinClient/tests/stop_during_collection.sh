#!/usr/bin/env bash
# Solvark stopped while it serves SIG_REQUEST_LOGS: the hosted client's log peer
# asks for the logs over hostedsim and the VDI host with the real libTavrel.so, a
# collect-files that hangs from part 2 on is running, and SIGTERM comes. The run
# is ended (its whole process group), the parts cut short go out as errors, the
# completion record follows, and Solvark ends with exit 0 and its stop logged.
#   round "once":  one SIGTERM; the command ends on it, a helper of it does not.
#   round "twice": the command outlives SIGTERM too and, on it, sends Solvark a
#                  second SIGTERM while the stop waits for it: the stop still runs
#                  once.
# Run inside a network namespace (the channel binds fixed ports).
#   stop_during_collection.sh BUILD_DIR
set -euo pipefail
trap "" PIPE  # a peer that has ended leaves its input pipe without a reader
build=$1
top=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d /tmp/solvark-stopcollect-XXXXXX)
show_on_fail=(client.out host.out solvark.out local/Norvel/Tolq/LogCollection.log)
source "$top/tools/toolsupport/peers.sh"
export LOCALAPPDATA="$work/local" APPDATA="$work/roaming" TEMP="$work/temp"
log="$LOCALAPPDATA/Norvel/Tolq/LogCollection.log"
count() {
  local n
  n=$(grep -c -F -- "$2" "$1" 2>/dev/null) || true
  echo "${n:-0}"
}

# The stand-in: part 1 is the real command; later parts start a helper that
# ignores SIGTERM and wait for it. With STANDIN_ON_TERM=again the command itself
# answers SIGTERM with a second one to Solvark (its parent), which then is inside
# its stop, notes it and goes on waiting.
mkdir -p "$work/bin"
cat > "$work/bin/collect-files" <<EOF
#!/bin/sh
[ "\$2" = 1 ] && exec "$top/tools/collect-files/collect-files" "\$@"
[ "\${STANDIN_ON_TERM:-}" = again ] && trap 'kill -TERM \$PPID && echo TERM >> "$work/marks"' TERM
sh -c 'trap "" TERM; exec sleep 300' &
echo \$\$ > "$work/group.tmp"; mv "$work/group.tmp" "$work/group"
while :; do wait; done
EOF
chmod 755 "$work/bin/collect-files"

mkfifo "$work/client.in" "$work/host.in"
"$build/tools/hostedclient/hostedclient" --hostedsim "$build/tools/hostedsim/hostedsim" \
  < "$work/client.in" > "$work/client.out" 2>&1 &
pids+=($!)
exec 7> "$work/client.in"
wait_for "$work/client.out" LISTENING
port=$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$work/client.out" | head -n 1)
"$build/tools/vdihost/vdihost" --lib "$build/src/tc/SharedLib/libTavrel.so" --type 1 --port "$port" \
  < "$work/host.in" > "$work/host.out" 2>&1 &
pids+=($!)
exec 8> "$work/host.in"

# expect PATTERN [SECONDS]: the next client line after the last match with PATTERN.
expect() { expect_line "$work/client.out" "$@"; }
# Members of the command's process group that have not ended.
live_members() {
  local p s f
  for p in /proc/[0-9]*; do
    s=$(cat "$p/stat" 2>/dev/null) || continue
    read -r -a f <<< "${s##*) }"
    [ "${f[2]}" = "$group" ] && [ "${f[0]}" != Z ] && echo "${p#/proc/}"
  done
  return 0
}
# Solvark has ended (it is not waited for yet).
ended() { [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null || echo Z)" = Z ]; }

for round in once twice; do
  rm -f "$work/group" "$work/marks"
  up=$(count "$log" "Receiving Stream available: 1")
  STANDIN_ON_TERM=$([ "$round" = twice ] && echo again || true) PATH="$work/bin:$PATH" \
    "$build/src/thinClient/Solvark" > "$work/solvark.out" 2>&1 &
  pid=$!
  pids+=($pid)
  # Both streams are up once the agents have routed this Solvark's queues.
  expect "RECV CTL_Q_CREATE LogCollectionPull" 60
  for _ in $(seq 600); do [ "$(count "$log" "Receiving Stream available: 1")" -gt "$up" ] && break; sleep 0.1; done
  [ "$(count "$log" "Receiving Stream available: 1")" -gt "$up" ] || fail "$round: the streams did not come up"
  echo "logs" >&7
  expect "LOGS part 1 " 60
  [[ "$LINE" == *bytes ]] || fail "$round: part 1: $LINE"
  wait_for "$work/group" ""
  group=$(cat "$work/group")
  kill -TERM "$pid"
  # The second SIGTERM was sent from inside the stop.
  [ "$round" = once ] || wait_for "$work/marks" TERM
  # A deadline bounds only a fault: without the fix the command lives 300 s.
  for _ in $(seq 300); do ended && break; sleep 0.1; done
  ended || { kill -KILL -- "-$group" 2>/dev/null; fail "$round: Solvark did not end within 30 s"; }
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || fail "$round: Solvark ended with exit $rc"
  grep -q "runtime error:\|ERROR: AddressSanitizer" "$work/solvark.out" && fail "$round: sanitizer report"
  for n in 2 3 4; do expect "LOGS part $n "; [[ "$LINE" == *error ]] || fail "$round: part $n: $LINE"; done
  expect "LOGS incomplete parts=4 errors=3"
  for _ in $(seq 100); do [ -z "$(live_members)" ] && break; sleep 0.1; done
  [ -z "$(live_members)" ] || fail "$round: left running in the command's group: $(live_members)"
  [ -e "$TEMP/tolq_collected_logs/clientSideLogs.7z" ] && fail "$round: the cut part was left on disk"
  for line in "SIG_TERM caught." "Stopping the collect-files run in progress." \
              "Condition returned, stopping application." "Exiting process."; do
    [ "$(count "$log" "$line")" = "$([ "$round" = once ] && echo 1 || echo 2)" ] ||
      fail "$round: '$line' is not in the log once for this round"
  done
done
echo PASS
