#!/usr/bin/python3
"""Independent reference of the disco wire forms, written from the message tables.

  disco_ref.py vectors                  prints "name hex" for every reference message
  disco_ref.py seal PRIV PEERPUB NONCE PLAIN   prints the sealed packet (hex) from PRIV to PEERPUB
  disco_ref.py open PRIV PKT            prints the plaintext of a sealed packet addressed to PRIV
  disco_ref.py geneve VNI CONTROL PROTO PAYLOAD  prints scapy's Geneve datagram (hex)
  disco_ref.py ungeneve DGRAM           prints "version control proto vni payload" as scapy reads it

Keys, nonces and data are hex. Sealing uses PyNaCl's Box, whose precomputed key and secretbox are
what the sealed packet carries.
"""
import ipaddress
import struct
import sys

MAGIC = b"LK" + "\U0001F4AC".encode("utf-8")


def key(fill):
    return bytes((fill + i) & 0xFF for i in range(32))


def addr(text, port):
    ip = ipaddress.ip_address(text)
    raw = ip.packed if ip.version == 6 else b"\x00" * 10 + b"\xff\xff" + ip.packed
    return raw + struct.pack(">H", port)


def msg(typ, body, version=0):
    return bytes([typ, version]) + body


TX = bytes(range(1, 13))
CHALLENGE = bytes(range(0xA0, 0xC0))
ADDRS = [("192.0.2.1", 41641), ("2001:db8::7", 3478), ("::", 0)]


def relay_block(addrs):
    out = key(0x10) + key(0x30) + key(0x50)
    out += struct.pack(">QI", 0x0102030405060708, 0xABCDEF)
    out += struct.pack(">qq", 30 * 10**9, -5)  # 30 s and a negative duration
    for a, p in addrs:
        out += addr(a, p)
    return out


def bind_body():
    return struct.pack(">II", 0x00123456, 0xFFFFFFFE) + key(0x70) + CHALLENGE


VECTORS = [
    ("ping_plain", msg(1, TX)),
    ("ping_key_pad", msg(1, TX + key(0x90) + b"\x00" * 100)),
    ("pong_v4", msg(2, TX + addr("192.0.2.1", 41641))),
    ("pong_v6", msg(2, TX + addr("2001:db8::1", 65535))),
    ("cmm_empty", msg(3, b"")),
    ("cmm_three", msg(3, b"".join(addr(a, p) for a, p in ADDRS))),
    ("bind", msg(4, bind_body())),
    ("bind_challenge", msg(5, bind_body())),
    ("bind_answer", msg(6, bind_body())),
    ("cmm_via", msg(7, relay_block(ADDRS))),
    ("alloc_req", msg(8, key(0x30) + key(0x50) + struct.pack(">I", 77))),
    ("alloc_resp", msg(9, struct.pack(">I", 77) + relay_block(ADDRS[:1]))),
]


def box(priv, pub):
    from nacl.public import Box, PrivateKey, PublicKey
    return Box(PrivateKey(priv), PublicKey(pub))


def main(argv):
    op = argv[1]
    if op == "vectors":
        for name, b in VECTORS:
            print(name, b.hex())
    elif op == "seal":
        from nacl.public import PrivateKey
        priv, pub, nonce, plain = (bytes.fromhex(a) for a in argv[2:6])
        sender = bytes(PrivateKey(priv).public_key)
        print((MAGIC + sender + bytes(box(priv, pub).encrypt(plain, nonce))).hex())
    elif op == "open":
        priv, pkt = bytes.fromhex(argv[2]), bytes.fromhex(argv[3])
        if pkt[:6] != MAGIC:
            sys.exit("bad magic")
        print(box(priv, pkt[6:38]).decrypt(pkt[38:]).hex())
    elif op == "geneve":
        from scapy.contrib.geneve import GENEVE
        from scapy.packet import Raw
        vni, control, proto = int(argv[2]), int(argv[3]), int(argv[4], 16)
        pkt = GENEVE(vni=vni, oam=control, proto=proto) / Raw(bytes.fromhex(argv[5]))
        print(bytes(pkt).hex())
    elif op == "ungeneve":
        from scapy.contrib.geneve import GENEVE
        g = GENEVE(bytes.fromhex(argv[2]))
        print(g.version, g.oam, "%04x" % g.proto, g.vni, bytes(g.payload).hex())
    else:
        sys.exit("unknown op " + op)


if __name__ == "__main__":
    main(sys.argv)
