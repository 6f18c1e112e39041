#!/bin/sh
# mediaengine sip registers 2001 at kamailio over TCP (Digest: 401, then 200)
# through the whole SIP stack. A first engine registers and ends without
# shutdown: its binding stays. A second registers, then shuts down
# ("idle"): regstatus (1, "ok"), interface, resetcnf, and its own binding
# is gone while the first one's is still there. A third registers, calls a
# SIPp UAS through kamailio (the proxy), hangs up and shuts down.
# usage: sip-register.sh MEDIAENGINE KAMAILIO KAMCMD KAMAILIO_CFG SIPP
set -u
engine=$1
kamailio=$2
kamcmd=$3
cfg=$4
sipp=$5
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/sip-register-XXXXXX)
kpid=
spid=
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $kpid $spid; wait 2>/dev/null; rm -rf "$dir"' EXIT
. "$(dirname "$0")/kamailio-start.sh"
start_kamailio "$kamailio" "$cfg" "$dir" 16
bindings() { "$kamcmd" -s "unix:$dir/ctl" ul.dump 2>&1; }
fail=0
run() {
    name=$1
    shift
    "$engine" sip --seconds 30 --server 127.0.0.1:5080 --transport tcp --user 2001 --password secret \
        --domain localhost "$@" >"$dir/out-$name" 2>"$dir/err-$name"
    rc=$?
    echo "== $name: $*"
    cat "$dir/out-$name"
    [ $rc = 0 ] || { echo "mediaengine sip ended with $rc"; tail -30 "$dir/err-$name"; fail=1; }
    grep -q -x 'sip|regstatus|1|ok' "$dir/out-$name" || { echo "no regstatus 1 ok"; fail=1; }
    grep -q -x 'sip|serverstatus|kamailio.*|1' "$dir/out-$name" || { echo "no server status"; fail=1; }
    if grep -q secret "$dir/out-$name" "$dir/err-$name"; then echo "password in the output"; fail=1; fi
}
# The local address the registration went out from: its contact at the registrar.
contact() { sed -n 's/^sip|interface|//p' "$dir/out-$1"; }

run stays config register
run leaves config register idle
grep -q -x 'sip|resetcnf' "$dir/out-leaves" || { echo "no resetcnf"; fail=1; }
stays=$(contact stays)
leaves=$(contact leaves)
[ -n "$stays" ] && [ -n "$leaves" ] || { echo "no interface line"; fail=1; }
b=$(bindings)
echo "== bindings"
echo "$b" | grep -E 'AoR|Address'
echo "$b" | grep -q "Address: sip:2001@$stays;" || { echo "the first engine's binding is missing"; fail=1; }
if [ -n "$leaves" ] && echo "$b" | grep -q "@$leaves;"; then echo "a binding is left after shutdown"; fail=1; fi

(cd "$dir" && exec "$sipp" -sf "$here/sip-uas-answer.xml" -i 127.0.0.1 -p 5070 -t t1 -m 1 -nostdin -trace_msg \
    -message_file "$dir/uas.msg" -timeout 30s -timeout_error >"$dir/uas.log" 2>&1) &
spid=$!
run calls identity sip:2001@localhost config register call "sip:bob@127.0.0.1:5070;transport=tcp" hangup idle
wait $spid || { echo "SIPp failed:"; tail -20 "$dir/uas.log"; fail=1; }
grep -q '^sip|callconnected|1|0|1|sip:bob@127.0.0.1:5070;transport=tcp|[1-9][0-9]*$' "$dir/out-calls" ||
    { echo "no callconnected"; fail=1; }
grep -q -x 'sip|byecnf|1' "$dir/out-calls" || { echo "no byecnf"; fail=1; }
grep -q -x 'sip|resetcnf' "$dir/out-calls" || { echo "no resetcnf"; fail=1; }
# The call went through the proxy: kamailio's Record-Route and Via are on it.
grep -q '^Record-Route: <sip:127.0.0.1:5080' "$dir/uas.msg" || { echo "the call did not go through kamailio"; fail=1; }
exit $fail
