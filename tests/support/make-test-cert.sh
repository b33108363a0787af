#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate for localhost/127.0.0.1
# and any further host names given, in the given folder: ca.pem (point SSL_CERT_FILE at it),
# server.pem and server.key.
set -euo pipefail
dir=${1:?usage: make-test-cert.sh DIR [HOST...]}
shift
names="DNS:localhost,IP:127.0.0.1"
for host in "$@"; do names="$names,DNS:$host"; done
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=rezaridezur test authority" \
  -keyout ca.key -out ca.pem >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr \
  >/dev/null 2>&1
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$names" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem >/dev/null 2>&1
rm -f server.csr server.ext ca.srl
