#!/bin/sh
# The sign-out by registration event, from SIPp as the registrar (kamailio's
# registration-event module names contacts by ids of its own making, never
# the one provisioning gave). The engine takes its contact id ("dev-7") from
# HTTP provisioning against the HTTP tests' Python server, then gets two
# NOTIFYs: one ending another contact ("dev-9") reaches eventind; one ending
# its own signs out (regstatus 0, "Session Ended").
# usage: sip-signout.sh MEDIAENGINE SIPP HTTP_PEER
set -u
engine=$1
sipp=$2
peer=$3
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/sip-signout-XXXXXX)
ppid_=
epid=
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $ppid_ $epid; wait 2>/dev/null; rm -rf "$dir"' EXIT
fail=0
python3 "$peer" "$dir/stats" test-server-key-18 >"$dir/ready" 2>/dev/null &
ppid_=$!
for i in $(seq 1 200); do grep -q READY "$dir/ready" && break; sleep 0.05; done
port=$(sed -n 's/^READY //p' "$dir/ready")
[ -n "$port" ] || { echo "the HTTP peer did not start"; exit 1; }

"$engine" sip --seconds 30 --server 127.0.0.1:5070 --transport tcp --port 5060 --user alice --password secret --domain localhost \
    --server-proof-key test-server-key-18 identity sip:alice@localhost config \
    provision "http://127.0.0.1:$port/proof/" right dev-7 wait eventind wait eventind wait regstatus idle \
    >"$dir/out" 2>"$dir/err" &
epid=$!
# The NOTIFYs go once the contact id is known: after the provisioning document.
for i in $(seq 1 600); do grep -q '^sip|eventind' "$dir/out" && break; sleep 0.05; done
(cd "$dir" && exec "$sipp" 127.0.0.1:5060 -sf "$here/sip-uac-regevent.xml" -i 127.0.0.1 -p 5071 -t t1 -m 1 -nostdin \
    -trace_err -error_file "$dir/sipp.err" -trace_msg -message_file "$dir/sipp.msg" -timeout 30s -timeout_error \
    >"$dir/sipp.log" 2>&1)
src=$?
wait $epid
rc=$?
cat "$dir/out"
[ $src = 0 ] || { echo "SIPp failed:"; tail -20 "$dir/sipp.log"; cat "$dir/sipp.err" 2>/dev/null; fail=1; }
[ $rc = 0 ] || { echo "mediaengine sip ended with $rc"; tail -20 "$dir/err"; fail=1; }
expect() {  # PATTERN COUNT
    n=$(grep -c -x -- "$1" "$dir/out")
    [ "$n" = "$2" ] || { echo "expected $2 line(s) '$1', got $n"; fail=1; }
}
expect 'sip|eventind|[0-9]*|||terminated|9|protected' 1
expect 'sip|eventind|[0-9]*|com.norvel.x-reg||active|[0-9]*|<registration aor="sip:alice@localhost"><contact id="dev-9" state="terminated"/></registration>[[:space:]]*' 1
expect 'sip|regstatus|0|<Error>  <Title>Session Ended</Title>  <Message>You have signed in from another device</Message></Error>' 1
# The own contact's NOTIFY is a sign-out, never an event.
n=$(grep -c '^sip|eventind' "$dir/out")
[ "$n" = 2 ] || { echo "expected two eventind lines, got $n"; fail=1; }
expect 'sip|resetcnf' 1
exit $fail
