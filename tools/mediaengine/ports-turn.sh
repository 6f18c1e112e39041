#!/bin/sh
# Media ports relayed by coturn on loopback: forced pairs get an even relayed
# port and, with the reservation token, the next odd one; freeing releases
# both allocations. Usage: ports-turn.sh MEDIAENGINE
engine=$1
dir=$(mktemp -d)
turnserver -n --lt-cred-mech --user u:p --realm r --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
  --allow-loopback-peers --no-tls --no-dtls --no-cli --log-file stdout --simple-log --userdb "$dir/turndb" \
  > "$dir/turn.log" 2>&1 &
server=$!
for _ in $(seq 50); do grep -q "Total General servers" "$dir/turn.log" && break; sleep 0.1; done
"$engine" --turn-server 127.0.0.1:3478 --turn-user u --turn-password p --use-turn \
  ports --range 20000-20010 --count 2 > "$dir/out"
rc=$?
kill "$server"
cat "$dir/out"
relays=$(sed -n "s/^notify_ports_allocated: .*relay '127.0.0.1:\([0-9]*\)'.*/\1/p" "$dir/out")
first=$(echo "$relays" | sed -n 1p) second=$(echo "$relays" | sed -n 2p)
[ -n "$first" ] && [ $((first % 2)) = 0 ] && [ "$second" = $((first + 1)) ] || { echo "relayed ports: $relays"; rc=1; }
grep -q "notify_port_freed: .*last true" "$dir/out" || rc=1
grep -q "secret\|password 'p'" "$dir/out" && rc=1
rm -rf "$dir"
exit $rc
