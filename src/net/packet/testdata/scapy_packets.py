# Prints packets built by scapy, one a line: name hex version proto src dst sport dport flags
# subofs. The expected fields are what scapy reads back, or the decoder's rule where it differs
# from a plain dissection (marked in the table).
import sys
from scapy.all import IP, IPv6, TCP, UDP, ICMP, SCTP, Raw, IPv6ExtHdrFragment, IPOption_NOP, raw, ICMPv6EchoRequest

A4, B4 = "100.64.0.1", "100.64.0.2"
A6, B6 = "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2"


def exp(p, proto=None, ver=None, subofs=None):
    ip = p[IP] if IP in p else p[IPv6]
    v = ver if ver is not None else ip.version
    if proto is None:
        proto = ip.proto if IP in p else ip.nh
        if IPv6ExtHdrFragment in p:
            proto = p[IPv6ExtHdrFragment].nh
    sport = dport = 0
    flags = 0
    for L in (TCP, UDP, SCTP):
        if L in p:
            sport, dport = p[L].sport, p[L].dport
    if TCP in p:
        flags = int(p[TCP].flags)
    if subofs is None:
        subofs = ip.ihl * 4 if IP in p else 40 + (8 if IPv6ExtHdrFragment in p else 0)
    return v, proto, ip.src, ip.dst, sport, dport, flags, subofs


def emit(name, p, b=None, **kw):
    b = raw(p) if b is None else b
    p = p.__class__(raw(p))
    v, proto, s, d, sp, dp, fl, so = exp(p, **kw)
    print(name, b.hex(), v, proto, s, d, sp, dp, fl, so)


emit("tcp4-syn", IP(src=A4, dst=B4) / TCP(sport=51000, dport=22, flags="S"))
emit("tcp4-options", IP(src=A4, dst=B4, options=[IPOption_NOP()] * 8) / TCP(sport=1, dport=2, flags="SA"))
emit("udp4", IP(src=A4, dst=B4) / UDP(sport=5000, dport=53) / Raw(b"q" * 20))
emit("icmp4-echo", IP(src=A4, dst=B4) / ICMP(type=8, id=7, seq=9) / Raw(b"abcd"))
emit("sctp4", IP(src=A4, dst=B4) / SCTP(sport=3868, dport=3869))
emit("frag4-first-tcp", IP(src=A4, dst=B4, flags="MF") / TCP(sport=80, dport=81, flags="A") / Raw(b"x" * 40))
emit("frag4-ofs9", IP(src=A4, dst=B4, frag=9, proto=6) / Raw(b"x" * 40), proto=0)
emit("frag4-ofs10", IP(src=A4, dst=B4, frag=10, proto=6) / Raw(b"x" * 40), proto=255)
emit("lkmp4", IP(src=A4, dst=B4, proto=99) / Raw(b"p12345678"))
emit("lkmp4-mf", IP(src=A4, dst=B4, proto=99, flags="MF") / Raw(b"p12345678"), proto=0)
emit("udp4-short", IP(src=A4, dst=B4, proto=17) / Raw(b"1234567"), proto=0)
emit("tcp4-short", IP(src=A4, dst=B4, proto=6) / Raw(b"x" * 19), proto=0)
emit("icmp4-short", IP(src=A4, dst=B4, proto=1) / Raw(b"xyz"), proto=0)
emit("proto255", IP(src=A4, dst=B4, proto=255) / Raw(b"x" * 8), proto=0)
emit("gre4", IP(src=A4, dst=B4, proto=47) / Raw(b"x" * 8))
# A header length of 16 bytes would read the transport from inside the IP header.
p = IP(src=A4, dst=B4, proto=6) / TCP(sport=1, dport=2)
b = bytearray(raw(p)); b[0] = 0x44
emit("ihl4", p, bytes(b), proto=0)
# A total length beyond the buffer.
b = bytearray(raw(p)); b[2:4] = (len(b) + 1).to_bytes(2, "big")
emit("len-beyond", p, bytes(b), proto=0)
emit("tcp6", IPv6(src=A6, dst=B6) / TCP(sport=443, dport=50000, flags="PA") / Raw(b"hello"))
emit("udp6", IPv6(src=A6, dst=B6) / UDP(sport=53, dport=5353))
emit("icmp6-echo", IPv6(src=A6, dst=B6) / ICMPv6EchoRequest(id=1, seq=2))
emit("frag6-first-tcp", IPv6(src=A6, dst=B6) / IPv6ExtHdrFragment(nh=6, offset=0, m=1) / TCP(sport=9, dport=10, flags="S"))
emit("frag6-ofs9", IPv6(src=A6, dst=B6) / IPv6ExtHdrFragment(nh=6, offset=9) / Raw(b"x" * 16), proto=0, subofs=48)
emit("frag6-ofs10", IPv6(src=A6, dst=B6) / IPv6ExtHdrFragment(nh=6, offset=10) / Raw(b"x" * 16), proto=255, subofs=48)
emit("lkmp6", IPv6(src=A6, dst=B6, nh=99) / Raw(b"o12345678"))
emit("udp6-short", IPv6(src=A6, dst=B6, nh=17) / Raw(b"1234567"), proto=0)
