#!/bin/sh
# configure_turn with two servers, the first a closed UDP port, the second
# coturn on loopback (over UDP, or over TCP with "tcp"): true, and
# get_turn_servers names the second (1). With "redirect": one server that
# sends every allocation to the coturn on 3478 (300): the prober follows, and
# its table names 3478.
# Usage: turn-servers.sh MEDIAENGINE [tcp|redirect]
. "$(dirname "$0")/../toolsupport/children.sh"
. "$(dirname "$0")/ready.sh"
engine=$1 second=${2:-udp}
dir=$(mktemp -d)
turnserver -n --lt-cred-mech --user u:p --realm r --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
  --allow-loopback-peers --no-tls --no-dtls --no-cli --log-file stdout --simple-log --userdb "$dir/turndb" \
  > "$dir/turn.log" 2>&1 &
server=$!
wait_line "$dir/turn.log" "Total General servers"
if [ "$second" = redirect ]; then
  turnserver -n --lt-cred-mech --user u:p --realm r --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 -p 5478 \
    --alternate-server=127.0.0.1:3478 --min-port 52000 --max-port 53999 --no-rfc5780 \
    --allow-loopback-peers --no-tls --no-dtls --no-cli --log-file stdout --simple-log --userdb "$dir/turndb2" \
    > "$dir/turn2.log" 2>&1 &
  other=$!
  wait_line "$dir/turn2.log" "Total General servers"
  "$engine" --turn-server 127.0.0.1:5478/udp --turn-user u --turn-password p turn-servers > "$dir/out"
  rc=$?
  stop_children "$server" "$other"
  cat "$dir/out"
  grep -q "configure_turn: 1 servers, true" "$dir/out" || rc=1
  grep -q "get_turn_servers: 0$" "$dir/out" || rc=1
  grep -q "turn server 0: 127.0.0.1 port 3478 transport 1" "$dir/out" || rc=1
  rm -rf "$dir"
  exit $rc
elif [ "$second" = tcp ]; then
  "$engine" --turn-server 127.0.0.1:3999/udp,127.0.0.1:3478/tcp --turn-user u --turn-password p turn-servers \
    > "$dir/out"
  transport=2
else
  "$engine" --turn-server 127.0.0.1:3999,127.0.0.1:3478 --turn-user u --turn-password p turn-servers --udp \
    > "$dir/out"
  transport=1
fi
rc=$?
stop_children "$server"
cat "$dir/out"
grep -q "configure_turn: 2 servers, true" "$dir/out" || rc=1
grep -q "get_turn_servers: 1$" "$dir/out" || rc=1
grep -q "turn server 1: 127.0.0.1 port 3478 transport $transport" "$dir/out" || rc=1
rm -rf "$dir"
exit $rc
