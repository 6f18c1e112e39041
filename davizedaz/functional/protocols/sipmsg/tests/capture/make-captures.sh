#!/usr/bin/env bash
# Captures real SIP exchanges into the codec's corpus: SIPp (Debian sip-tester)
# registers through kamailio and places a call through it to a SIPp UAS, all on
# loopback in a network namespace of its own; every SIP datagram of the capture
# becomes one corpus file "kam_NN.sip". Needs root (for the namespace),
# kamailio, sipp and tshark. Run by hand; the files are kept in git.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../corpus}
if [ -z "${SIP_CAPTURE_IN_NETNS:-}" ]; then
  exec unshare --net env SIP_CAPTURE_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
mkdir -p "$out"
work=$(mktemp -d)
. "$(dirname "$0")/../../../../../../tools/toolsupport/children.sh"
trap 'stop_children $(jobs -p); rm -rf "$work"' EXIT
dumpcap -q -i lo -f "udp port 5060 or udp port 5070" -w "$work/cap.pcapng" 2>/dev/null &
sleep 1
kamailio -f "$here/kamailio.cfg" -DD -E -P "$work/kam.pid" -Y "$work" >"$work/kam.log" 2>&1 &
sleep 1
sipp -sn uas -i 127.0.0.1 -p 5070 -nostdin </dev/null >/dev/null 2>&1 &
sleep 1
sipp 127.0.0.1:5060 -sf "$here/register.xml" -i 127.0.0.1 -p 5061 -m 2 -l 1 -timeout 10 -timeout_error -nostdin </dev/null >>"$work/sipp.log" 2>&1 || echo "sipp: a scenario failed" >&2
sipp 127.0.0.1:5060 -sn uac -s service -i 127.0.0.1 -p 5062 -m 2 -l 1 -timeout 10 -timeout_error -nostdin </dev/null >>"$work/sipp.log" 2>&1 || echo "sipp: a scenario failed" >&2
sleep 1
kill %1 2>/dev/null || true
cp "$work/sipp.log" /tmp/sipcapture-sipp.log 2>/dev/null || true
wait %1 2>/dev/null || true
n=0
tshark -r "$work/cap.pcapng" -Y sip -T fields -e udp.payload 2>/dev/null | while read -r hex; do
  [ -n "$hex" ] || continue
  printf '%s' "$hex" | xxd -r -p > "$out/$(printf 'kam_%02d.sip' "$n")"
  n=$((n + 1))
done
ls "$out"/kam_*.sip | wc -l
