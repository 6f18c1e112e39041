#!/bin/sh
# Two mediaengine sip processes with ICE on register at kamailio over TCP
# (2001 and 2002) and call each other through it: 2001 calls 2002, which
# answers. Each pairs its call with an ICE session whose candidates are host
# candidates on loopback; both conclude (icecompleted with one concluded
# media line on a host pair of their own RTP ports). 2001 then sends 20 media
# packets, one at a time, on the concluded pair's connection, and 2002 sends
# each back on the connection it came in on: all 20 come back to 2001's RTP
# port. 2001 then sends its concluding offer (a re-INVITE made by its
# ICE session, the restart flag set by the conclusion), which 2002 takes and
# answers through its own; 2001 hangs up and both shut down. The ICE audit
# texts (start, conclusion) reach each side's ICE log.
# usage: sip-ice.sh MEDIAENGINE KAMAILIO KAMAILIO_CFG
set -u
engine=$1
kamailio=$2
cfg=$3
dir=$(mktemp -d /tmp/sip-ice-XXXXXX)
kpid=
bpid=
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $kpid $bpid; wait 2>/dev/null; rm -rf "$dir"' EXIT
. "$(dirname "$0")/kamailio-start.sh"
start_kamailio "$kamailio" "$cfg" "$dir" 16
fail=0
common="--seconds 30 --server 127.0.0.1:5080 --transport tcp --password secret --domain localhost"
"$engine" sip $common --user 2002 --port 5062 --ice 42000-42010 identity sip:2002@localhost \
    config register answer wait icecompleted reflect 20 reanswer wait callended idle >"$dir/b" 2>"$dir/b-err" &
bpid=$!
for i in $(seq 1 400); do grep -q '^sip|regstatus' "$dir/b" && break; sleep 0.05; done
"$engine" sip $common --user 2001 --port 5064 --ice 41000-41010 identity sip:2001@localhost \
    config register call sip:2002@localhost wait icecompleted echo 20 update hangup idle >"$dir/a" 2>"$dir/a-err"
arc=$?
wait $bpid
brc=$?
bpid=
for side in a b; do
    echo "== $side"
    cat "$dir/$side"
done
[ $arc = 0 ] || { echo "the caller ended with $arc"; tail -30 "$dir/a-err"; fail=1; }
[ $brc = 0 ] || { echo "the callee ended with $brc"; tail -30 "$dir/b-err"; fail=1; }
expect() {  # SIDE PATTERN
    grep -q -x -- "$2" "$dir/$1" || { echo "$1: no line '$2'"; fail=1; }
}
expect a 'sip|regstatus|1|ok'
expect b 'sip|regstatus|1|ok'
expect a 'sip|callconnected|1|0|1|sip:2002@localhost|[1-9][0-9]*'
expect b 'sip|incomingcall|[0-9]*|0|1|.*'
expect a 'sip|icecompleted|1|1|host|127\.0\.0\.1:410[01][0-9]|410[01][0-9]'
expect b 'sip|icecompleted|1|1|host|127\.0\.0\.1:420[01][0-9]|420[01][0-9]'
# The concluded connection is the pair's local port, and the echo went over it.
for side in a b; do
    rtp=$(sed -n 's/^sip|icecompleted|1|1|host|127\.0\.0\.1:\([0-9]*\)|\1$/\1/p' "$dir/$side")
    [ -n "$rtp" ] || { echo "$side: the concluded connection is not the pair's local port"; fail=1; }
    eval "rtp_$side=\$rtp"
done
# The ICE machine's audit texts reach the application's ICE log.
expect a 'sip|icelog|ICE started'
expect b 'sip|icelog|ICE started'
expect a 'sip|icelog|ICE completed and PASSED, sending ICE conclusion to remote'
expect a "sip|echo|20|20|${rtp_a:-none}"
expect b "sip|reflect|20|20|${rtp_b:-none}"
expect a 'sip|updatecnf|1|[1-9][0-9]*|1'
expect b 'sip|updateind|1|[1-9][0-9]*|1'
expect b 'sip|updateresack|1|.*'
expect a 'sip|byecnf|1'
expect b 'sip|callended|1|.*'
expect a 'sip|resetcnf'
expect b 'sip|resetcnf'
exit $fail
