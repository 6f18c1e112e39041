#!/bin/sh
# A media engine and libnice's agent conclude ICE on loopback and send media
# both ways on the chosen pair. Modes: we-control (libnice controlled),
# nice-controls (we answer), both-control (a role conflict to repair).
# Options after the programs: --extensions (libnice's lines carry the
# candidate extensions and feedback lines of browsers and other standard
# agents), --sdp (we read them as one session description).
# Usage: nice-ice.sh MODE MEDIAENGINE NICEPEER [--extensions] [--sdp]
mode=$1 engine=$2 nice=$3
shift 3
dir=$(mktemp -d)
case $mode in
  we-control) ours=--offer theirs=--controlled ;;
  nice-controls) ours=--answer theirs=--controlling ;;
  both-control) ours=--offer theirs=--controlling ;;
  *) exit 2 ;;
esac
for option in "$@"; do
  case $option in
    --extensions) theirs="$theirs --extensions" ;;
    --sdp) ours="$ours --sdp" ;;
    *) exit 2 ;;
  esac
done
G_MESSAGES_DEBUG=libnice "$nice" $theirs --out "$dir/nice.txt" --peer-file "$dir/ours.txt" --port 43000 --media 20 > "$dir/nice.log" 2>&1 &
peer=$!
G_MESSAGES_DEBUG=ICE "$engine" ice --range 41000-41010 $ours --out "$dir/ours.txt" --peer-file "$dir/nice.txt" media 20 > "$dir/ours.log" 2>&1
rc=$?
wait $peer || rc=1
grep -v "ICE-DEBUG" "$dir/ours.log"
grep "Changing role\|Both parties" "$dir/ours.log"
grep -v "libnice-DEBUG" "$dir/nice.log"
grep -o "Role conflict, changing agent role to.*" "$dir/nice.log"
grep -q "ice concluded: yes, rtp 127.0.0.1:4100[0-9], " "$dir/ours.log" || rc=1
# The controlling side alone sends the conclusion.
ctl_ours=$(grep -c "ICE completed and PASSED, sending ICE conclusion to remote" "$dir/ours.log")
ctl_nice=$(grep -c "nicepeer: concluded (started controlling)" "$dir/nice.log")
switches=$(grep -c "Changing role" "$dir/ours.log")
nice_switches=$(grep -c "Role conflict, changing agent role to" "$dir/nice.log")
case $mode in
  we-control) [ "$ctl_ours" = 1 ] && [ "$ctl_nice" = 0 ] && [ $((switches + nice_switches)) = 0 ] || rc=1 ;;
  nice-controls) [ "$ctl_ours" = 0 ] && [ "$ctl_nice" = 1 ] && [ $((switches + nice_switches)) = 0 ] || rc=1 ;;
  # One role switch, on the side with the smaller tie-breaker.
  both-control)
    [ $((switches + nice_switches)) = 1 ] || rc=1
    [ "$ctl_ours" = "$nice_switches" ] || rc=1 ;;
esac
grep -q "a=remote-candidates:1 127.0.0.1 43000 2 127.0.0.1 43001" "$dir/ours.log" || rc=1
grep -q "nicepeer: component 1 ready: 127.0.0.1:43000 (host) -> 127.0.0.1:4100" "$dir/nice.log" || rc=1
grep -q "media: sent 20, received 20 packets" "$dir/ours.log" || rc=1
grep -q "nicepeer: media: sent 20, received 20 packets" "$dir/nice.log" || rc=1
rm -rf "$dir"
exit $rc
