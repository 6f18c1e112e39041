#!/bin/sh
# mediaengine get against a small HTTP server on loopback: the result line,
# the body size and a saved file; credentials never reach the output.
set -eu
engine=$1
peer=$2
dir=$(mktemp -d)
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $pid; rm -rf "$dir"' EXIT
python3 "$peer" "$dir/stats" test-server-key-18 > "$dir/ready" 2>/dev/null &
pid=$!
for i in $(seq 1 100); do grep -q READY "$dir/ready" && break; sleep 0.05; done
port=$(sed -n 's/^READY //p' "$dir/ready")
out=$("$engine" get "http://127.0.0.1:$port/chunked/4000" --user alice --password secret --file "$dir/f")
echo "$out"
echo "$out" | grep -q "^result: 200 $"
echo "$out" | grep -q "^body: 4000 bytes$"
echo "$out" | grep -q "^saved: $dir/f$"
test "$(wc -c < "$dir/f")" -eq 4000
if echo "$out" | grep -q secret; then echo "password in the output"; exit 1; fi
out=$("$engine" get "http://127.0.0.1:$port/404" || true)
echo "$out"
echo "$out" | grep -q "^result: 404 404 Not Found$"
echo "get: ok"
