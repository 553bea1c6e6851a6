/*
 * Checks decoding, packet generation and the Geneve header, partly against hand-built bytes and
 * partly against scapy and tshark. The hand-built cases set only the bytes that matter and trace
 * one limit each. Tests that need an outside tool skip when it is missing; GeneratedPacketsVerify
 * does so only after its own size and field checks have run. Packets are mostly built with
 * Generate and read back through Parsed, so an error in either side can show up here.
 */
#include "net/packet/packet.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/netip/netip.h"
#include "net/packet/allocs_test.h"
#include "net/packet/geneve.h"
#include "net/packet/pytool_test.h"

namespace net::packet {
namespace {

using base::netip::MustParseAddr;
using testing::Hex;
using testing::Unhex;
namespace ipp = types::ipproto;

// Takes ints so that characters and numbers can be mixed in one list without narrowing errors.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

// Decode agrees with scapy's own dissection of packets scapy built, and applies the
// decoder's rules (short transports, fragments, IHL) where a dissector would guess.
TEST(Decode, AgreesWithScapy) {
  if (!testing::HaveScapy()) GTEST_SKIP() << "python3-scapy not installed";
  auto out = testing::RunWithInput("/usr/bin/python3 " + testing::ToolPath("scapy_packets.py"), "");
  ASSERT_TRUE(out.has_value());
  std::istringstream in(*out);
  std::string name, hex, src, dst;
  int ver, proto, sport, dport, flags, subofs, n = 0;
  // Each packet is ten whitespace-separated fields; the loop ends at the first record that cannot
  // be read in full.
  while (in >> name >> hex >> ver >> proto >> src >> dst >> sport >> dport >> flags >> subofs) {
    n++;
    SCOPED_TRACE(name);
    auto b = Unhex(hex);
    Parsed p;
    p.Decode(b);
    EXPECT_EQ(p.IPVersion, ver);
    EXPECT_EQ(int(uint8_t(p.IPProto)), proto);
    if (name != "len-beyond") {  // a truncated packet stops before its addresses
      EXPECT_EQ(p.Src.Addr(), MustParseAddr(src));
      EXPECT_EQ(p.Dst.Addr(), MustParseAddr(dst));
    }
    // Ports are compared just for the protocols where the decoder writes them: TCP, UDP, SCTP and,
    // as zeros, both ICMPs.
    if (proto == 6 || proto == 17 || proto == 132 || proto == 1 || proto == 58) {
      EXPECT_EQ(p.Src.Port(), sport);
      EXPECT_EQ(p.Dst.Port(), dport);
    }
    if (proto == 6) {
      EXPECT_EQ(p.TCPFlags, flags);
    }
    if (proto != 0) {
      EXPECT_EQ(p.SubOfs(), subofs);
    }
  }
  // Without a minimum count, empty or garbled tool output would run no comparisons and still pass.
  EXPECT_GE(n, 20) << "scapy produced too few packets";
}

TEST(Decode, Malformed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    int ver;
    ipp::Proto proto;
  };
  std::vector<uint8_t> v4(20, 0);
  // Version 4 with a 5-word header, and below it a total length of 20: the smallest packet that
  // passes the length checks.
  v4[0] = 0x45;
  v4[3] = 20;
  auto v4len40 = v4;
  // Declares 40 bytes while only 20 are present.
  v4len40[3] = 40;
  auto ihl15 = std::vector<uint8_t>(60, 0);
  // 15 words make a 60-byte header. The buffer holds all 60, but the declared length is 40, so the
  // header check refuses it and not the buffer check.
  ihl15[0] = 0x4F;
  ihl15[3] = 40;
  auto v6frag47 = std::vector<uint8_t>(47, 0);
  v6frag47[0] = 0x60;
  // 40 + 7 = 47 matches the buffer, so the length check passes and the packet fails only because a
  // fragment header would need 48 bytes.
  v6frag47[5] = 7;
  v6frag47[6] = 44;
  Case cases[] = {
      {"empty", {}, 0, ipp::Unknown},
      {"version5", Bytes({0x50, 1, 2, 3}), 0, ipp::Unknown},
      {"v4-19", std::vector<uint8_t>(v4.begin(), v4.end() - 1), 0, ipp::Unknown},
      {"v4-len40", v4len40, 4, ipp::Unknown},
      {"ihl15-len40", ihl15, 4, ipp::Unknown},
      {"v6-frag-47", v6frag47, 6, ipp::Unknown},
  };
  // The reference must be mutable, because Decode takes a span of non-const bytes.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    p.Decode(c.b);
    EXPECT_EQ(p.IPVersion, c.ver);
    EXPECT_EQ(p.IPProto, c.proto);
  }
}

