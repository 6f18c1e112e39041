# Sourced by the SIP test scripts. start_kamailio KAMAILIO CFG DIR MEMORY_MB [ARG...]:
# kamailio on 127.0.0.1:5080 (UDP and TCP) with that configuration, its files and
# control socket in DIR, its pid in kpid; returns once the control socket is
# there (exits the script when it never comes).
start_kamailio() {
  _k=$1 _c=$2 _d=$3 _m=$4
  shift 4
  "$_k" -f "$_c" -l udp:127.0.0.1:5080 -l tcp:127.0.0.1:5080 -DD -E -Y "$_d" -P "$_d/kam.pid" -m "$_m" -M 8 \
      -A "CTLSOCK=\"unix:$_d/ctl\"" "$@" >"$_d/kam.log" 2>&1 &
  kpid=$!
  for _i in $(seq 1 400); do [ -S "$_d/ctl" ] && break; sleep 0.05; done
  [ -S "$_d/ctl" ] || { echo "kamailio did not start"; cat "$_d/kam.log"; exit 1; }
}
