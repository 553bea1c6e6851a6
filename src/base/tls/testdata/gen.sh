#!/bin/sh
# Regenerates the test PKI: a root CA, an intermediate, server leaves for a.test and b.test, a
# client certificate, and an unrelated self-signed CA with its own leaf. Valid for 100 years.
# Keys come in each supported PEM form: PKCS#8 (a, client), SEC 1 (b), PKCS#1 (c).
set -eu
cd "$(dirname "$0")"
days=36500
ext() { printf '%s\n' "$@" > ext.cnf; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
  -out ca.pem -subj "/CN=Test Root CA" -days $days \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign"

openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout int.key -out int.csr \
  -subj "/CN=Test Intermediate CA"
ext "basicConstraints=critical,CA:true,pathlen:0" "keyUsage=critical,keyCertSign,cRLSign"
openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out int.pem \
  -days $days -extfile ext.cnf

leaf() {  # name keyform san eku
  case $2 in
    pkcs8) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key ;;
    sec1) openssl ecparam -name prime256v1 -genkey -noout -out $1.key ;;
    pkcs1) openssl genrsa -traditional -out $1.key 2048 ;;
  esac
  openssl req -new -key $1.key -out $1.csr -subj "/CN=$1"
  ext "basicConstraints=critical,CA:false" "subjectAltName=$3" "extendedKeyUsage=$4"
  openssl x509 -req -in $1.csr -CA int.pem -CAkey int.key -CAcreateserial -out $1.pem \
    -days $days -extfile ext.cnf
  cat $1.pem int.pem > $1-chain.pem
}
leaf a pkcs8 "DNS:a.test,DNS:*.wild.test,IP:127.0.0.1,IP:::1" serverAuth
leaf b sec1 "DNS:b.test" serverAuth
leaf c pkcs1 "DNS:c.test" serverAuth
leaf client pkcs8 "DNS:client.test" clientAuth

# An unrelated CA and a leaf for a.test under it: a chain our roots do not trust.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other-ca.key \
  -out other-ca.pem -subj "/CN=Other Root CA" -days $days \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.csr \
  -subj "/CN=a.test"
ext "basicConstraints=critical,CA:false" "subjectAltName=DNS:a.test" "extendedKeyUsage=serverAuth"
openssl x509 -req -in other.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial \
  -out other.pem -days $days -extfile ext.cnf
cp other.pem other-chain.pem

rm -f ./*.csr ./*.srl ext.cnf ca.key int.key other-ca.key
