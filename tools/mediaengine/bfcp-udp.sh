#!/bin/sh
# Floor control over UDP on loopback (own network namespace): our participant
# takes and releases the floor at libre's floor server, then at our own server;
# then libre's participant does the same at our server.
set -u
ME=$1
PEER=$2
dir=$(mktemp -d)
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $srv; rm -rf "$dir"' EXIT

fail() { echo "FAIL: $*"; for f in "$dir"/*; do echo "== $f"; cat "$f"; done; exit 1; }

# Waits until a file holds a line (bounded only against a fault).
wait_for() {
  i=0
  while ! grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 300 ] && fail "no '$2' in $1"
    sleep 0.1
  done
}

"$PEER" server 2760 > "$dir/libre-server" 2>&1 &
srv=$!
wait_for "$dir/libre-server" "listening 2760"
"$ME" bfcp participant --server 127.0.0.1:2760 --conference 7 --user 4 --floor 3 > "$dir/fp-libre" 2>&1 ||
  fail "participant against libre"
wait "$srv" || fail "libre server exit"
grep -q "connected to the floor server" "$dir/fp-libre" || fail "no HelloAck from libre"
grep -q "floor request status: BFCP_GRANTED" "$dir/fp-libre" || fail "not granted by libre"
grep -q "floor 3 granted for user 4" "$dir/libre-server" || fail "libre did not grant"
grep -q "floor 3 released for user 4" "$dir/libre-server" || fail "libre did not release"
grep -q "floor released" "$dir/fp-libre" || fail "release not answered"

"$ME" bfcp server --port 2761 --conference 7 --participant 4@127.0.0.1 --seconds 20 > "$dir/our-server" 2>&1 &
srv=$!
wait_for "$dir/our-server" "floor server on port 2761"
"$ME" bfcp participant --server 127.0.0.1:2761 --conference 7 --user 4 --floor 3 > "$dir/fp-ours" 2>&1 ||
  fail "participant against our server"
grep -q "floor request status: BFCP_GRANTED" "$dir/fp-ours" || fail "not granted by our server"
wait_for "$dir/our-server" "user 4 released the floor"
grep -q "user 4 holds the floor" "$dir/our-server" || fail "our server never granted"
stop_children "$srv"; wait "$srv" 2>/dev/null

# libre as the remote participant. It sends no acknowledgements, so our server
# resends the grant until it gives up on it; the release answer follows then.
"$ME" bfcp server --port 2763 --conference 7 --participant 5@127.0.0.1 --seconds 20 > "$dir/our-server2" 2>&1 &
srv=$!
wait_for "$dir/our-server2" "floor server on port 2763"
"$PEER" participant 2763 7 5 3 > "$dir/libre-fp" 2>&1 || fail "libre participant"
grep -q "granted, request id" "$dir/libre-fp" || fail "libre not granted"
grep -q "released 0" "$dir/libre-fp" || fail "libre release not answered"
wait_for "$dir/our-server2" "user 5 released the floor"
echo PASS
