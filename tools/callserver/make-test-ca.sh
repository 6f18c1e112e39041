#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for loopback
# in DIR, for the call server's HTTPS in tests and the main job:
#   ca.pem            the test CA that signed the server certificate
#   server.pem/.key   the server's certificate (CN and IP 127.0.0.1) and key
#   other-ca.pem      a second CA that signed nothing the server presents
#   make-test-ca.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
curve="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $curve -keyout ca.key -out ca.pem -days 2 -subj "/CN=Tolq Test CA" 2>/dev/null
openssl req -x509 $curve -keyout other-ca.key -out other-ca.pem -days 2 -subj "/CN=Tolq Other CA" 2>/dev/null
openssl req $curve -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
rm -f server.csr server.ext ca.srl
chmod 600 ca.key other-ca.key server.key
