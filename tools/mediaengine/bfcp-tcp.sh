#!/bin/sh
# Floor control over TCP (own network namespace): our participant against a
# peer written from the wire format that checks and answers golden octets.
set -u
ME=$1
HERE=$(dirname "$0")
dir=$(mktemp -d)
peer=
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $peer; rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; for f in "$dir"/*; do echo "== $f"; cat "$f"; done; exit 1; }

/usr/bin/python3 "$HERE/bfcp-tcp-golden.py" 2762 > "$dir/peer" 2>&1 &
peer=$!
i=0
while ! grep -q "listening 2762" "$dir/peer" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 300 ] && fail "peer did not listen"
  sleep 0.1
done
"$ME" bfcp participant --tcp --server 127.0.0.1:2762 --conference 7 --user 4 --floor 3 > "$dir/fp" 2>&1 ||
  fail "participant"
wait "$peer" || fail "peer"
peer=
grep -q "^PASS" "$dir/peer" || fail "peer verdict"
grep -q "connected to the floor server" "$dir/fp" || fail "no connection"
grep -q "floor request status: BFCP_GRANTED" "$dir/fp" || fail "not granted"
grep -q "floor request status: BFCP_RELEASED" "$dir/fp" || fail "release not reported"
echo PASS