std::vector<uint8_t> Echo4(int total, uint8_t type, uint8_t code) {
  std::vector<uint8_t> b(size_t(total), 0);
  b[0] = 0x45;
  b[2] = uint8_t(total >> 8);
  b[3] = uint8_t(total);
  b[9] = 1;
  b[12] = 100, b[13] = 64, b[15] = 1;
  b[16] = 100, b[17] = 64, b[19] = 2;
  b[20] = type;
  b[21] = code;
  return b;
}

TEST(Parsed, DerivedTests) {
  // 27 bytes leave 7 for ICMP: enough for Decode, one short for the predicates, and one short of
  // the 28 that EchoIDSeq needs.
  auto reply27 = Echo4(27, 0, 0);
  Parsed p;
  p.Decode(reply27);
  EXPECT_FALSE(p.IsEchoResponse());
  EXPECT_EQ(p.EchoIDSeq(), 0u);

  auto reply = Echo4(32, 0, 0);
  reply[24] = 0x11, reply[25] = 0x22, reply[26] = 0x33, reply[27] = 0x44;
  p.Decode(reply);
  EXPECT_TRUE(p.IsEchoResponse());
  EXPECT_FALSE(p.IsEchoRequest());
  EXPECT_EQ(p.EchoIDSeq(), 0x44332211u);

  for (uint8_t t : {3, 11, 12}) {
    // Code 5 shows that IsError looks at the type alone, unlike the echo tests, which demand code
    // 0.
    auto e = Echo4(28, t, 5);
    p.Decode(e);
    EXPECT_TRUE(p.IsError()) << int(t);
  }
  auto req = Echo4(28, 8, 1);
  p.Decode(req);
  EXPECT_FALSE(p.IsEchoRequest()) << "a code other than 0 is no echo request";

  // IsTCPSyn reads only the flags field, so it can be set by hand on a record that last decoded
  // ICMP.
  p.TCPFlags = TCPSyn;
  EXPECT_TRUE(p.IsTCPSyn());
  p.TCPFlags = TCPSynAck;
  EXPECT_FALSE(p.IsTCPSyn());
}

TEST(Parsed, ViewsAndText) {
  IP6Header h;
  h.IPProto = ipp::UDP;
  h.Src = MustParseAddr("fd7a::1");
  h.Dst = MustParseAddr("fd7a::2");
  // A UDP header by hand: source port 53, destination 0x14e9 = 5353, length 10 and a zero
  // checksum, then two payload bytes.
  auto b = Generate(h, Bytes({0, 53, 0x14, 0xe9, 0, 10, 0, 0, 'h', 'i'}));
  Parsed p;
  p.Decode(b);
  EXPECT_EQ(p.String(), "UDP{[fd7a::1]:53 > [fd7a::2]:5353}");
  // Transport includes the 8-byte UDP header, Payload does not.
  EXPECT_EQ(p.Transport().size(), 10u);
  ASSERT_EQ(p.Payload().size(), 2u);
  EXPECT_EQ(p.Payload()[0], 'h');
  Parsed none;
  EXPECT_EQ(none.String(), "Unknown{???}");

  // The 13 absent bytes still take up their columns, so the text lands where a full line would
  // have it.
  EXPECT_EQ(Hexdump(Bytes({'A', 1, 'B'})),
            "  0000  41 01 42                                          A.B");
  std::vector<uint8_t> b17(17, 'z');
  EXPECT_EQ(Hexdump(b17),
            "  0000  7a 7a 7a 7a 7a 7a 7a 7a  7a 7a 7a 7a 7a 7a 7a 7a  zzzzzzzzzzzzzzzz\n"
            "  0010  7a                                                z");
}

