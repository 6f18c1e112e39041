#!/bin/sh
# Relay-only ICE through coturn on loopback: both sides offer only relay
# candidates (libnice through nice_agent_set_relay_info), ICE concludes on a
# relay pair and media flows both ways through the relays.
# The hosts are on 127.0.0.2 (ours) and 127.0.0.3 (libnice), so only the relays
# (127.0.0.1) pass each other's TURN permissions.
# Usage: nice-ice-relay.sh MEDIAENGINE NICEPEER
. "$(dirname "$0")/../toolsupport/children.sh"
engine=$1 nice=$2
dir=$(mktemp -d)
turnserver -n -v --lt-cred-mech --user media:media-secret --realm tolq --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
  --allow-loopback-peers --no-tls --no-dtls --no-cli --log-file stdout --simple-log --userdb "$dir/turndb" \
  > "$dir/turn.log" 2>&1 &
turn=$!
# coturn is ready once its UDP listener answers; a loaded machine may take a while.
for _ in $(seq 200); do grep -q "Total General servers" "$dir/turn.log" && break; sleep 0.1; done
"$nice" --local-ip 127.0.0.3 --controlled --out "$dir/nice.txt" --peer-file "$dir/ours.txt" --port 43000 --media 20 \
  --relay 127.0.0.1 3478 media media-secret > "$dir/nice.log" 2>&1 &
peer=$!
G_MESSAGES_DEBUG=ICE "$engine" --local-ip 127.0.0.2 --turn-server 127.0.0.1:3478 --turn-user media --turn-password media-secret --use-turn \
  ice --range 41000-41010 --offer --relay-only --out "$dir/ours.txt" --peer-file "$dir/nice.txt" media 20 \
  > "$dir/ours.log" 2>&1
rc=$?
wait $peer || rc=1
stop_children $turn
grep "CHANNEL_BIND processed" "$dir/turn.log"
# Channels bound by both sides for both components.
[ "$(grep -c "CHANNEL_BIND processed, success" "$dir/turn.log")" -ge 4 ] || rc=1
grep -v "ICE-DEBUG" "$dir/ours.log"
cat "$dir/nice.log"
grep -q "ice concluded: yes, rtp 127.0.0.1:" "$dir/ours.log" || rc=1
grep -q "ice concluded: yes, rtp 127.0.0.1:" "$dir/ours.log" || rc=1
grep -q "a=remote-candidates:1 127.0.0.1 " "$dir/ours.log" || rc=1
grep -q "nicepeer: component 1 ready: .* (relay) -> .* (relay)" "$dir/nice.log" || rc=1
grep -q "media: sent 20, received 20 packets" "$dir/ours.log" || rc=1
grep -q "nicepeer: media: sent 20, received 20 packets" "$dir/nice.log" || rc=1
rm -rf "$dir"
exit $rc
