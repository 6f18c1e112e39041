#!/bin/sh
# Makes a test CA and three server certificates in $1:
#   good.pem  signed by the CA for 127.0.0.1 and localhost
#   wrong.pem signed by the CA for another name only
#   self.pem  self-signed for 127.0.0.1
set -eu
dir=$1
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -subj /CN=Tolq-Test-CA -days 2 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
sign() {  # name san
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
sign good "IP:127.0.0.1,DNS:localhost"
sign wrong "DNS:wrong.example"
key self.key
openssl req -x509 -new -key self.key -out self.pem -subj /CN=127.0.0.1 -days 2 \
  -addext subjectAltName=IP:127.0.0.1
