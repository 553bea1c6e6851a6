#!/usr/bin/env python3
"""Writes blake2s_vectors.txt: keyed BLAKE2s, HMAC-BLAKE2s and HKDF-BLAKE2s (KDF1-3) outputs
computed with Python's hashlib and hmac, an implementation independent of the one under test.

Each line is: kind key-hex data-hex output-hex ("-" for an empty field).
  mac128 / mac256   keyed BLAKE2s with a 16- / 32-byte digest
  hmac              HMAC-BLAKE2s-256
  kdf1 / kdf2 / kdf3  HKDF-BLAKE2s with salt key, ikm data, empty info, 32/64/96 output bytes
"""
import hashlib
import hmac


def h(b):
    return b.hex() if b else "-"


def hkdf(key, ikm, n):
    prk = hmac.new(key, ikm, hashlib.blake2s).digest()
    out, t = b"", b""
    for i in range(1, n + 1):
        t = hmac.new(prk, t + bytes([i]), hashlib.blake2s).digest()
        out += t
    return out


lines = []
# The blake2s-kat layout: key 00..1f, input 00..(n-1).
key32 = bytes(range(32))
for n in (0, 1, 2, 3, 63, 64, 65, 128, 255):
    msg = bytes(range(n))
    lines.append(("mac256", key32, msg, hashlib.blake2s(msg, key=key32).digest()))
for key in (bytes(range(1)), bytes(range(16)), key32):
    for n in (0, 3, 64, 100):
        msg = bytes(range(n))
        lines.append(("mac128", key, msg, hashlib.blake2s(msg, key=key, digest_size=16).digest()))
for key in (b"", b"key", bytes(range(64)), bytes(range(65)), bytes(range(200))):
    for msg in (b"", b"The quick brown fox jumps over the lazy dog", bytes(range(130))):
        lines.append(("hmac", key, msg, hmac.new(key, msg, hashlib.blake2s).digest()))
for key in (bytes(32), bytes(range(32))):
    for msg in (b"", bytes(range(32)), bytes(range(100))):
        for n in (1, 2, 3):
            lines.append((f"kdf{n}", key, msg, hkdf(key, msg, n)))

with open("blake2s_vectors.txt", "w") as f:
    for kind, key, msg, out in lines:
        f.write(f"{kind} {h(key)} {h(msg)} {h(out)}\n")
