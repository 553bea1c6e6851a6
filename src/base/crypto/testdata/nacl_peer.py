#!/usr/bin/env python3
"""The peer for box_test: PyNaCl opens what the test sealed and seals replies for it to open.

Reads one request per line on stdin, writes one answer line per request on stdout (hex fields):
  box SK PEER_PK NONCE SEALED REPLY_NONCE REPLY  ->  SHARED_KEY OPENED SEALED_REPLY
  secretbox KEY NONCE SEALED REPLY_NONCE REPLY   ->  OPENED SEALED_REPLY
SEALED is tag || ciphertext, without the nonce.
"""
import sys

from nacl.public import Box, PrivateKey, PublicKey
from nacl.secret import SecretBox


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def hexs(b):
    return b.hex() if b else "-"


for line in sys.stdin:
    kind, *f = line.split()
    if kind == "box":
        sk, pk, nonce, sealed, rnonce, reply = map(unhex, f)
        box = Box(PrivateKey(sk), PublicKey(pk))
        opened = box.decrypt(sealed, nonce)
        out = box.encrypt(reply, rnonce).ciphertext
        print(hexs(box.shared_key()), hexs(opened), hexs(out))
    elif kind == "secretbox":
        key, nonce, sealed, rnonce, reply = map(unhex, f)
        sb = SecretBox(key)
        print(hexs(sb.decrypt(sealed, nonce)), hexs(sb.encrypt(reply, rnonce).ciphertext))
    sys.stdout.flush()
