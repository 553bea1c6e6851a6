#!/bin/sh
# Regenerates the TLS identity of the tests' server: a self-signed P-256 certificate for
# "foreign.test", a name the dialer never asks for. Valid for 100 years.
set -eu
cd "$(dirname "$0")"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout foreign.key \
  -out foreign.pem -subj "/CN=foreign.test" -days 36500 -addext "subjectAltName=DNS:foreign.test"
