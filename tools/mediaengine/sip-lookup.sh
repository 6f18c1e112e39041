#!/bin/sh
# mediaengine sip without a SIP server: three SRV servers from dnsmasq give
# three dnsresult lines with count 3, an unknown name one with none; trace
# levels and named logging are taken; a server nobody knows is no proxy and
# the configuration is refused (configrej). Runs in a network and mount
# namespace of its own whose /etc/resolv.conf names 127.0.0.1.
# usage: sip-lookup.sh MEDIAENGINE
set -u
engine=$1
dir=$(mktemp -d /tmp/sip-lookup-XXXXXX)
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $dns; wait 2>/dev/null; rm -rf "$dir"' EXIT
printf '127.0.0.21 sip1.example.test\n127.0.0.22 sip2.example.test\n127.0.0.23 sip3.example.test\n' >"$dir/hosts"
dnsmasq --keep-in-foreground --no-resolv --no-hosts --conf-file=/dev/null --pid-file= --user=root \
    --listen-address=127.0.0.1 --bind-interfaces --log-facility=- --addn-hosts="$dir/hosts" \
    --srv-host=_sip._tcp.three.example.test,sip1.example.test,5060,0,10 \
    --srv-host=_sip._tcp.three.example.test,sip2.example.test,5062,1,10 \
    --srv-host=_sip._tcp.three.example.test,sip3.example.test,5064,2,10 2>"$dir/dnsmasq.log" &
dns=$!
i=0
while ! getent hosts sip1.example.test >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -gt 200 ] && { echo "dnsmasq does not answer"; cat "$dir/dnsmasq.log"; exit 1; }
    sleep 0.05
done

"$engine" sip --seconds 30 --server no-such-host.invalid --transport tcp \
    lookup three.example.test udp lookup nothing.invalid udp trace 1 trace 2 log "x sipua,siptrans,nosuchfsm" \
    trace 0 config >"$dir/out" 2>"$dir/err"
rc=$?
cat "$dir/out"
fail=0
expect() {
    n=$(grep -c -x -- "$1" "$dir/out")
    [ "$n" = "$2" ] || { echo "expected $2 line(s) '$1', got $n"; fail=1; }
}
expect 'sip|dnsresult|127.0.0.21:5060|3' 1
expect 'sip|dnsresult|127.0.0.22:5062|3' 1
expect 'sip|dnsresult|127.0.0.23:5064|3' 1
expect 'sip|dnsresult|(none)|0' 1
expect 'sip|configrej' 1
grep -q "Could not find the SPECIE for fsm: nosuchfsm" "$dir/err" || { echo "unknown species not logged"; fail=1; }
[ $rc = 0 ] || { echo "mediaengine sip ended with $rc"; cat "$dir/err"; fail=1; }
exit $fail
