# Sourced by the media engine scripts: waits for a peer to be ready. The
# bound (30 s) is only against a fault; a loaded machine may need seconds.
# wait_line FILE TEXT: until FILE holds a line with TEXT.
wait_line() {
  _n=0
  while ! grep -q -F -- "$2" "$1" 2>/dev/null; do
    _n=$((_n + 1)); [ $_n -gt 300 ] && { echo "no '$2' in $1"; return 1; }
    sleep 0.1
  done
}
# wait_udp PORT: until a UDP socket of this namespace is bound to PORT (a
# datagram sent before that is lost).
wait_udp() {
  _hex=$(printf '%04X' "$1") _n=0
  while ! awk 'NR > 1 { print $2 }' /proc/net/udp /proc/net/udp6 2>/dev/null | grep -q ":$_hex\$"; do
    _n=$((_n + 1)); [ $_n -gt 300 ] && { echo "nothing bound to UDP port $1"; return 1; }
    sleep 0.1
  done
}
# wait_count FILE TEXT N: until FILE holds at least N lines with TEXT.
wait_count() {
  _n=0
  while [ "$(grep -c -F -- "$2" "$1" 2>/dev/null)" -lt "$3" ]; do
    _n=$((_n + 1)); [ $_n -gt 300 ] && { echo "fewer than $3 '$2' in $1"; return 1; }
    sleep 0.1
  done
}
