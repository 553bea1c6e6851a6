# Packets with valid checksums for the address-rewrite tests: name hex, one a line.
from scapy.all import IP, IPv6, TCP, UDP, SCTP, GRE, Raw, raw, ICMPv6EchoRequest
from scapy.layers.inet import in4_chksum
from scapy.layers.inet6 import in6_chksum

A4, B4 = "100.64.0.1", "100.64.0.2"
A6, B6 = "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2"
cases = {
    "tcp4": IP(src=A4, dst=B4) / TCP(sport=1000, dport=22, flags="S") / Raw(b"abc"),
    "udp4": IP(src=A4, dst=B4) / UDP(sport=5000, dport=53) / Raw(b"odd"),
    "udp4-nocsum": IP(src=A4, dst=B4) / UDP(sport=5000, dport=53, chksum=0) / Raw(b"xy"),
    "sctp4": IP(src=A4, dst=B4) / SCTP(sport=1, dport=2),
    "gre4": IP(src=A4, dst=B4) / GRE() / Raw(b"1234"),
    "tcp6": IPv6(src=A6, dst=B6) / TCP(sport=1000, dport=22, flags="PA") / Raw(b"hello"),
    "udp6": IPv6(src=A6, dst=B6) / UDP(sport=53, dport=9000) / Raw(b"q"),
    "icmp6": IPv6(src=A6, dst=B6) / ICMPv6EchoRequest(id=5, seq=6, data=b"ping"),
}


def dccp(ip, chk):
    # A DCCP-Request header with 48-bit sequence numbers (X=1), checksum over the whole packet.
    d = bytearray(b"\x04\xd2\x00\x50\x04\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01\x02" + b"svc!" + b"data")
    ip = ip.copy()
    ip.remove_payload()
    c = chk(33, ip / Raw(bytes(d)), bytes(d))
    d[6:8] = c.to_bytes(2, "big")
    return ip / Raw(bytes(d))


if hasattr(IP(), "proto"):
    cases["dccp4"] = dccp(IP(src=A4, dst=B4, proto=33), in4_chksum)
    cases["dccp6"] = dccp(IPv6(src=A6, dst=B6, nh=33), in6_chksum)
for name, p in cases.items():
    print(name, raw(p).hex())
