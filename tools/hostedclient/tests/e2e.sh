#!/usr/bin/env bash
# End-to-end cases with the real processes: the call server, the hosted client
# over hostedsim, the VDI host with the channel library and qzc.
#   e2e.sh CASE BUILD_DIR      (inside a network namespace of its own)
set -euo pipefail
case_name=$1
build=$2
source "$(dirname "$0")/../session.sh"
trap session_stop EXIT

# register [N]: the N-th registration of this session (default 1).
register() {
  client auth "$DEVICE" 127.0.0.1
  expect_client "status: VOSK_CONNECTED deviceName: \"$DEVICE\" directoryNumber: \"2345\""
  expect_qzc "Registration with VOSK successful." 20 "${1:-1}"
}

case "$case_name" in
startup)
  # UC_CLIENT_STARTUP is answered with the registration status.
  session_start "$build" --line 2345
  channel_up
  client startup torlix 9.1
  expect_client "type: VOSK_STATUS voskStatus { status: VOSK_NOT_CONNECTED deviceName: \"\" }"
  expect_qzc "Received ucClientName:torlix, Version:9.1"
  # Address and device name alone are not enough: the client is asked for the
  # certificate trust list and the SRTP certificate, and nothing registers.
  client vosk 127.0.0.1
  client devicename "$DEVICE"
  expect_client "configuration { type: CERTIFICATEFILESREQUEST }"
  expect_client "configuration { type: SRTP }"
  # A client that announced itself as torlix is not taken for a legacy one.
  if grep -q "Received ucClientName:legacy" "$SESSION/qzc.out"; then session_fail "taken for legacy"; fi
  if grep -q "Registration with VOSK successful" "$SESSION/qzc.out"; then session_fail "registered"; fi
  ;;

register)
  # Authentication information registers the device through the call server;
  # a call offered by the server is answered and ended from the hosted side.
  session_start "$build" --line 2345
  channel_up
  register
  grep -q "GET /$DEVICE.cnf.xml" "$SESSION/callserver.out" || session_fail "no configuration fetch"
  client farend incoming 5001 Alice
  expect_client "farend: incoming 5001 Alice -> OK 1"
  expect_qzc "Generating capabilities for call 1 with Alice"
  client answer
  expect_client "cti: answer 1 -> OK"
  client calls
  expect_client "cti: CALLS 1:CONNECTED"
  client end
  expect_client "cti: end 1 -> OK"
  client calls
  expect_client "cti: CALLS"
  refute_client "1:CONNECTED"
  # Extension mobility: the user's login is reported with a fresh status; the
  # password shows up nowhere.
  client emlogin alice s3cr3t-pw
  expect_qzc "EM login for alice was successful"
  expect_client "status: VOSK_CONNECTED deviceName: \"$DEVICE\""
  if grep -q "s3cr3t-pw" "$SESSION/qzc.out" "$SESSION/client.out"; then session_fail "password shown"; fi
  # Not authenticated any more: the device is unregistered.
  client unauth
  expect_qzc "disconnecting previous user from VOSK"
  client startup
  expect_client "status: VOSK_NOT_CONNECTED"
  ;;

refused|silent)
  # A call server that refuses the connection, or that never answers, gives
  # the failure code in the log, state 2, and "not connected" to the client.
  if [ "$case_name" = refused ]; then
    # Nothing listens on the port the configuration is fetched from.
    SESSION_CONFIG_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    session_start "$build" --line 2345
    expected=eConfigFetchFailed
  else
    session_start "$build" --line 2345 --config-delay 60
    expected=eConfigFetchTimedOut
  fi
  channel_up
  client auth "$DEVICE" 127.0.0.1
  expect_qzc "connect failed for $expected" 60
  expect_qzc "changeConnectionState - old state0 new state: 2"
  client startup
  expect_client "status: VOSK_NOT_CONNECTED"
  refute_client "VOSK_CONNECTED"
  ;;

channel)
  # The channel going down without calls unregisters; coming up again reports
  # the status; going down during a call keeps the registration until it ends.
  session_start "$build" --line 2345
  channel_up
  register
  host "active 0"
  expect_qzc "Virtual Channel state has changed from 1 to 0"
  expect_qzc "QzC is unregistering as the virtual channel has gone down and there are no active calls"
  expect_qzc "disconnecting previous user from VOSK"
  host "active 1"
  channel_up 2
  client startup
  expect_client "status: VOSK_NOT_CONNECTED"
  register 2

  client farend incoming 5002 Bob
  expect_client "farend: incoming 5002 Bob -> OK"
  call=${CLIENT_LINE##*OK }
  client answer
  expect_client "cti: answer $call -> OK"
  mark=$(wc -l < "$SESSION/qzc.out")
  host "active 0"
  expect_qzc "Virtual Channel state has changed from 1 to 0" 20 2
  sleep 1
  if tail -n +"$mark" "$SESSION/qzc.out" | grep -q "disconnecting previous user"; then
    session_fail "unregistered during a call"
  fi
  client calls
  expect_client "CALLS $call:CONNECTED"
  # The far end hangs up: with the channel down and no call left, qzc unregisters.
  client farend remotehangup "$call"
  expect_client "farend: remotehangup $call -> OK"
  expect_qzc "QzC is unregistering as the virtual channel has gone down and there are no active calls" 20 2
  expect_qzc "disconnecting previous user from VOSK" 20 2
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS $case_name"
