#!/usr/bin/env bash
# End-to-end cases with the real processes: the call server, the hosted client
# over hostedsim, the VDI host with the channel library and qzc.
#   e2e.sh CASE BUILD_DIR      (inside a network namespace of its own)
set -euo pipefail
case_name=$1
build=$2
source "$(dirname "$0")/../session.sh"
# The device library takes its devices from this socket (the devices case).
export BEXON_CONTROL_SOCKET=${BEXON_CONTROL_SOCKET:-$(mktemp -u /tmp/tolq-bexon-XXXXXX)}
# A device library killed with its session leaves its socket behind.
e2e_stop() { session_stop; rm -f "$BEXON_CONTROL_SOCKET"; }
trap e2e_stop EXIT

# register [N]: the N-th registration of this session (default 1).
register() {
  client auth "$DEVICE" 127.0.0.1
  expect_client "status: VOSK_CONNECTED deviceName: \"$DEVICE\" directoryNumber: \"2345\""
  expect_qzc "Registration with VOSK successful." "$SESSION_WAIT" "${1:-1}"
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

devices)
  # The hosted client's device dialogs over the in-memory device library, whose
  # devices are plugged in through its control socket.
  session_start "$build" --line 2345
  channel_up
  devices_up
  # From here on no device notice may be refused: each one is sent once and arrives.
  mark=$(wc -l < "$SESSION/qzc.out")
  client device add mic 1 Internal Microphone
  # The device library's answer and qzc's notice come in either order.
  wait_line "$SESSION/client.out" "device: add mic 1 Internal Microphone -> OK"
  expect_client "DeviceManagerMessage eAddDevice {type: eAddDevice devices { name: \"Internal Microphone\" id: \"mic\" type: eMic"
  client device add spk 2 Internal Speaker
  expect_client "eAddDevice {type: eAddDevice devices { name: \"Internal Speaker\" id: \"spk\" type: eSpeaker"
  # A headset is a microphone and a speaker of one piece of hardware.
  client device add hs-mic 1 hw=usb-0b0e-0348 vid=0b0e pid=0348 USB Headset
  expect_client "eAddDevice {type: eAddDevice devices { name: \"USB Headset\" id: \"hs-mic\" type: eMic bucketType: eHeadSets"
  client device add hs-spk 2 hw=usb-0b0e-0348 vid=0b0e pid=0348 USB Headset
  expect_client "eAddDevice {type: eAddDevice devices { name: \"USB Headset\" id: \"hs-spk\" type: eSpeaker bucketType: eHeadSets"
  client device add cam 4 USB Camera
  expect_client "eAddDevice {type: eAddDevice devices { name: \"USB Camera\" id: \"cam\" type: eCamera bucketType: eCameraBucket"
  client devices
  expect_client "<< DeviceManagerPull DeviceManagerMessage eList"
  for id in mic spk hs-mic hs-spk cam; do
    case "$CLIENT_LINE" in *"id: \"$id\""*) ;; *) session_fail "the list lacks $id: $CLIENT_LINE" ;; esac
  done
  # The headset as speaker and microphone.
  client select hs-spk speaker
  expect_client "eDeviceSelected {type: eDeviceSelected devices { name: \"USB Headset\" id: \"hs-spk\""
  client select hs-mic mic
  expect_client "eDeviceSelected {type: eDeviceSelected devices { name: \"USB Headset\" id: \"hs-mic\""
  client selected playout
  expect_client "ePlayout {type: ePlayout devices { name: \"USB Headset\" id: \"hs-spk\""
  client devvolume speak 35 hs-spk
  expect_client "eSetSpeakVolume {type: eSetSpeakVolume volume: 35}"
  client device levels hs-spk
  expect_client "device: levels hs-spk -> LEVELS application=35"
  client devvolume speak 140 hs-spk
  expect_qzc "DeviceManagerProxy: eSetSpeakVolume: not supported value for volume: 140"
  # The peak meter shows the headset microphone's scripted levels.
  client device peaks hs-mic 0.25 0.5 0.75
  client peakmeter on
  expect_client "ePeakValue {type: ePeakValue volume: 25}"
  expect_client "ePeakValue {type: ePeakValue volume: 50}"
  expect_client "ePeakValue {type: ePeakValue volume: 75}"
  client peakmeter off
  # The request crosses the channel; the library's meter stops once it arrived.
  for _ in $(seq $((SESSION_WAIT * 10))); do
    client device levels hs-mic
    expect_client "device: levels hs-mic"
    case "$CLIENT_LINE" in *meter=off*) break ;; esac
    sleep 0.2
  done
  case "$CLIENT_LINE" in *meter=off*) ;; *) session_fail "the peak meter still runs" ;; esac
  # The test sound plays to its end, which is reported.
  client testsound on
  expect_client "ePlayTestSound {type: ePlayTestSound playTestSound: false}" 30
  # Unplugged mid-session.
  client device remove hs-spk
  expect_client "eRemoveDevice {type: eRemoveDevice devices { name: \"USB Headset\" id: \"hs-spk\""

  if tail -n +"$((mark + 1))" "$SESSION/qzc.out" | grep -F "Message Sending not okay"; then
    session_fail "qzc refused a device notice after the device dialogs came up"
  fi
  ;;

