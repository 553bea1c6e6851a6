#!/usr/bin/python3
# Ed25519 signing with a torsioned key and nonce, from the curve's definition alone: A = [a]B + T
# and R = [r]B + T for T of order 8, S = (r + k*a) mod L with k = SHA-512(R || A || M) mod L.
# The cofactored check [8][S]B = [8]R + [8][k]A holds for every message; the cofactorless one
# only when (k + 1)*T is the identity.
# Usage: torsion_sign.py SEED            prints A (hex)
#        torsion_sign.py SEED MSGHEX     prints A and the signature R || S (hex), space separated
import hashlib
import sys

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
I = (0, 1, 1, 0)  # extended coordinates (X, Y, Z, T)


def add(P, Q):
    x1, y1, z1, t1 = P
    x2, y2, z2, t2 = Q
    a = (y1 - x1) * (y2 - x2) % p
    b = (y1 + x1) * (y2 + x2) % p
    c = 2 * t1 * t2 * d % p
    dd = 2 * z1 * z2 % p
    e, f, g, h = b - a, dd - c, dd + c, b + a
    return (e * f % p, g * h % p, f * g % p, e * h % p)


def mul(n, P):
    Q = I
    while n:
        if n & 1:
            Q = add(Q, P)
        P = add(P, P)
        n >>= 1
    return Q


def encode(P):
    x, y, z, _ = P
    zi = pow(z, p - 2, p)
    x, y = x * zi % p, y * zi % p
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def recover_x(y, sign):
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p:
        x = x * pow(2, (p - 1) // 4, p) % p
    if (x * x - x2) % p:
        return None
    if x & 1 != sign:
        x = p - x
    return x


By = 4 * pow(5, p - 2, p) % p
B = (recover_x(By, 0), By, 1, recover_x(By, 0) * By % p)

# A point of order 8: the multiple [L]P of a point P of full order 8L, tried until its order is 8.
T = None
for y in range(2, 1000):
    x = recover_x(y, 0)
    if x is None:
        continue
    q = mul(L, (x, y, 1, x * y % p))
    if encode(mul(4, q)) != encode(I):
        T = q
        break


def scalar(b):
    return int.from_bytes(hashlib.sha512(b).digest(), "little") % L


seed = sys.argv[1].encode()
a = scalar(b"key" + seed)
A = encode(add(mul(a, B), T))
if len(sys.argv) < 3:
    print(A.hex())
    sys.exit(0)
msg = bytes.fromhex(sys.argv[2])
r = scalar(b"nonce" + seed + msg)
R = encode(add(mul(r, B), T))
k = int.from_bytes(hashlib.sha512(R + A + msg).digest(), "little") % L
S = (r + k * a) % L
print(A.hex(), (R + S.to_bytes(32, "little")).hex())
