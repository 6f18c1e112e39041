# A whole session on loopback, for the end-to-end tests and the main job: the call
# server, the hosted client with hostedsim, the VDI host with the channel library
# and qzc, each with its output in a file of the session folder. Source it from
# bash inside a network namespace (qzc and the channel bind fixed ports).
#
#   session_start BUILD_DIR [callserver options...]   starts everything
#   channel_up [N]                                    waits for the channel, see below
#   devices_up [N]                                    waits for the device dialogs, see below
#   client LINE / host LINE                           a command to hostedclient / vdihost
#   expect_client PATTERN [SECONDS]                   next client line with PATTERN
#   expect_qzc PATTERN [SECONDS [TIMES]]              a qzc output line with PATTERN
#   wait_line FILE PATTERN [SECONDS]                  a line with PATTERN in FILE
#   session_stop                                      stops everything, removes the folder
# The variables SESSION (folder), CALLSERVER_PORT and DEVICE are set by session_start.
# QZC_LAUNCH, when set, is a command qzc is started through (it ends by running qzc).
# TOLQ_SESSION_COPY, when set, is a folder the session folder is copied to on its stop
# (every process's output and qzc's log, for a failed round's post-mortem).
# Every wait ends as soon as what it waits for shows; its SECONDS (default
# SESSION_WAIT, 60) are a deadline for a fault only, far above a busy machine's pace.

session_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SESSION=
DEVICE=${DEVICE:-SEP0011AABBCCDD}
session_pids=()
source "$session_top/tools/toolsupport/children.sh"
client_cursor=0
SESSION_ECHO=${SESSION_ECHO:-0}
SESSION_WAIT=${SESSION_WAIT:-60}

session_fail() {
  echo "FAIL: $*" >&2
  # What a stuck qzc was doing, for the failure's log.
  if [ -n "${QZC_PID:-}" ] && kill -0 "$QZC_PID" 2>/dev/null && command -v gdb > /dev/null; then
    echo "---- qzc's threads" >&2
    timeout 120 gdb -batch -p "$QZC_PID" -ex "thread apply all bt" 2>/dev/null | grep -E "^Thread|^#" >&2 || true
  fi
  if [ -n "$SESSION" ] && [ "$SESSION_ECHO" = 0 ]; then
    for f in client.out qzc.out host.out callserver.out; do
      [ -f "$SESSION/$f" ] && { echo "---- $f" >&2; tail -n 60 "$SESSION/$f" >&2; }
    done
  fi
  exit 1
}

# Waits until FILE has a line "<word> <value>" and prints the value.
session_first_value() {
  local file=$1 word=$2 tries=${3:-$((SESSION_WAIT * 10))}
  for _ in $(seq "$tries"); do
    local v
    v=$(sed -n "s/^$word \\([0-9]*\\)\$/\\1/p" "$file" 2>/dev/null | head -n 1)
    [ -n "$v" ] && { echo "$v"; return 0; }
    sleep 0.1
  done
  return 1
}

session_start() {
  local build=$1
  shift
  SESSION=$(mktemp -d /tmp/tolq-session-XXXXXX)
  mkdir -p "$SESSION/local" "$SESSION/roaming" "$SESSION/cwd"
  # qzc's folders, settings and secrets stay in the session folder.
  export LOCALAPPDATA="$SESSION/local" APPDATA="$SESSION/roaming" TEMP="$SESSION/tmp"
  export TOLQ_REGISTRY_ROOT="$SESSION/registry" TOLQ_PROTECTION_KEY_FILE="$SESSION/protection.key"
  export MORROW_CONTROL_SOCKET="$SESSION/morrow.sock"
  # qzc's window layer shows its windows and their pictures here.
  export TOLQ_WINDOWS_STATE="$SESSION/windows"
  mkdir -p "$TEMP"
  printf '[vosk]\nip =\n' > "$SESSION/cwd/norvel.conf"

  python3 "$session_top/tools/callserver/callserver.py" --port 0 "$@" \
    > "$SESSION/callserver.out" 2>&1 &
  session_pids+=($!)
  CALLSERVER_PID=$!
  CALLSERVER_PORT=$(session_first_value "$SESSION/callserver.out" PORT) || session_fail "no call server"

  # SESSION_HOST=vmware: the VMware-type host (vdphost with libQuessel.so, 1000-byte packets).
  local packet=() hostcmd=("$build/tools/vdihost/vdihost" --lib "$build/src/tc/SharedLib/libTavrel.so" --type 1)
  if [ "${SESSION_HOST:-citrix}" = vmware ]; then
    packet=(--packet-size 1000)
    hostcmd=("$build/tools/vdphost/vdphost" --lib "$build/src/tc/Quessel/libQuessel.so")
  fi
  mkfifo "$SESSION/client.in" "$SESSION/host.in"
  "$build/tools/hostedclient/hostedclient" --hostedsim "$build/tools/hostedsim/hostedsim" "${packet[@]}" \
    --cti "$MORROW_CONTROL_SOCKET" < "$SESSION/client.in" > "$SESSION/client.out" 2>&1 &
  session_pids+=($!)
  local client_pid=$!
  exec 7> "$SESSION/client.in"
  local port
  port=$(session_first_value "$SESSION/client.out" LISTENING) || session_fail "hostedsim did not listen"

  "${hostcmd[@]}" --port "$port" < "$SESSION/host.in" > "$SESSION/host.out" 2>&1 &
  session_pids+=($!)
  exec 8> "$SESSION/host.in"

  # The call-control library fetches the device configuration from this port.
  export MORROW_CONFIG_PORT=${SESSION_CONFIG_PORT:-$CALLSERVER_PORT}
  # A caller's last preparations of the session folder before qzc starts.
  if declare -F session_before_qzc > /dev/null; then session_before_qzc; fi
  (cd "$SESSION/cwd" && CANTLOW_ECHO=${CANTLOW_ECHO:-4} exec ${QZC_LAUNCH:-} "${QZC_BIN:-$build/src/application/qzc}") \
    > "$SESSION/qzc.out" 2>&1 &
  session_pids+=($!)
  QZC_PID=$!

  if [ "$SESSION_ECHO" != 0 ]; then
    # Show the hosted client's view as it happens.
    tail --pid="$client_pid" -n +1 -f "$SESSION/client.out" 2>/dev/null | sed -u 's/^/client| /' &
    session_pids+=($!)
  fi
}

