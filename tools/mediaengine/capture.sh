#!/bin/sh
# The TURN exchanges of a relayed pair over UDP and over TCP, captured on
# loopback and read back by tshark: STUN is seen on both transports, no
# packet is malformed, no dissector error, and every FINGERPRINT is good.
# Usage: capture.sh MEDIAENGINE
. "$(dirname "$0")/../toolsupport/children.sh"
. "$(dirname "$0")/ready.sh"
engine=$1
dir=$(mktemp -d)
cd "$dir" || exit 1
tshark -q -i lo -w cap.pcapng > tshark.log 2>&1 &
cap=$!
wait_line tshark.log "Capturing on"
turnserver -n --lt-cred-mech --user u:p --realm r --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
  --allow-loopback-peers --no-tls --no-dtls --no-cli --log-file stdout --simple-log --userdb "$dir/turndb" \
  > turn.log 2>&1 &
server=$!
turnutils_peer -L 127.0.0.1 -p 3480 > /dev/null 2>&1 &
peer=$!
wait_line turn.log "Total General servers"
wait_udp 3480
rc=0
"$engine" --turn 127.0.0.1:3478 --user u --password p --use-turn ports --range 20000-20010 --count 2 \
  echo 5 --peer 127.0.0.1:3480 > out-udp || rc=1
"$engine" --turn 127.0.0.1:3478 --user u --password p --use-turn ports --range 20000-20010 --count 2 --tcp \
  echo 5 --peer 127.0.0.1:3480 > out-tcp || rc=1
# A marker datagram after the exchanges: once the capture file holds it, it
# holds everything before it (the capture writes in order).
python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"end of exchanges", ("127.0.0.1", 3480))'
until=$(($(date +%s) + 40))
until tshark -r cap.pcapng -Y 'frame contains "end of exchanges"' 2>/dev/null | grep -q .; do
  [ "$(date +%s)" -lt $until ] || { echo "the capture did not see the marker"; rc=1; break; }
  sleep 0.1
done
stop_children "$cap" "$server" "$peer"
wait "$cap"
udp=$(tshark -r cap.pcapng -Y "stun && udp" 2>/dev/null | wc -l)
tcp=$(tshark -r cap.pcapng -Y "stun && tcp" 2>/dev/null | wc -l)
malformed=$(tshark -r cap.pcapng -Y "_ws.malformed || _ws.expert.severity >= error" 2>/dev/null | wc -l)
fingerprints=$(tshark -r cap.pcapng -Y "stun.att.crc32" -T fields -e stun.att.crc32.status 2>/dev/null | sort | uniq -c)
echo "stun over udp: $udp, over tcp: $tcp, malformed or in error: $malformed"
echo "fingerprint status (1 good): $fingerprints"
[ "$udp" -gt 0 ] && [ "$tcp" -gt 0 ] && [ "$malformed" = 0 ] || rc=1
echo "$fingerprints" | grep -q " 1$" || rc=1
[ "$(echo "$fingerprints" | grep -vc " 1$")" = 0 ] || rc=1
cd / && rm -rf "$dir"
exit $rc
