#!/bin/sh
# The bandwidth test through coturn on loopback: the prober finds the server,
# sends numbered packets to its own relay address at rising rates and reports
# what came back. Usage: bandwidth.sh MEDIAENGINE
. "$(dirname "$0")/../toolsupport/children.sh"
. "$(dirname "$0")/ready.sh"
engine=$1
dir=$(mktemp -d)
turnserver -n --lt-cred-mech --user u:p --realm r --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
  --allow-loopback-peers --no-tls --no-dtls --no-cli --log-file stdout --simple-log --userdb "$dir/turndb" \
  > "$dir/turn.log" 2>&1 &
server=$!
wait_line "$dir/turn.log" "Total General servers"
"$engine" --turn 127.0.0.1:3478 --user u --password p --use-turn bandwidth 600 4 > "$dir/out"
rc=$?
stop_children "$server"
cat "$dir/out"
# Nothing caps the server: the test reaches its target (levels 256, 512, 600
# kbps); a capped server measures its cap instead (ostrel_realnet_tests).
kbps=$(sed -n 's/^testbandwidth: measured \([0-9]*\) kbps$/\1/p' "$dir/out")
[ -n "$kbps" ] && [ "$kbps" -ge 500 ] || rc=1
grep -q "<MeasuredBandwidth>$kbps</MeasuredBandwidth>" "$dir/out" || rc=1
rm -rf "$dir"
exit $rc
