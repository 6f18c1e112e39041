#!/bin/sh
# Two media engines conclude ICE on loopback host candidates and send media
# both ways on the chosen pair. Usage: ice-pair.sh MEDIAENGINE [--sdp]
# (--sdp: each hands the other a whole session description, read by the codec)
engine=$1
form=${2:-}
dir=$(mktemp -d)
"$engine" ice --range 41000-41010 --offer $form --out "$dir/a.txt" --peer-file "$dir/b.txt" media 20 > "$dir/a.log" 2>&1 &
a=$!
"$engine" ice --range 42000-42010 --answer $form --out "$dir/b.txt" --peer-file "$dir/a.txt" media 20 > "$dir/b.log" 2>&1
rc=$?
wait $a || rc=1
cat "$dir/a.log" "$dir/b.log"
grep -q "ice concluded: yes, rtp 127.0.0.1:4100[0-9], .*(offer)" "$dir/a.log" || rc=1
grep -q "ice concluded: yes, rtp 127.0.0.1:4200[0-9], .*(answer)" "$dir/b.log" || rc=1
grep -q "a=remote-candidates:1 127.0.0.1 4200" "$dir/a.log" || rc=1
# The offer controls: it alone sends the conclusion.
grep -q "ICE completed and PASSED, sending ICE conclusion to remote" "$dir/a.log" || rc=1
grep -q "ICE completed and PASSED, sending ICE conclusion to remote" "$dir/b.log" && rc=1
grep -q "media: sent 20, received 20 packets" "$dir/a.log" || rc=1
grep -q "media: sent 20, received 20 packets" "$dir/b.log" || rc=1
if [ "$form" = --sdp ]; then
  grep -q "ice_SetRemoteSdp: " "$dir/a.log" || rc=1
  grep -q "ice_SetRemoteSdp: " "$dir/b.log" || rc=1
fi
rm -rf "$dir"
exit $rc
