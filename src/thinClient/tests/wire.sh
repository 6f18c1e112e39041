#!/usr/bin/env bash
# Golden bytes of "Signalling.proto" read back by protoc itself.
set -euo pipefail
protoc=$1
src=$2
decode() { printf "$1" | "$protoc" -I "$src" --decode=logCommon.Message "$src/Signalling.proto"; }
check() {
  local got
  got=$(decode "$1")
  if [ "$got" != "$2" ]; then
    echo "FAIL: bytes $1 decode to:"; echo "$got"; echo "expected:"; echo "$2"; exit 1
  fi
}
check '\x08\x02' 'signalling: SIG_PONG'
check '\x08\x04\x12\x00\x1a\x18clientSideLogs-Part-1.7z\x20\x00' \
'signalling: SIG_RESPONSE_LOGS
data: ""
filename: "clientSideLogs-Part-1.7z"
size: 0'
check '\x08\x07\x28\x02\x32\x04user' 'signalling: SIG_LOG_LEVEL
level: SIG_LOG_DEBUG
userID: "user"'
# An out-of-range value and an unknown field number are kept as unknown fields.
check '\x08\x0c\x78\x05' '1: 12
15: 5'
# And protoc's own encoding of a text record gives the collector's bytes.
got=$(printf 'signalling: SIG_PONG' | "$protoc" -I "$src" --encode=logCommon.Message "$src/Signalling.proto" | od -An -tx1 | tr -d ' \n')
[ "$got" = 0802 ] || { echo "FAIL: protoc encodes SIG_PONG as $got"; exit 1; }
echo PASS