https|https-wrong)
  # Registration over HTTPS: qzc's certificate verifier asks the hosted client,
  # which judges the call server's certificate against the CA it trusts. The
  # test CA is made here; in the wrong case the hosted client trusts another CA.
  ca_dir=$(mktemp -d /tmp/tolq-ca-XXXXXX)
  trap 'e2e_stop; rm -rf "$ca_dir"' EXIT
  sh "$(dirname "$0")/../../callserver/make-test-ca.sh" "$ca_dir"
  export MORROW_CONFIG_SCHEME=https QZC_CA_FILE="$ca_dir/ca.pem"
  session_start "$build" --line 2345 --tls-cert "$ca_dir/server.pem" --tls-key "$ca_dir/server.key"
  channel_up
  if [ "$case_name" = https ]; then client ca "$ca_dir/ca.pem"; else client ca "$ca_dir/other-ca.pem"; fi
  # The hosted client opens its certificate queues now; qzc asks only once both are up.
  expect_qzc "Stream_CertData is available"
  expect_qzc "Stream_CertRequest is available"
  client auth "$DEVICE" 127.0.0.1
  expect_client "sim: CERT request store certs=2 fqdns=127.0.0.1"
  expect_qzc "Verify the certificate"
  if [ "$case_name" = https ]; then
    expect_client "sim: CERT verdict valid"
    expect_qzc "Certificate Verified"
    expect_client "status: VOSK_CONNECTED deviceName: \"$DEVICE\" directoryNumber: \"2345\""
    expect_qzc "Registration with VOSK successful."
    grep -q "GET /$DEVICE.cnf.xml" "$SESSION/callserver.out" || session_fail "no configuration fetch"
  else
    expect_client "sim: CERT verdict invalid"
    expect_qzc "Failed to verify certificate"
    expect_qzc "connect failed for eConfigFetchFailed" 60
    expect_qzc "changeConnectionState - old state0 new state: 2"
    client startup
    expect_client "status: VOSK_NOT_CONNECTED"
    refute_client "VOSK_CONNECTED"
    # Nothing was asked of the server that was not trusted.
    if grep -q "GET /$DEVICE.cnf.xml" "$SESSION/callserver.out"; then session_fail "configuration fetched"; fi
  fi
  ;;

alsa)
  # qzc on the ALSA back end, whose devices are PCMs of a test configuration:
  # the hosted client lists them, and the ringtone of an offered call lands in
  # the speaker PCM's file.
  alsa_dir=$(mktemp -d /tmp/tolq-alsa-XXXXXX)
  trap 'e2e_stop; rm -rf "$alsa_dir"' EXIT
  cat > "$alsa_dir/asound.conf" <<CONF
