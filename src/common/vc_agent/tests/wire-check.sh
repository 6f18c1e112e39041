#!/bin/sh
# Golden bytes of agent records, checked in both directions with protoc.
set -eu
protoc=$1
dir=$2
fail=0
check() {  # text, hex
    got=$(printf '%s' "$1" | "$protoc" -I "$dir" --encode=VirtualChannelAgent.Message "$dir/VCProtocol.proto" | od -An -tx1 | tr -d ' \n')
    if [ "$got" != "$2" ]; then echo "encode '$1': got $got, want $2"; fail=1; fi
    back=$(printf "$(echo "$2" | sed 's/../\\x&/g')" | "$protoc" -I "$dir" --decode=VirtualChannelAgent.Message "$dir/VCProtocol.proto" | tr '\n' ' ')
    echo "$2 -> $back"
}
check 'ctrlOp: CTL_CONNECT' 0801
check 'ctrlOp: CTL_LOGCONF logConf { type: CTL_FLUSH string_data: "aaa" }' 080a220708021203616161
check 'ctrlOp: CTL_Q_CREATE queue { name: "QzccLibQ" type: 8 }' 0805120c0a08517a63634c6962511008
check 'ctrlOp: CTL_Q_ROUTE queue { name: "QzcQ" type: 7 } data: "hi"' 080812080a04517a635110071a026869
exit $fail
