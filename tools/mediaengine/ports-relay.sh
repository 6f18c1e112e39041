#!/bin/sh
# Media ports relayed by coturn over TCP or TLS: the prober finds the server,
# the handler stays in its relay mode, each port's TCP leg carries its
# allocation (even port first, the odd one with the reservation token), and
# 50 packets come back from turnutils_peer through the relay (coturn counts
# them as peer traffic). Mode tls-other: the certificate names another host,
# so no allocation is made; tcp-closed: nothing listens on the TURN port, so
# the prober finds no server. Usage: ports-relay.sh MEDIAENGINE tcp|tls|tls-other|tcp-closed
. "$(dirname "$0")/../toolsupport/children.sh"
. "$(dirname "$0")/ready.sh"
engine=$1 mode=$2
dir=$(mktemp -d)
cd "$dir" || exit 1
name=127.0.0.1 san=IP:127.0.0.1 port=3478 transport=--tcp
[ "$mode" = tcp ] || [ "$mode" = tcp-closed ] || { port=5349 transport=--tls; }
[ "$mode" = tcp-closed ] && port=3999
[ "$mode" = tls-other ] && { name=other.example san=DNS:other.example; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Relay Test CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=$name" 2>/dev/null
printf "subjectAltName=%s\n" "$san" > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile ext.cnf 2>/dev/null
# -v: coturn logs each session's peer traffic when it ends.
stdbuf -oL turnserver -v -n --lt-cred-mech --user u:p --realm r --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
  --allow-loopback-peers --no-dtls --no-cli --cert server.pem --pkey server.key --log-file stdout --simple-log \
  --userdb "$dir/turndb" > turn.log 2>&1 &
server=$!
turnutils_peer -L 127.0.0.1 -p 3480 > /dev/null 2>&1 &
peer=$!
wait_line turn.log "Total General servers"
wait_udp 3480
SSL_CERT_FILE="$dir/ca.pem" "$engine" --turn 127.0.0.1:$port --user u --password p --use-turn \
  ports --range 20000-20010 --count 2 $transport echo 50 --peer 127.0.0.1:3480 > out
rc=$?
# coturn logs a session's traffic when the session ends, after our release.
[ "$mode" = tls-other ] || [ "$mode" = tcp-closed ] || wait_count turn.log "peer usage" 2
stop_children "$server" "$peer"
cat out
if [ "$mode" = tls-other ] || [ "$mode" = tcp-closed ]; then
  grep -q "configure_turn: .* false" out && ! grep -q "notify_ports_allocated" out && rc=0 || rc=1
else
  relays=$(sed -n "s/^notify_ports_allocated: .*relay '127.0.0.1:\([0-9]*\)'.*/\1/p" out)
  first=$(echo "$relays" | sed -n 1p) second=$(echo "$relays" | sed -n 2p)
  [ -n "$first" ] && [ $((first % 2)) = 0 ] && [ "$second" = $((first + 1)) ] || { echo "relayed ports: $relays"; rc=1; }
  grep -q "echo: 50 of 50" out || rc=1
  grep -q "notify_port_freed: .*last true" out || rc=1
  grep "peer usage: .*rp=50, .*sp=50," turn.log || { echo "the echo did not go through the relay"; rc=1; }
fi
grep -q "password 'p'" out && rc=1
cd / && rm -rf "$dir"
exit $rc