TEST(Decode, AllocatesNothing) {
  IP4Header h;
  h.IPProto = ipp::TCP;
  h.Src = MustParseAddr("100.64.0.1");
  h.Dst = MustParseAddr("100.64.0.2");
  std::vector<uint8_t> tcp(20, 0);
  // 5 words, a 20-byte TCP header without options; the payload is therefore empty.
  tcp[12] = 0x50;
  tcp[13] = TCPAck;
  auto b = Generate(h, tcp);
  Parsed p;
  // Read after the packet is built, so only allocations made inside the loop can change the count.
  long before = net::packet::testing::Allocations();
  for (int i = 0; i < 100; i++) {
    p.Decode(b);
    (void)p.IsTCPSyn();
    (void)p.Payload();
  }
  EXPECT_EQ(net::packet::testing::Allocations(), before);
  EXPECT_EQ(p.IPProto, ipp::TCP);
}

// ---- headers and generated packets

TEST(Header, MarshalErrors) {
  IP4Header h;
  h.IPProto = ipp::LKMP;
  h.Src = MustParseAddr("100.64.0.1");
  h.Dst = MustParseAddr("100.64.0.2");
  // 19 is one byte less than an IPv4 header, and 65536 is one more than the 16-bit total length
  // can express.
  std::vector<uint8_t> b19(19), big(65536), ok(20);
  EXPECT_EQ(h.Marshal(b19), ErrBufferTooSmall);
  EXPECT_EQ(h.Marshal(big), ErrPacketTooLarge);
  h.Src = MustParseAddr("fd7a::1");
  EXPECT_EQ(h.Marshal(ok), ErrWrongFamily);
}

// A header that cannot be written yields no packet, never zeros that look like one.
TEST(Header, GenerateDropsMarshalErrors) {
  IP4Header h;
  h.IPProto = ipp::LKMP;
  h.Src = MustParseAddr("fd7a::1");
  h.Dst = MustParseAddr("100.64.0.2");
  EXPECT_TRUE(Generate(h, Bytes({'p', 1, 2, 3, 4, 5, 6, 7, 8})).empty());
  LarkspireRejectedHeader r;  // no source address at all
  EXPECT_TRUE(Generate(r, {}).empty());
}

