#!/bin/sh
# Media ports on loopback echoed by coturn's UDP echo peer: two ports
# allocated (the second last), 50 packets back, both freed (the second last).
# Usage: ports-echo.sh TURNUTILS_PEER MEDIAENGINE
. "$(dirname "$0")/../toolsupport/children.sh"
. "$(dirname "$0")/ready.sh"
peer_bin=$1 engine=$2
out=$(mktemp)
"$peer_bin" -L 127.0.0.1 -p 3480 >/dev/null 2>&1 &
peer=$!
wait_udp 3480
"$engine" ports --range 20000-20010 --count 2 echo 50 --peer 127.0.0.1:3480 > "$out"
rc=$?
stop_children "$peer"
cat "$out"
grep -q "notify_ports_allocated: .*last true" "$out" || rc=1
grep -q "echo: 50 of 50 packets" "$out" || rc=1
[ "$(grep -c "notify_port_freed: " "$out")" = 2 ] || rc=1
grep -q "notify_port_freed: .*last true" "$out" || rc=1
rm -f "$out"
exit $rc
