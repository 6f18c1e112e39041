#!/usr/bin/env bash
# Decodes every golden block with protoc and compares with its expected text.
set -euo pipefail
protoc=$1
dir=$(cd "$(dirname "$0")" && pwd)
fail=0
for hex in "$dir"/*.hex; do
    name=$(basename "$hex" .hex)
    got=$(xxd -r -p "$hex" | "$protoc" --decode=DqvVC.DqvMessage -I "$dir/.." \
          "$dir/../DqvMessages.proto")
    if [ "$got" != "$(cat "$dir/$name.txt")" ]; then
        echo "golden $name differs:"; echo "$got"; fail=1
    fi
done
exit $fail