TEST(Header, GeneratedPacketsVerify) {
  // Collects the packets for the checksum comparison at the end.
  std::vector<std::vector<uint8_t>> pkts;
  auto a4 = MustParseAddr("100.64.0.1"), b4 = MustParseAddr("100.64.0.2");
  auto a6 = MustParseAddr("fd7a:115c:a1e0::1"), b6 = MustParseAddr("fd7a:115c:a1e0::2");
  auto ping = Bytes({'p', 1, 2, 3, 4, 5, 6, 7, 8});

  IP4Header ip4;
  ip4.IPProto = ipp::LKMP;
  ip4.Src = a4, ip4.Dst = b4;
  pkts.push_back(Generate(ip4, ping));
  // 20 bytes of header and 9 of ping.
  EXPECT_EQ(pkts.back().size(), 29u);
  IP6Header ip6;
  ip6.IPProto = ipp::LKMP;
  ip6.Src = a6, ip6.Dst = b6;
  auto p6 = Generate(ip6, ping);
  ASSERT_EQ(p6.size(), 49u);
  // The IPv6 length field counts the 9 payload bytes without the 40-byte header.
  EXPECT_EQ(p6[5], 9);

  ICMP4Header e4;
  e4.Src = a4, e4.Dst = b4, e4.Type = ICMP4EchoRequest, e4.IPID = 0x1234;
  e4.ToResponse();
  // The response carries the bitwise complement of the ID: 0x1234 becomes 0xEDCB.
  EXPECT_EQ(e4.IPID, 0xEDCB);
  EXPECT_EQ(e4.Src, b4);
  EXPECT_EQ(e4.Type, ICMP4EchoReply);
  pkts.push_back(Generate(e4, Bytes({0, 7, 0, 9, 'a', 'b', 'c'})));

  ICMP6Header e6;
  e6.Src = a6, e6.Dst = b6, e6.Type = ICMP6EchoRequest, e6.IPID = 0x12345;
  e6.ToResponse();
  // Here the complement stays within 20 bits: 0x12345 becomes 0xEDCBA.
  EXPECT_EQ(e6.IPID, 0xEDCBAu);
  EXPECT_EQ(e6.Type, ICMP6EchoReply);
  // 4 bytes of ICMP header and 7 of payload make 11, so the checksum has to cope with a last byte
  // that has no partner.
  pkts.push_back(Generate(e6, Bytes({0, 7, 0, 9, 'o', 'd', 'd'})));  // odd payload

  LarkspireRejectedHeader rj;
  rj.IPSrc = b4, rj.IPDst = a4;
  rj.Src = base::netip::AddrPortFrom(a4, 40000);
  rj.Dst = base::netip::AddrPortFrom(b4, 22);
  rj.Proto = ipp::TCP;
  rj.Reason = RejectedDueToACLs;
  // 20 bytes of IPv4 header and the 7-byte message; setting MaybeBroken adds the eighth byte.
  EXPECT_EQ(Generate(rj, {}).size(), 27u);
  rj.MaybeBroken = true;
  auto rjb = Generate(rj, {});
  ASSERT_EQ(rjb.size(), 28u);
  EXPECT_EQ(rjb.back(), 0x01);
  pkts.push_back(rjb);

  LKMPDiscoKeyAdvertisement ad;
  ad.Src = a6, ad.Dst = b6;
  pkts.push_back(ad.Marshal());

  // Host unreachable, both families; the IPv6 one quotes 1232 bytes of a 1400-byte packet.
  Parsed off;
  auto tcp4 = Generate(ip4, std::vector<uint8_t>(40, 1));
  off.Decode(tcp4);
  pkts.push_back(GenerateICMPHostUnreachable(b4, a4, off));
  // 24 bytes of IP and ICMP header, 4 zero bytes and a 28-byte quote; the other 32 bytes of the
  // 60-byte original are left out.
  EXPECT_EQ(pkts.back().size(), size_t(24 + 4 + 28));
  IP6Header big6 = ip6;
  // decodeTransport has no branch for this number, so the filler bytes are not read as a transport
  // header.
  big6.IPProto = 200;
  auto p1400 = Generate(big6, std::vector<uint8_t>(1360, 2));
  off.Decode(p1400);
  pkts.push_back(GenerateICMPHostUnreachable(b6, a6, off));
  EXPECT_EQ(pkts.back().size(), 1280u);
  EXPECT_TRUE(GenerateICMPHostUnreachable(a4, b6, off).empty());

  if (!testing::HaveScapy()) GTEST_SKIP() << "python3-scapy not installed";
  auto verdicts = testing::ScapyChecksums(pkts);
  // Must hold before the loop, which indexes both vectors with the same i.
  ASSERT_EQ(verdicts.size(), pkts.size());
  for (size_t i = 0; i < pkts.size(); i++) EXPECT_EQ(verdicts[i], "ok") << i << " " << Hex(pkts[i]);
}

