#!/bin/sh
# Regenerates the test PKI of the certificate store, in DER: an RSA root CA, an intermediate,
# an RSA machine leaf ("CN=machine.test,O=Test Org") and a P-256 leaf ("CN=ec.test"), each leaf
# with its PKCS #8 key. Valid for 100 years.
set -eu
cd "$(dirname "$0")"
days=36500
ext() { printf '%s\n' "$@" > ext.cnf; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj "/CN=Test Root" \
  -days $days -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign"
openssl req -newkey rsa:2048 -nodes -keyout int.key -out int.csr -subj "/O=Test Org/CN=Test Issuing CA"
ext "basicConstraints=critical,CA:true,pathlen:0" "keyUsage=critical,keyCertSign"
openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -CAcreateserial -out int.pem \
  -days $days -extfile ext.cnf
leaf() {  # name subject keyalg
  openssl genpkey $3 -out $1.key
  openssl req -new -key $1.key -out $1.csr -subj "$2"
  ext "basicConstraints=critical,CA:false" "keyUsage=critical,digitalSignature"
  openssl x509 -req -in $1.csr -CA int.pem -CAkey int.key -CAcreateserial -out $1.pem \
    -days $days -extfile ext.cnf
  openssl x509 -in $1.pem -outform DER -out $1.der
  openssl pkcs8 -topk8 -nocrypt -in $1.key -outform DER -out $1.p8
}
leaf leaf-rsa "/O=Test Org/CN=machine.test" "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"
leaf leaf-ec "/CN=ec.test" "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
openssl x509 -in root.pem -outform DER -out root.der
openssl x509 -in int.pem -outform DER -out int.der
rm -f ./*.csr ./*.srl ext.cnf root.key int.key leaf-rsa.key leaf-ec.key root.pem int.pem \
  leaf-rsa.pem leaf-ec.pem
