#!/usr/bin/env bash
# protoc-golden.sh <protoc> <golden dir> <proto file> <message type>
# Decodes every golden block (NAME.hex) of the folder with protoc as the message
# type and compares with its expected text (NAME.txt).
set -euo pipefail
protoc=$1; dir=$2; proto=$3; type=$4
fail=0
for hex in "$dir"/*.hex; do
    name=$(basename "$hex" .hex)
    got=$(xxd -r -p "$hex" | "$protoc" --decode="$type" -I "$(dirname "$proto")" "$proto")
    if [ "$got" != "$(cat "$dir/$name.txt")" ]; then
        echo "golden $name differs:"; echo "$got"; fail=1
    fi
done
exit $fail