TEST(Header, Readers) {
  auto a4 = MustParseAddr("100.64.0.1"), b4 = MustParseAddr("100.64.0.2");
  IP4Header ip;
  ip.IPProto = ipp::LKMP;
  ip.Src = a4, ip.Dst = b4;

  // 0x9c, 0x40 is port 40000. The packet goes from .1 to .2, and the flow it reports reads from .2
  // to .1.
  auto rej = Generate(ip, Bytes({'!', 6, 'A', 0x9c, 0x40, 0, 22}));
  Parsed p;
  p.Decode(rej);
  auto r = p.AsLarkspireRejectedHeader();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->MaybeBroken);
  EXPECT_EQ(r->String(), "LKMP-reject-flow{TCP 100.64.0.2:40000 > 100.64.0.1:22}: acl");
  // 0x03 also sets a second bit, which the reader ignores; only the lowest one means MaybeBroken.
  auto rej8 = Generate(ip, Bytes({'!', 6, 'S', 0, 1, 0, 2, 0x03}));
  p.Decode(rej8);
  EXPECT_TRUE(p.AsLarkspireRejectedHeader()->MaybeBroken);

  // One byte follows the 8 data bytes, half a port, so the port stays 0.
  auto pong10 = Generate(ip, Bytes({'o', 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  p.Decode(pong10);
  ASSERT_TRUE(p.AsLKMPPong().has_value());
  EXPECT_EQ(p.AsLKMPPong()->PeerAPIPort, 0);
  // 0x1f90 is 8080.
  auto pong11 = Generate(ip, Bytes({'o', 1, 2, 3, 4, 5, 6, 7, 8, 0x1f, 0x90}));
  p.Decode(pong11);
  EXPECT_EQ(p.AsLKMPPong()->PeerAPIPort, 8080);
  EXPECT_EQ(p.AsLKMPPong()->Data[7], 8);

  std::vector<uint8_t> ad(33, 7);
  ad[0] = 'a';
  auto adp = Generate(ip, ad);
  p.Decode(adp);
  ASSERT_TRUE(p.AsLKMPDiscoAdvertisement().has_value());
  EXPECT_EQ(p.AsLKMPDiscoAdvertisement()->Src, a4);
  // 32 bytes are one short of the type byte plus the 32-byte key.
  ad.pop_back();
  auto ad32 = Generate(ip, ad);
  p.Decode(ad32);
  EXPECT_FALSE(p.AsLKMPDiscoAdvertisement().has_value());

  // A reason without a name prints as its hex value; 'z' is 0x7a.
  LarkspireRejectReason unknown{'z'};
  EXPECT_EQ(unknown.String(), "0x7a");
  EXPECT_EQ(RejectedDueToShieldsUp.String(), "shields");
}

// ---- Geneve

TEST(Geneve, EncodeDecode) {
  GeneveHeader h;
  std::vector<uint8_t> b(8);
  EXPECT_EQ(h.Encode(b).String(), "VNI is unset");
  // The VNI has 24 bits, so the top digit of 0x1234567 is cut off.
  h.VNI.Set(0x1234567);
  EXPECT_EQ(h.VNI.Get(), 0x234567u);
  h.Version = 4;
  EXPECT_EQ(h.Encode(b).String(), "version must be <= 3");
  h.Version = 1;
  h.Protocol = GeneveProtocolWireGuard;
  h.Control = true;
  std::vector<uint8_t> b7(7);
  EXPECT_EQ(h.Encode(b7).String(), "short buffer");
  ASSERT_EQ(h.Encode(b), nullptr);
  GeneveHeader d;
  EXPECT_EQ(d.Decode(b7).String(), "short buffer");
  // A failed decode must leave the VNI unset.
  EXPECT_FALSE(d.VNI.IsSet());
  ASSERT_EQ(d.Decode(b), nullptr);
  EXPECT_EQ(d.Version, 1);
  EXPECT_TRUE(d.Control);
  EXPECT_EQ(d.Protocol, GeneveProtocolWireGuard);
  EXPECT_EQ(d.VNI.Get(), 0x234567u);
}

// tshark dissects our Geneve header behind UDP port 6081 with the fields we wrote.
TEST(Geneve, TsharkDissects) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark missing";
  GeneveHeader g;
  g.Protocol = GeneveProtocolDisco;
  g.VNI.Set(0xABCDE);
  // 8 bytes of UDP header, 8 of Geneve and 4 of payload.
  std::vector<uint8_t> udp(8 + 8 + 4, 0);
  udp[0] = 0x17, udp[1] = 0xc1;  // 6081
  udp[2] = 0x17, udp[3] = 0xc1;
  udp[5] = uint8_t(udp.size());
  // Encode writes through the subspan straight into the datagram, just behind the UDP header.
  ASSERT_EQ(g.Encode(std::span(udp).subspan(8, 8)), nullptr);
  IP4Header ip;
  ip.IPProto = ipp::UDP;
  ip.Src = MustParseAddr("192.0.2.1"), ip.Dst = MustParseAddr("192.0.2.2");
  auto pcap = testing::WriteRawPcap({Generate(ip, udp)});
  auto out =
      testing::RunWithInput("tshark -r " + pcap +
                                " -T fields -e geneve.vni -e geneve.proto_type -e geneve.version "
                                "2>/dev/null",
                            "");
  ::unlink(pcap.c_str());
  ASSERT_TRUE(out.has_value());
  // The VNI prints as six hex digits, so 0xABCDE gains a leading zero.
  EXPECT_NE(out->find("0x0abcde"), std::string::npos) << *out;
  EXPECT_NE(out->find("0x7a11"), std::string::npos) << *out;
}

}  // namespace
}  // namespace net::packet
