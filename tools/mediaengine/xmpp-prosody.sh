#!/bin/sh
# The XMPP sign-in against prosody on loopback (own network namespace): a test
# CA, a certificate for example.test, two accounts with each other in their
# rosters. Alice is mediaengine (our stanza handling); bob is slixmpp. Then a
# prosody without TLS (no password may be sent) and one whose certificate names
# another domain (TLS must fail).
set -u
ME=$1
HERE=$(dirname "$0")
dir=$(mktemp -d)
. "$HERE/../toolsupport/children.sh"
pros=
bob=
cleanup() {
  [ -n "$pros" ] && stop_children "$pros" && wait "$pros" 2>/dev/null
  stop_children $bob
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$dir"/*.out "$dir"/*.log; do [ -f "$f" ] && { echo "== $f"; cat "$f"; }; done; exit 1; }
wait_for() {
  i=0
  while ! grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 300 ] && fail "no '$2' in $1"
    sleep 0.1
  done
}

# Test CA and two server certificates: the right name and another one.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
  -subj "/CN=Tolq test CA" >/dev/null 2>&1 || fail "CA"
for name in example.test other.test; do
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$name" \
    >/dev/null 2>&1 || fail "key $name"
  printf 'subjectAltName=DNS:%s\n' "$name" > "$dir/$name.ext"
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -out "$dir/$name.crt" -days 2 -extfile "$dir/$name.ext" >/dev/null 2>&1 || fail "cert $name"
done
chmod 644 "$dir"/*.key

# config NAME CERT TLS: writes $dir/NAME.cfg.lua
config() {
  mkdir -p "$dir/$1-data"
  if [ "$3" = tls ]; then
    tls="ssl = { key = \"$dir/$2.key\"; certificate = \"$dir/$2.crt\"; }
c2s_require_encryption = true"
    mods='"tls";'
  else
    tls='c2s_require_encryption = false
allow_unencrypted_plain_auth = true'
    mods=''
  fi
  cat > "$dir/$1.cfg.lua" <<CFG
run_as_root = true
certificates = "$dir"
daemonize = false
pidfile = "$dir/$1.pid"
data_path = "$dir/$1-data"
log = { { levels = { min = "info" }, to = "file", filename = "$dir/$1-prosody.log" } }
interfaces = { "127.0.0.1" }
c2s_ports = { 5222 }
modules_enabled = { "roster"; "saslauth"; $mods "disco"; "vcard"; "presence"; "message"; "ping"; }
modules_disabled = { "s2s"; "offline"; "pep"; "vcard_legacy"; "posix"; }
authentication = "internal_plain"
$tls
VirtualHost "example.test"
CFG
}

start() {
  prosody --config "$dir/$1.cfg.lua" > "$dir/$1-run.log" 2>&1 &
  pros=$!
  i=0
  while ! grep -q "Activated service 'c2s' on \[127.0.0.1\]:5222" "$dir/$1-prosody.log" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 300 ] && fail "prosody $1 did not listen"
    kill -0 "$pros" 2>/dev/null || fail "prosody $1 exited"
    sleep 0.1
  done
}
stop() { stop_children "$pros"; wait "$pros" 2>/dev/null; pros=; }

config main example.test tls
for u in alice bob; do
  prosodyctl --config "$dir/main.cfg.lua" register $u example.test "${u}-pw" >/dev/null 2>&1 || fail "register $u"
done
# Each in the other's roster, subscribed both ways.
roster() {
  cat > "$dir/main-data/example%2etest/roster/$1.dat" <<R
return {
	["$2@example.test"] = { ["subscription"] = "both"; ["groups"] = { ["Team"] = true; }; ["name"] = "$3"; };
};
R
}
mkdir -p "$dir/main-data/example%2etest/roster"
roster alice bob Bob
roster bob alice Alice

start main
# Debian's interpreter: slixmpp is a Debian package.
/usr/bin/python3 "$HERE/xmpp-bob.py" bob@example.test bob-pw "$dir/ca.pem" alice@example.test > "$dir/bob.out" 2>&1 &
bob=$!
wait_for "$dir/bob.out" ready
"$ME" xmpp --server 127.0.0.1 --jid alice@example.test --password alice-pw --ca "$dir/ca.pem" \
  --presence chat --to bob@example.test --message "hi bob <3 & more" --expect-chat --seconds 40 \
  > "$dir/alice.out" 2>&1 || fail "alice's session"
wait "$bob" || fail "bob's session"
bob=
grep -q "TLS up, server proved example.test" "$dir/alice.out" || fail "no verified TLS"
grep -q "signed in as alice@example.test/kestro_5-0" "$dir/alice.out" || fail "no bind"
grep -q "  bob@example.test name=Bob groups=Team" "$dir/alice.out" || fail "no roster"
grep -q "vcard of bob@example.test: Bob Builder" "$dir/alice.out" || fail "no vCard"
grep -q "presence of bob@example.test: away - at the desk" "$dir/alice.out" || fail "no presence of bob"
grep -q "chat from bob@example.test (text/plain): hello alice <3" "$dir/alice.out" || fail "no chat from bob"
grep -q "presence from alice@example.test: chat" "$dir/bob.out" || fail "bob saw no presence of alice"
grep -q "chat from alice@example.test: hi bob <3 & more" "$dir/bob.out" || fail "bob got no chat"
grep -q "alice-pw" "$dir/alice.out" && fail "the password was printed"
stop

# No TLS at all: PLAIN is offered in clear and must not be used.
config plain example.test none
mkdir -p "$dir/plain-data"
cp -r "$dir/main-data/." "$dir/plain-data/"
start plain
"$ME" xmpp --server 127.0.0.1 --jid alice@example.test --password alice-pw --seconds 20 > "$dir/plain.out" 2>&1 &&
  fail "signed in without TLS"
grep -q "onError 3" "$dir/plain.out" || fail "no error without TLS"
grep -q "<auth" "$dir/plain.out" && fail "credentials sent without TLS"
stop

# A certificate for another name: TLS fails, nothing is sent in it.
config other other.test tls
mkdir -p "$dir/other-data"
cp -r "$dir/main-data/." "$dir/other-data/"
start other
"$ME" xmpp --server 127.0.0.1 --jid alice@example.test --password alice-pw --ca "$dir/ca.pem" --seconds 20 \
  > "$dir/other.out" 2>&1 && fail "signed in to a server of another name"
grep -q "TLS refused" "$dir/other.out" || fail "TLS not refused"
grep -q "<auth" "$dir/other.out" && fail "credentials sent to the wrong server"
stop
echo PASS
