#!/bin/sh
# Calls through mediaengine sip against SIPp over TCP on loopback.
# Outgoing: a SIPp UAS answers (180, 200), takes a media update (re-INVITE)
# and our BYE: provind, callconnected, updatecnf, byecnf.
# Incoming: an INVITE offering plain text is refused with 415 before any
# callback; then a SIPp call is answered and hung up by SIPp: incomingcall,
# inviteack, callended. Both engines shut down to resetcnf.
# usage: sip-call.sh MEDIAENGINE SIPP
set -u
engine=$1
sipp=$2
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/sip-call-XXXXXX)
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $(jobs -p); wait 2>/dev/null; rm -rf "$dir"' EXIT
fail=0
sipp_run() {  # NAME SCENARIO [REMOTE] SIPP-PORT: runs SIPp in the background, its pid in spid
    name=$1 scenario=$2 port=$3
    shift 3
    (cd "$dir" && exec "$sipp" "$@" -sf "$here/$scenario" -i 127.0.0.1 -p "$port" -t t1 -m 1 -nostdin -trace_err -error_file "$dir/$name.err" -trace_msg \
        -message_file "$dir/$name.msg" -timeout 30s -timeout_error >"$dir/$name.sipp" 2>&1) &
    spid=$!
}
sipp_done() {  # NAME: SIPp's scenario completed
    wait "$spid" || { echo "SIPp ($1) failed:"; tail -20 "$dir/$1.sipp"; cat "$dir/$1.err" 2>/dev/null; grep -E "^(INVITE|ACK|BYE|SIP/2.0)" "$dir/$1.msg"; fail=1; }
}
expect() {  # FILE PATTERN
    grep -q -x -- "$2" "$1" || { echo "no line '$2'"; fail=1; }
}
port_open() { grep -q ":$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp; }

echo "== outgoing call"
sipp_run uas sip-uas-call.xml 5070
for i in $(seq 1 200); do port_open 5070 && break; sleep 0.05; done
"$engine" sip --seconds 30 --server 127.0.0.1:5070 --transport tcp --user 2001 --domain localhost \
    identity sip:2001@localhost config call sip:bob@127.0.0.1:5070 update hangup idle >"$dir/out" 2>"$dir/err"
rc=$?
cat "$dir/out"
[ $rc = 0 ] || { echo "mediaengine sip ended with $rc"; tail -20 "$dir/err"; fail=1; }
sipp_done uas
expect "$dir/out" 'sip|provind|1'
expect "$dir/out" 'sip|callconnected|1|0|1|sip:bob@127.0.0.1:5070|[1-9][0-9]*'
expect "$dir/out" 'sip|updatecnf|1|[1-9][0-9]*|1'
expect "$dir/out" 'sip|byecnf|1'
expect "$dir/out" 'sip|resetcnf'
grep -q '^From: <sip:2001@localhost>' "$dir/uas.msg" || { echo "the INVITE is not from the local identity"; fail=1; }

echo "== incoming calls"
"$engine" sip --seconds 30 --server 127.0.0.1:5070 --transport tcp --port 5060 --user 2001 --domain localhost \
    identity sip:2001@localhost config answer wait callended idle >"$dir/in" 2>"$dir/in-err" &
epid=$!
for i in $(seq 1 400); do grep -q '^sip|config' "$dir/in" && break; sleep 0.05; done
sipp_run c415 sip-uac-415.xml 5070 127.0.0.1:5060
sipp_done c415
sipp_run call sip-uac-call.xml 5071 127.0.0.1:5060
sipp_done call
wait $epid
rc=$?
cat "$dir/in"
[ $rc = 0 ] || { echo "mediaengine sip ended with $rc"; tail -20 "$dir/in-err"; fail=1; }
grep -q '^SIP/2.0 415 Unsupported Content-Type' "$dir/c415.msg" || { echo "no 415"; fail=1; }
n=$(grep -c '^sip|incomingcall' "$dir/in")
[ "$n" = 1 ] || { echo "expected one incomingcall (the refused offer makes none), got $n"; fail=1; }
expect "$dir/in" 'sip|incomingcall|[0-9]*|0|1|Bob|[1-9][0-9]*'
expect "$dir/in" 'sip|inviteack|1|0|0|1'
expect "$dir/in" 'sip|callended|1|0|'
expect "$dir/in" 'sip|resetcnf'
exit $fail