client() { echo "$*" >&7; }
host() { echo "$*" >&8; }

# seen_client PATTERN [SECONDS]: the next line of the hosted client's output after
# the last match that contains PATTERN (fixed text); shown and kept in CLIENT_LINE.
# Like expect_client, but only answers whether the line came.
seen_client() {
  local pattern=$1 seconds=${2:-$SESSION_WAIT} n
  for _ in $(seq $((seconds * 10))); do
    n=$(tail -n +$((client_cursor + 1)) "$SESSION/client.out" | grep -n -F -m 1 -- "$pattern" | cut -d: -f1)
    if [ -n "$n" ]; then
      client_cursor=$((client_cursor + n))
      CLIENT_LINE=$(sed -n "${client_cursor}p" "$SESSION/client.out")
      echo "$CLIENT_LINE"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

expect_client() {
  seen_client "$@" || session_fail "the hosted client did not see: $1"
}

# The channel is up for the N-th time (default 1) once qzc has seen its three
# hosted-client streams agree: from then on every message is sent once and
# arrives once.
channel_up() {
  local times=${1:-1} n
  for _ in $(seq $((SESSION_WAIT * 10))); do
    n=$(grep -c "Virtual Channel state has changed from 0 to 1" "$SESSION/qzc.out" || true)
    [ "$n" -ge "$times" ] && return 0
    kill -0 "$QZC_PID" 2>/dev/null || session_fail "qzc ended before the channel came up"
    sleep 0.1
  done
  session_fail "the channel did not come up (time $times)"
}

# The channel coming up covers only qzc's three hosted-client streams; the device
# dialogs run on streams of their own that come up on their own time. Until
# "DeviceManagerPull" is available qzc's notices on it are refused ("Message Sending
# not okay: 8") and dropped, and its coming up is announced by eStartup. So the
# device dialogs are up for the N-th time (default 1) once the hosted client has
# seen N eStartup notices; the output cursor is left where it is.
devices_up() {
  local times=${1:-1} n
  for _ in $(seq $((SESSION_WAIT * 10))); do
    n=$(grep -c -F "<< DeviceManagerPull DeviceManagerMessage eStartup" "$SESSION/client.out" || true)
    [ "$n" -ge "$times" ] && return 0
    kill -0 "$QZC_PID" 2>/dev/null || session_fail "qzc ended before the device dialogs came up"
    sleep 0.1
  done
  session_fail "the device dialogs did not come up (time $times)"
}

# expect_qzc PATTERN [SECONDS] [TIMES]: qzc's output has PATTERN at least TIMES
# times (default 1).
expect_qzc() {
  local pattern=$1 seconds=${2:-$SESSION_WAIT} times=${3:-1} n
  for _ in $(seq $((seconds * 10))); do
    n=$(grep -c -F -- "$pattern" "$SESSION/qzc.out" || true)
    [ "$n" -ge "$times" ] && return 0
    kill -0 "$QZC_PID" 2>/dev/null || session_fail "qzc ended while waiting for: $pattern"
    sleep 0.1
  done
  session_fail "qzc did not log: $pattern"
}

# wait_line FILE PATTERN [SECONDS]: FILE has a line with PATTERN (fixed text); the
# act fails when it does not come.
wait_line() {
  local file=$1 pattern=$2 seconds=${3:-$SESSION_WAIT}
  for _ in $(seq $((seconds * 10))); do
    grep -q -F -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  session_fail "no \"$pattern\" in $file"
}

# Fails when the hosted client has received PATTERN since the last match.
refute_client() {
  if tail -n +$((client_cursor + 1)) "$SESSION/client.out" | grep -q -F -- "$1"; then
    session_fail "the hosted client saw unexpectedly: $1"
  fi
}

session_stop() {
  [ -n "$SESSION" ] || return 0
  { echo quit >&7; } 2>/dev/null || true
  { echo quit >&8; } 2>/dev/null || true
  exec 7>&- 8>&-
  # qzc has no orderly stop (its supervisor ends it by a signal); neither has the
  # call server.
  stop_children ${QZC_PID:-} ${CALLSERVER_PID:-}
  local pid
  for pid in "${session_pids[@]}"; do
    for _ in $(seq 50); do [ -e "/proc/$pid" ] || break; sleep 0.1; done
    stop_children -KILL "$pid"
    wait "$pid" 2>/dev/null || true
  done
  session_pids=()
  if [ -n "${TOLQ_SESSION_COPY:-}" ]; then cp -r "$SESSION" "$TOLQ_SESSION_COPY" 2>/dev/null || true; fi
  rm -rf "$SESSION"
  SESSION=
}
