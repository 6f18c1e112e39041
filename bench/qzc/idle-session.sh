#!/usr/bin/env bash
# A registered session left idle, for bench_qzc: the call server, the hosted client
# over hostedsim, the VDI host with the channel library and qzc; once qzc has
# registered and its device dialogs are up it prints "QZC_PID <pid>" and waits for
# a line on its input before it stops everything.
#   idle-session.sh BUILD_DIR      (inside a network namespace of its own)
set -euo pipefail
build=$1
source "$(dirname "$0")/../../tools/hostedclient/session.sh"
export BEXON_CONTROL_SOCKET=${BEXON_CONTROL_SOCKET:-$(mktemp -u /tmp/tolq-bexon-XXXXXX)}
trap session_stop EXIT
session_start "$build" --line 2345
channel_up
client auth "$DEVICE" 127.0.0.1
expect_client "status: VOSK_CONNECTED deviceName: \"$DEVICE\" directoryNumber: \"2345\"" > /dev/null
expect_qzc "Registration with VOSK successful."
devices_up
echo "QZC_PID $QZC_PID"
read -r _
