#!/bin/sh
# Golden bytes of agent records, checked in both directions with protoc: the text
# must encode to the bytes, and the bytes must decode back to the same text.
set -eu
protoc=$1
dir=$2
fail=0
squeeze() { tr '\n' ' ' | tr -s ' ' | sed 's/ $//'; }
# Hex text to raw bytes with POSIX printf only (octal escapes; sh has no \x).
unhex() {
  hex=$1
  while [ -n "$hex" ]; do
    rest=${hex#??}
    pair=${hex%"$rest"}
    printf "\\$(printf '%03o' "0x$pair")"
    hex=$rest
  done
}
decode() { unhex "$1" | "$protoc" -I "$dir" --decode=VirtualChannelAgent.Message "$dir/VCProtocol.proto" | squeeze; }
check() {  # text, hex
  got=$(printf '%s' "$1" | "$protoc" -I "$dir" --encode=VirtualChannelAgent.Message "$dir/VCProtocol.proto" | od -An -tx1 | tr -d ' \n')
  if [ "$got" != "$2" ]; then echo "encode '$1': got $got, want $2"; fail=1; fi
  back=$(decode "$2") || back="(protoc failed)"
  want=$(printf '%s' "$1" | squeeze)
  if [ "$back" != "$want" ]; then echo "decode $2: got '$back', want '$want'"; fail=1; else echo "$2 -> $back"; fi
}
check 'ctrlOp: CTL_CONNECT' 0801
check 'ctrlOp: CTL_LOGCONF logConf { type: CTL_FLUSH string_data: "aaa" }' 080a220708021203616161
check 'ctrlOp: CTL_Q_CREATE queue { name: "QzccLibQ" type: 8 }' 0805120c0a08517a63634c6962511008
check 'ctrlOp: CTL_Q_ROUTE queue { name: "QzcQ" type: 7 } data: "hi"' 080812080a04517a635110071a026869
# The decode comparison must be able to fail: one changed byte gives another record.
if [ "$(decode 080812080a04517a635110081a026869)" = 'ctrlOp: CTL_Q_ROUTE queue { name: "QzcQ" type: 7 } data: "hi"' ]; then
  echo "decode check cannot tell records apart"; fail=1
fi
exit $fail