pcm.tolq_speaker {
  type asym
  playback.pcm { type file slave.pcm { type null } file "$alsa_dir/speaker.raw" format "raw" }
  hint { show on description "Test Speaker" }
}
pcm.tolq_mic {
  type asym
  capture.pcm { type file slave.pcm { type null } file "/dev/null" infile "$alsa_dir/mic.raw" format "raw" }
  hint { show on description "Test Microphone" }
}
CONF
  head -c 32000 /dev/zero > "$alsa_dir/mic.raw"
  export BEXON_BACKEND=alsa ALSA_CONFIG_PATH="$alsa_dir/asound.conf"
  session_start "$build" --line 2345
  # The ringtone qzc plays: bytes of a known pattern.
  mkdir -p "$SESSION/cwd/Ringtones"
  python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7) % 256 for i in range(32000)))' \
    > "$SESSION/cwd/Ringtones/Sunrise.wav"
  channel_up
  devices_up
  client devices
  expect_client "<< DeviceManagerPull DeviceManagerMessage eList"
  case "$CLIENT_LINE" in *'name: "Test Speaker" id: "alsa:out:tolq_speaker" type: eSpeaker'*) ;;
    *) session_fail "the list lacks the test speaker: $CLIENT_LINE" ;; esac
  case "$CLIENT_LINE" in *'name: "Test Microphone" id: "alsa:in:tolq_mic" type: eMic'*) ;;
    *) session_fail "the list lacks the test microphone: $CLIENT_LINE" ;; esac
  register
  client farend incoming 5001 Alice
  expect_client "farend: incoming 5001 Alice -> OK"
  # Each round of the ringtone opens the PCM again, which empties its file: the
  # first 6400 bytes are read in one go, and read again when a new round cut them short.
  for _ in $(seq $((SESSION_WAIT * 10))); do
    head -c 6400 "$alsa_dir/speaker.raw" > "$alsa_dir/played.raw" 2>/dev/null || true
    [ "$(stat -c %s "$alsa_dir/played.raw")" -ge 6400 ] && break
    sleep 0.1
  done
  [ "$(stat -c %s "$alsa_dir/played.raw")" -ge 6400 ] || session_fail "no ringtone in the PCM's file"
  cmp -n 6400 "$alsa_dir/played.raw" "$SESSION/cwd/Ringtones/Sunrise.wav" || session_fail "the PCM's file is not the ringtone"
  client farend remotehangup 1
  expect_client "farend: remotehangup 1 -> OK"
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
  expect_qzc "Virtual Channel state has changed from 1 to 0" "$SESSION_WAIT" 2
  sleep 1
  if tail -n +"$mark" "$SESSION/qzc.out" | grep -q "disconnecting previous user"; then
    session_fail "unregistered during a call"
  fi
  client calls
  expect_client "CALLS $call:CONNECTED"
  # The far end hangs up: with the channel down and no call left, qzc unregisters.
  client farend remotehangup "$call"
  expect_client "farend: remotehangup $call -> OK"
  expect_qzc "QzC is unregistering as the virtual channel has gone down and there are no active calls" "$SESSION_WAIT" 2
  expect_qzc "disconnecting previous user from VOSK" "$SESSION_WAIT" 2
  ;;

cut)
  # Records of the hosted side cut short at every byte, sent raw: a record cut
  # inside a field is refused whole, so no part of a device name or an address
  # is registered with; the whole records still register.
  session_start "$build" --line 2345
  channel_up
  schemas="$session_top/contrib/qzcsettings"
  encode() { protoc -I"$schemas" --encode="$1" "$schemas/$2" | od -An -v -tx1 | tr -d ' \n'; }
  auth=$(echo "authenticationInfo { authenticationStatus: AUTHENTICATED deviceName: \"$DEVICE\" tftpAddress: \"127.0.0.1\" }" |
    encode QzsMessage qzcsettings.proto)
  name=$(echo "type: CONFIGURATION configuration { type: DEVICENAME value: \"$DEVICE\" }" |
    encode NorvelParvoVC.QZCCMessage QZCCMessage.proto)
  for ((n = 1; n < ${#auth} / 2; n++)); do client sim pushhex QzcSettingsQ "${auth:0:2*n}"; done
  for ((n = 1; n < ${#name} / 2; n++)); do client sim pushhex QzccLibQ "${name:0:2*n}"; done
  # Each cut is inside the outer record but one: the type alone, a whole shorter
  # record without its configuration.
  expect_qzc "The message doesn't have any configuration."
  expect_qzc "A message was received but could not be understood." "$SESSION_WAIT" $((${#auth} / 2 - 1 + ${#name} / 2 - 2))
  if grep -q "Attempting to connect to VOSK" "$SESSION/qzc.out"; then session_fail "a cut record registered"; fi
  # No part of the name was kept: the address alone asks for it.
  client_cursor=$(wc -l < "$SESSION/client.out")
  client vosk 127.0.0.1
  expect_client "configuration { type: DEVICENAME }"
  register
  if grep "Attempting to connect to VOSK" "$SESSION/qzc.out" |
    grep -v -F "for $DEVICE with TFTP server list 127.0.0.1"; then
    session_fail "registered with part of a record"
  fi
  if grep -v -F "GET /$DEVICE.cnf.xml" "$SESSION/callserver.out" | grep "GET /"; then
    session_fail "another device fetched"
  fi
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS $case_name"
