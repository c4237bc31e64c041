#!/bin/bash
# Throwaway PKI for the node dial tests, written into the directory given as $1: a lab CA with a node
# certificate (localhost and 127.0.0.1), one for another host name, an expired one, a client
# key store, and a second CA whose node certificate the lab CA must not accept.
set -euo pipefail
cd "$1"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3 -out "$1.pem" 2>/dev/null
}
csr() {
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\n' "$2" "$3" >"$1.ext"
}
sign() {  # name issuer san usage
  csr "$1" "$3" "$4"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3 -extfile "$1.ext" \
    -out "$1.pem" 2>/dev/null
}

ca lab-ca "Node Dial Test Lab CA"
ca other-ca "Node Dial Test Other CA"
sign node lab-ca "DNS:localhost,IP:127.0.0.1" serverAuth
sign wronghost lab-ca "DNS:other.example" serverAuth
sign otherca-node other-ca "DNS:localhost,IP:127.0.0.1" serverAuth
sign client lab-ca "DNS:client" clientAuth

# openssl x509 cannot back-date; the ca command can.
csr expired "DNS:localhost,IP:127.0.0.1" serverAuth
mkdir -p expired-ca
: >expired-ca/index.txt
echo 01 >expired-ca/serial
cat >expired-ca/ca.cnf <<CNF
[ca]
default_ca = lab
[lab]
database = expired-ca/index.txt
new_certs_dir = expired-ca
serial = expired-ca/serial
default_md = sha256
policy = any
copy_extensions = copy
[any]
commonName = supplied
CNF
openssl ca -batch -config expired-ca/ca.cnf -cert lab-ca.pem -keyfile lab-ca.key -in expired.csr -extfile expired.ext \
  -startdate 20200101000000Z -enddate 20200102000000Z -notext -out expired.pem 2>/dev/null

cat client.pem client.key >client-keystore.pem
