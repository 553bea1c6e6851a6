#!/usr/bin/python3
"""Reference STUN encoder, written from the message tables independently of the C++ codec.

  stun_ref.py request TXHEX             -> hex of the 40-byte Binding request
  stun_ref.py check-request HEX         -> TXHEX when HEX is a valid request of ours
  stun_ref.py response TXHEX ATTR...    -> hex of a Binding success response

ATTR is KIND:IP:PORT with KIND one of xor (0x0020), xor2 (0x8020) or plain (0x0001), or
sw:TEXT for a SOFTWARE attribute.
"""
import ipaddress
import struct
import sys
import zlib

COOKIE = 0x2112A442


def attr(typ, value):
    pad = (-len(value)) % 4
    return struct.pack("!HH", typ, len(value)) + value + b"\0" * pad


def addr_value(ip, port, tx, xor):
    a = ipaddress.ip_address(ip)
    raw = a.packed
    family = 1 if a.version == 4 else 2
    if xor:
        port ^= COOKIE >> 16
        key = struct.pack("!I", COOKIE) + tx
        raw = bytes(b ^ key[i] for i, b in enumerate(raw))
    return struct.pack("!BBH", 0, family, port) + raw


def request(tx):
    body = attr(0x8022, b"zaredoro")
    hdr = struct.pack("!HHI", 0x0001, len(body) + 8, COOKIE) + tx
    msg = hdr + body
    fp = (zlib.crc32(msg) ^ 0x5354554E) & 0xFFFFFFFF
    return msg + attr(0x8028, struct.pack("!I", fp))


def response(tx, specs):
    body = b""
    for s in specs:
        kind, rest = s.split(":", 1)
        if kind == "sw":
            body += attr(0x8022, rest.encode())
            continue
        ip, port = rest.rsplit(":", 1)
        typ = {"xor": 0x0020, "xor2": 0x8020, "plain": 0x0001}[kind]
        body += attr(typ, addr_value(ip, int(port), tx, kind != "plain"))
    return struct.pack("!HHI", 0x0101, len(body), COOKIE) + tx + body


def check_request(b):
    typ, length, cookie = struct.unpack("!HHI", b[:8])
    assert typ == 1 and cookie == COOKIE and length == len(b) - 20, "bad header"
    assert b[20:32] == attr(0x8022, b"zaredoro"), "bad software"
    assert b[32:36] == b"\x80\x28\x00\x04", "bad fingerprint header"
    fp = (zlib.crc32(b[:32]) ^ 0x5354554E) & 0xFFFFFFFF
    assert struct.unpack("!I", b[36:40])[0] == fp, "bad fingerprint"
    return b[8:20]


def main():
    op = sys.argv[1]
    if op == "request":
        print(request(bytes.fromhex(sys.argv[2])).hex())
    elif op == "check-request":
        print(check_request(bytes.fromhex(sys.argv[2])).hex())
    elif op == "response":
        print(response(bytes.fromhex(sys.argv[2]), sys.argv[3:]).hex())
    else:
        sys.exit("unknown op " + op)


main()
