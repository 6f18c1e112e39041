#!/bin/sh
# Media ports relayed by coturn on loopback over UDP: forced pairs get an even
# relayed port and, with the reservation token, the next odd one; 50 packets
# to turnutils_peer go through the relay and come back (coturn counts them as
# peer traffic, and the peer sees the relayed port as their source); freeing
# releases both allocations. Usage: ports-turn.sh MEDIAENGINE
. "$(dirname "$0")/../toolsupport/children.sh"
. "$(dirname "$0")/ready.sh"
engine=$1
dir=$(mktemp -d)
# -v: coturn logs each session's peer traffic when it ends.
stdbuf -oL turnserver -v -n --lt-cred-mech --user u:p --realm r --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
  --allow-loopback-peers --no-tls --no-dtls --no-cli --log-file stdout --simple-log --userdb "$dir/turndb" \
  > "$dir/turn.log" 2>&1 &
server=$!
turnutils_peer -L 127.0.0.1 -p 3480 > /dev/null 2>&1 &
peer=$!
wait_line "$dir/turn.log" "Total General servers"
wait_udp 3480
"$engine" --turn-server 127.0.0.1:3478 --turn-user u --turn-password p --use-turn \
  ports --range 20000-20010 --count 2 echo 50 --peer 127.0.0.1:3480 > "$dir/out"
rc=$?
# coturn ends a released UDP session on its next timer tick, then logs it.
wait_count "$dir/turn.log" "peer usage" 2
stop_children "$server" "$peer"
cat "$dir/out"
relays=$(sed -n "s/^notify_ports_allocated: .*relay '127.0.0.1:\([0-9]*\)'.*/\1/p" "$dir/out")
first=$(echo "$relays" | sed -n 1p) second=$(echo "$relays" | sed -n 2p)
[ -n "$first" ] && [ $((first % 2)) = 0 ] && [ "$second" = $((first + 1)) ] || { echo "relayed ports: $relays"; rc=1; }
grep -q "echo: 50 of 50" "$dir/out" || rc=1
grep -q "notify_port_freed: .*last true" "$dir/out" || rc=1
grep "peer usage: .*rp=50, .*sp=50," "$dir/turn.log" || { echo "the echo did not go through the relay"; rc=1; }
grep -q "secret\|password 'p'" "$dir/out" && rc=1
rm -rf "$dir"
exit $rc
