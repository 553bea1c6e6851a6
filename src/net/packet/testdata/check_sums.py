# Reads packets as hex, one a line, and prints "ok" or "bad <layer>" per packet: every checksum
# scapy knows (IPv4 header, TCP, UDP, ICMP, ICMPv6) must equal the one scapy computes afresh.
# A UDP checksum of 0 over IPv4 means "none" and is accepted as such.
import sys
from scapy.all import IP, IPv6, TCP, UDP, ICMP, raw
from scapy.layers.inet6 import _ICMPv6

for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    p = IP(b) if b[0] >> 4 == 4 else IPv6(b)
    bad = []
    for L, f in ((IP, "chksum"), (TCP, "chksum"), (UDP, "chksum"), (ICMP, "chksum"), (_ICMPv6, "cksum")):
        if L not in p:
            continue
        got = getattr(p[L], f)
        if L is UDP and got == 0 and IP in p:
            continue
        q = p.copy()
        setattr(q[L], f, None)
        q = (IP if IP in p else IPv6)(raw(q))
        if getattr(q[L], f) != got:
            bad.append(L.__name__)
    print("ok" if not bad else "bad " + ",".join(bad))
