#!/bin/sh
# Regenerates the signed PE fixtures: a minimal PE32+ console program, a test CA, two code
# signing certificates under it, and Authenticode signatures made with osslsigncode.
# Needs python3, openssl and osslsigncode. Keys live in a temporary directory only.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 - unsigned.exe <<'PY'
import struct, sys
dos = b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40)
coff = struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 0xF0, 0x22)
opt = struct.pack("<HBBIIIII", 0x20B, 14, 0, 0x200, 0, 0, 0x1000, 0x1000)
opt += struct.pack("<QIIHHHHHHIIIIHHQQQQII", 0x140000000, 0x1000, 0x200, 6, 0, 0, 0, 6, 0, 0,
                   0x2000, 0x200, 0, 3, 0x8160, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
opt += b"\0" * (16 * 8)
sect = struct.pack("<8sIIIIIIHHI", b".text", 1, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
hdr = (dos + b"PE\0\0" + coff + opt + sect).ljust(0x200, b"\0")
open(sys.argv[1], "wb").write(hdr + b"\xC3".ljust(0x200, b"\0"))
PY

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -out ca.pem -days 36500 \
  -subj "/O=Ostrel Test/CN=Ostrel Test Root" \
  -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign 2>/dev/null
leaf() {  # name subject
  openssl req -newkey rsa:2048 -nodes -keyout "$tmp/$1.key" -out "$tmp/$1.csr" -subj "$2" 2>/dev/null
  printf 'extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n' > "$tmp/ext"
  openssl x509 -req -in "$tmp/$1.csr" -CA ca.pem -CAkey "$tmp/ca.key" -CAcreateserial \
    -CAserial "$tmp/serial" -days 36500 -extfile "$tmp/ext" -out "$tmp/$1.pem" 2>/dev/null
  cat "$tmp/$1.pem" ca.pem > "$tmp/$1-chain.pem"
}
leaf signer "/C=DE/O=Ostrel Test/OU=Builds/CN=Ostrel Test Signer"
leaf orgonly "/C=DE/O=Ostrel Org Only"

osslsigncode sign -h sha256 -certs "$tmp/signer-chain.pem" -key "$tmp/signer.key" \
  -n "ostrel test" -in unsigned.exe -out signed.exe >/dev/null
osslsigncode sign -h sha256 -certs "$tmp/orgonly-chain.pem" -key "$tmp/orgonly.key" \
  -in unsigned.exe -out signed_orgonly.exe >/dev/null

# The same signature with one byte of its signature value flipped.
python3 - signed.exe corrupt.exe <<'PY'
import struct, sys
b = bytearray(open(sys.argv[1], "rb").read())
e = struct.unpack_from("<I", b, 0x3C)[0]
off, size = struct.unpack_from("<II", b, e + 24 + 112 + 4 * 8)
blob = off + 8
n = b[blob + 1]  # the PKCS #7 SEQUENCE: 0x30 0x82 <len16>
assert n == 0x82
end = blob + 4 + struct.unpack_from(">H", b, blob + 2)[0]
b[end - 10] ^= 0xFF
open(sys.argv[2], "wb").write(b)
PY
osslsigncode verify -in signed.exe -CAfile ca.pem >/dev/null
