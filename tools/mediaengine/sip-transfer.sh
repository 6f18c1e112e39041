#!/bin/sh
# Call transfer through mediaengine sip against SIPp over TCP on loopback.
# Out: the engine transfers its call to a SIPp UAS (REFER, 202), which
# reports the progress in two NOTIFYs: refercnf, then notifyrefer 100 and 200.
# In: a SIPp call is transferred by SIPp with a Refer-To carrying Replaces:
# referind names the target without it; accepting sends the NOTIFY with the
# 100 "Trying" sipfrag at once (nothing else is asked of the engine before
# SIPp's BYE).
# usage: sip-transfer.sh MEDIAENGINE SIPP
set -u
engine=$1
sipp=$2
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/sip-transfer-XXXXXX)
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $(jobs -p); wait 2>/dev/null; rm -rf "$dir"' EXIT
fail=0
sipp_run() {  # NAME SCENARIO SIPP-PORT [REMOTE]: runs SIPp in the background, its pid in spid
    name=$1 scenario=$2 port=$3
    shift 3
    (cd "$dir" && exec "$sipp" "$@" -sf "$here/$scenario" -i 127.0.0.1 -p "$port" -t t1 -m 1 -nostdin -trace_err \
        -error_file "$dir/$name.err" -trace_msg -message_file "$dir/$name.msg" -timeout 30s -timeout_error \
        >"$dir/$name.sipp" 2>&1) &
    spid=$!
}
sipp_done() {  # NAME: SIPp's scenario completed
    wait "$spid" || {
        echo "SIPp ($1) failed:"
        tail -20 "$dir/$1.sipp"
        cat "$dir/$1.err" 2>/dev/null
        grep -E "^(INVITE|ACK|BYE|REFER|NOTIFY|SIP/2.0)" "$dir/$1.msg"
        fail=1
    }
}
expect() {  # FILE PATTERN [COUNT]
    n=$(grep -c -x -- "$2" "$1")
    [ "$n" = "${3:-1}" ] || { echo "expected ${3:-1} line(s) '$2', got $n"; fail=1; }
}
port_open() { grep -q ":$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp; }

echo "== transfer out"
sipp_run uas sip-uas-refer.xml 5070
for i in $(seq 1 200); do port_open 5070 && break; sleep 0.05; done
"$engine" sip --seconds 30 --server 127.0.0.1:5070 --transport tcp --user 2001 --domain localhost \
    identity sip:2001@localhost config call sip:bob@127.0.0.1:5070 refer sip:carol@example.test \
    wait notifyrefer wait notifyrefer hangup idle >"$dir/out" 2>"$dir/err"
rc=$?
cat "$dir/out"
[ $rc = 0 ] || { echo "mediaengine sip ended with $rc"; tail -20 "$dir/err"; fail=1; }
sipp_done uas
expect "$dir/out" 'sip|refercnf|1'
expect "$dir/out" 'sip|notifyrefer|1|100'
expect "$dir/out" 'sip|notifyrefer|1|200'
expect "$dir/out" 'sip|byecnf|1'
expect "$dir/out" 'sip|resetcnf'

echo "== transfer in"
"$engine" sip --seconds 30 --server 127.0.0.1:5070 --transport tcp --port 5060 --user 2001 --domain localhost \
    identity sip:2001@localhost config answer refer-accept wait callended idle >"$dir/in" 2>"$dir/in-err" &
epid=$!
for i in $(seq 1 400); do grep -q '^sip|config' "$dir/in" && break; sleep 0.05; done
sipp_run uac sip-uac-refer.xml 5071 127.0.0.1:5060
sipp_done uac
wait $epid
rc=$?
cat "$dir/in"
[ $rc = 0 ] || { echo "mediaengine sip ended with $rc"; tail -20 "$dir/in-err"; fail=1; }
expect "$dir/in" 'sip|referind|sip:carol@example.test|1'
expect "$dir/in" 'sip|callended|1|0|'
expect "$dir/in" 'sip|resetcnf'
# One NOTIFY only, the 100 of the acceptance: no progress was reported.
n=$(grep -c '^NOTIFY ' "$dir/uac.msg")
[ "$n" = 1 ] || { echo "expected one NOTIFY, got $n"; fail=1; }
exit $fail
