#!/bin/sh
# The ICE call of sip-ice.sh with the TURN relay mode Force, through coturn
# on loopback: each engine's connectivity test finds coturn over TCP, both
# offer their relayed ports (TCP allocations) as the default, and ICE, which
# runs no checks when the relay is forced, asks coturn for the peer's
# permissions and then turns relaying on. 2001 waits until its RTP port relays
# and sends a media update, which 2002 answers only once its own port relays.
# 2001 then sends 20 media packets, one at a time, to 2002's relayed address;
# 2002 sends each back to 2001's. coturn counts 20 peer packets each way on
# two allocations, so every one went relay to relay. 2001 hangs up and both
# shut down.
# usage: sip-ice-relay.sh MEDIAENGINE KAMAILIO KAMAILIO_CFG
set -u
engine=$1
kamailio=$2
cfg=$3
dir=$(mktemp -d /tmp/sip-ice-relay-XXXXXX)
kpid=
tpid=
bpid=
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $kpid $tpid $bpid; wait 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT
. "$(dirname "$0")/kamailio-start.sh"
start_kamailio "$kamailio" "$cfg" "$dir" 16
# -v: coturn logs each session's peer traffic when it ends.
stdbuf -oL turnserver -v -n --lt-cred-mech --user u:p --realm r --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
    --allow-loopback-peers --no-tls --no-dtls --no-cli --log-file stdout --simple-log --userdb "$dir/turndb" \
    >"$dir/turn.log" 2>&1 &
tpid=$!
for i in $(seq 1 200); do grep -q "Total General servers" "$dir/turn.log" && break; sleep 0.05; done
grep -q "Total General servers" "$dir/turn.log" || { echo "coturn did not start"; cat "$dir/turn.log"; exit 1; }
fail=0
common="--seconds 30 --server 127.0.0.1:5080 --transport tcp --password secret --domain localhost
    --turn-server 127.0.0.1:3478 --turn-user u --turn-password p --relay Force"
"$engine" sip $common --user 2002 --port 5062 --ice 42000-42010 identity sip:2002@localhost \
    config register answer relayready reanswer reflect 20 wait callended idle >"$dir/b" 2>"$dir/b-err" &
bpid=$!
for i in $(seq 1 400); do grep -q '^sip|regstatus' "$dir/b" && break; sleep 0.05; done
"$engine" sip $common --user 2001 --port 5064 --ice 41000-41010 identity sip:2001@localhost \
    config register call sip:2002@localhost relayready update echo 20 hangup idle >"$dir/a" 2>"$dir/a-err"
arc=$?
wait $bpid
brc=$?
bpid=
for side in a b; do
    echo "== $side"
    grep -v '^sip|icelog' "$dir/$side"
done
[ $arc = 0 ] || { echo "the caller ended with $arc"; tail -30 "$dir/a-err"; fail=1; }
[ $brc = 0 ] || { echo "the callee ended with $brc"; tail -30 "$dir/b-err"; fail=1; }
expect() {  # SIDE PATTERN
    grep -q -x -- "$2" "$dir/$1" || { echo "$1: no line '$2'"; fail=1; }
}
for side in a b; do
    expect $side 'sip|regstatus|1|ok'
    expect $side 'sip|connectivity|1'
    expect $side 'sip|resetcnf'
done
expect a 'sip|callconnected|1|0|1|sip:2002@localhost|[1-9][0-9]*'
expect b 'sip|incomingcall|[0-9]*|0|1|.*'
expect a 'sip|echo|20|20|410[01][0-9]'
expect b 'sip|reflect|20|20|420[01][0-9]'
expect a 'sip|byecnf|1'
expect b 'sip|callended|1|.*'
# coturn ends the released sessions on its next timer tick, then logs them.
for i in $(seq 1 200); do [ "$(grep -c "peer usage: .*rp=20, .*sp=20," "$dir/turn.log")" -ge 2 ] && break; sleep 0.05; done
[ "$(grep -c "peer usage: .*rp=20, .*sp=20," "$dir/turn.log")" -ge 2 ] ||
    { echo "the media did not go relay to relay"; grep "peer usage" "$dir/turn.log"; fail=1; }
exit $fail
