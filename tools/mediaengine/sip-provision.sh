#!/bin/sh
# mediaengine sip provisioning over HTTP against the HTTP tests' Python
# server: a document with a valid X-Serverproof reaches eventind (and no
# failure after it); without the proof the request fails with subscriberej
# (the client's "invalid server", 7); over TLS, a certificate that names
# another server fails as 403 with the certificate error document. The configuration
# before it names a server nobody knows (refused: no SIP stack is needed
# here), which still leaves the account's credentials for the request.
# usage: sip-provision.sh MEDIAENGINE HTTP_PEER
set -u
engine=$1
peer=$2
dir=$(mktemp -d /tmp/sip-provision-XXXXXX)
. "$(dirname "$0")/../toolsupport/children.sh"
trap 'stop_children $pid; wait 2>/dev/null; rm -rf "$dir"' EXIT
pid=
python3 "$peer" "$dir/stats" test-server-key-18 >"$dir/ready" 2>/dev/null &
pid=$!
for i in $(seq 1 200); do grep -q READY "$dir/ready" && break; sleep 0.05; done
port=$(sed -n 's/^READY //p' "$dir/ready")
[ -n "$port" ] || { echo "the HTTP peer did not start"; exit 1; }

"$engine" sip --seconds 30 --server no-such-host.invalid --transport tcp --user alice --password secret \
    --domain example.test --server-proof-key test-server-key-18 \
    config provision "http://127.0.0.1:$port/proof/" right dev-7 wait eventind \
    provision "http://127.0.0.1:$port/proof/" missing dev-7 wait subscriberej >"$dir/out" 2>"$dir/err"
rc=$?
cat "$dir/out"
fail=0
expect() {
    n=$(grep -c -x -- "$1" "$dir/out")
    [ "$n" = "$2" ] || { echo "expected $2 line(s) '$1', got $n"; fail=1; }
}
expect 'sip|configrej' 1
expect "sip|subscribecnf|1|1|sip:alice@example.test|Auto|1||http://127.0.0.1:$port/proof/" 2
grep -q -x 'sip|eventind|[0-9]*|||terminated|9|protected' "$dir/out" || { echo "no document"; fail=1; }
expect 'sip|subscriberej|1|2|7||Invalid server|||0' 1
n=$(grep -c '^sip|subscriberej' "$dir/out")
[ "$n" = 1 ] || { echo "expected one subscriberej, got $n"; fail=1; }
if grep -q secret "$dir/out" "$dir/err"; then echo "password in the output"; fail=1; fi
[ $rc = 0 ] || { echo "mediaengine sip ended with $rc"; tail -20 "$dir/err"; fail=1; }

# Over TLS: the test CA's server certificate names 127.0.0.1 and localhost.
sh "$(dirname "$0")/../callserver/make-test-ca.sh" "$dir/pki"
python3 "$peer" "$dir/stats" test-server-key-18 "$dir/pki/server.pem" "$dir/pki/server.key" >"$dir/ready-tls" 2>/dev/null &
pid="$pid $!"
for i in $(seq 1 200); do grep -q READY "$dir/ready-tls" && break; sleep 0.05; done
tport=$(sed -n 's/^READY //p' "$dir/ready-tls")
[ -n "$tport" ] || { echo "the HTTPS peer did not start"; exit 1; }
for case in localhost:eventind wrong.example.test:subscriberej; do
    name=${case%%:*}
    SSL_CERT_FILE="$dir/pki/ca.pem" "$engine" sip --seconds 30 --server no-such-host.invalid --transport tcp \
        --user alice --password secret --domain example.test --server-proof-key test-server-key-18 --verify $name \
        config provision "https://127.0.0.1:$tport/proof/" right dev-7 wait ${case#*:} >"$dir/out-$name" 2>&1
    echo "rc $?" >>"$dir/out-$name"
    grep '^sip|\|^rc' "$dir/out-$name"
done
grep -q -x 'sip|eventind|[0-9]*|||terminated|9|protected' "$dir/out-localhost" || { echo "no document over TLS"; fail=1; }
grep -q -x 'rc 0' "$dir/out-localhost" || fail=1
grep -q -x 'sip|subscriberej|1|[0-9]*|403||<Error>  <Title>Certificate Error</Title>  <Message>Server is presenting an invalid certificate</Message></Error>|||0' \
    "$dir/out-wrong.example.test" || { echo "no certificate error"; fail=1; }
grep -q 'sip|eventind' "$dir/out-wrong.example.test" && { echo "a document from the wrong server"; fail=1; }
grep -q -x 'rc 0' "$dir/out-wrong.example.test" || fail=1
exit $fail
