#!/bin/sh
# Two engines registered at kamailio (2001 and 2002, over TCP) exchange
# MESSAGEs through it both ways; 2001 subscribes to 2002's presence at
# kamailio's presence server, 2002 publishes a document and 2001 hears it in
# a NOTIFY (eventind), then unsubscribes. Each step waits for the one it
# answers: 2002 publishes only after 2001's message, which 2001 sends only
# once its subscription is confirmed. (The first NOTIFY, without a body
# before any publication, reaches no callback.)
# usage: sip-presence.sh MEDIAENGINE KAMAILIO KAMAILIO_CFG DBTEXT_DIR
set -u
engine=$1
kamailio=$2
cfg=$3
dbtext=$4
dir=$(mktemp -d /tmp/sip-presence-XXXXXX)
kpid=
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $kpid $(jobs -p); wait 2>/dev/null; rm -rf "$dir"' EXIT
mkdir "$dir/db"
for t in version presentity active_watchers watchers xcap; do cp "$dbtext/$t" "$dir/db/$t"; done
. "$(dirname "$0")/kamailio-start.sh"
start_kamailio "$kamailio" "$cfg" "$dir" 32 -A WITH_PRESENCE -A "DBURL=\"text://$dir/db\"" \
    -A 'PRESENCE_ADDR="sip:127.0.0.1:5080;transport=tcp"'
fail=0
doc='<?xml version="1.0"?><presence xmlns="urn:ietf:params:xml:ns:pidf" entity="sip:2002@localhost"><tuple id="t1"><status><basic>open</basic></status><note>at lunch</note></tuple></presence>'
engine_run() {  # NAME USER PORT STEP...: in the background, its pid in epid
    name=$1 user=$2 port=$3
    shift 3
    "$engine" sip --seconds 30 --server 127.0.0.1:5080 --transport tcp --port "$port" --user "$user" \
        --password secret --domain localhost identity "sip:$user@localhost" config register "$@" \
        >"$dir/$name" 2>"$dir/$name.err" &
    epid=$!
}
engine_run b 2002 5062 wait messageind message sip:2001@localhost pong \
    publish presence application/pidf+xml "$doc" idle
bpid=$epid
for i in $(seq 1 600); do grep -q '^sip|regstatus' "$dir/b" && break; sleep 0.05; done
engine_run a 2001 5060 subscribe presence sip:2002@localhost 60 message sip:2002@localhost ping \
    wait messageind wait eventind subscribe presence sip:2002@localhost 0 idle
apid=$epid
wait $apid
arc=$?
wait $bpid
brc=$?
for e in a b; do
    echo "== $e"
    cat "$dir/$e"
done
[ $arc = 0 ] || { echo "2001 ended with $arc"; tail -20 "$dir/a.err"; fail=1; }
[ $brc = 0 ] || { echo "2002 ended with $brc"; tail -20 "$dir/b.err"; fail=1; }
expect() {  # FILE PATTERN
    grep -q -x -- "$2" "$dir/$1" || { echo "$1: no line '$2'"; fail=1; }
}
for e in a b; do
    expect $e 'sip|regstatus|1|ok'
    expect $e 'sip|resetcnf'
done
# Request numbers count the steps that carry one, from 2.
expect a 'sip|messagecnf|3'
expect b 'sip|messagecnf|2'

expect b 'sip|messageind|sip:2001@localhost|text/plain|ping'
expect a 'sip|messageind|sip:2002@localhost|text/plain|pong'
expect a 'sip|subscribecnf|0|2|.*'
expect b 'sip|publishcnf|3|2002@localhost'
expect a 'sip|eventind|2|presence||active|[1-9][0-9]*|<?xml version="1.0"?>'
# The document follows on the next lines, as the server wrote it out.
grep -q '<note>at lunch</note>' "$dir/a" || { echo "a: the published note did not arrive"; fail=1; }
expect a 'sip|unsubscribecnf'
[ $fail = 0 ] || tail -30 "$dir/kam.log"
exit $fail
