#include "net/packet/checksum/checksum.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "net/packet/pytool_test.h"

namespace net::packet::checksum {
namespace {

using base::netip::MustParseAddr;
using net::packet::testing::Hex;
using net::packet::testing::Unhex;
namespace ipp = types::ipproto;

std::map<std::string, std::vector<uint8_t>> Cases() {
  std::map<std::string, std::vector<uint8_t>> out;
  auto text = net::packet::testing::RunWithInput(
      "/usr/bin/python3 " + net::packet::testing::ToolPath("rewrite_cases.py"), "");
  if (!text) return out;
  std::istringstream in(*text);
  std::string name, hex;
  while (in >> name >> hex) out[name] = Unhex(hex);
  return out;
}

// Rewrites source and destination of scapy-made packets of every protocol with an address
// checksum, in both families; scapy recomputes each checksum and tshark verifies DCCP too.
TEST(Checksum, RewritesVerifyWithScapyAndTshark) {
  if (!net::packet::testing::HaveScapy()) GTEST_SKIP() << "python3-scapy not installed";
  auto cases = Cases();
  ASSERT_GE(cases.size(), 10u);
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::string> names;
  for (auto& [name, b] : cases) {
    Parsed p;
    p.Decode(b);
    ASSERT_NE(p.IPProto, ipp::Unknown) << name;
    if (p.IPVersion == 4) {
      UpdateSrcAddr(p, MustParseAddr("10.1.2.3"));
      UpdateDstAddr(p, MustParseAddr("192.168.77.200"));
    } else {
      UpdateSrcAddr(p, MustParseAddr("fd00::abcd:1"));
      UpdateDstAddr(p, MustParseAddr("2001:db8:ffff::9"));
    }
    Parsed q;
    q.Decode(b);
    EXPECT_EQ(q.Src.Addr(), p.Src.Addr()) << name;
    EXPECT_EQ(q.Dst.Addr(), p.Dst.Addr()) << name;
    out.push_back(b);
    names.push_back(name);
  }
  auto verdicts = net::packet::testing::ScapyChecksums(out);
  ASSERT_EQ(verdicts.size(), out.size());
  for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(verdicts[i], "ok") << names[i];

  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark missing";
  auto pcap = net::packet::testing::WriteRawPcap(out);
  auto res = net::packet::testing::RunWithInput(
      "tshark -r " + pcap +
          " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
          " -o dccp.check_checksum:TRUE -T fields -E separator=, -e ip.checksum.status"
          " -e tcp.checksum.status -e udp.checksum.status -e dccp.checksum.status"
          " -e icmpv6.checksum.status 2>/dev/null",
      "");
  ::unlink(pcap.c_str());
  ASSERT_TRUE(res.has_value());
  std::istringstream lines(*res);
  std::string line;
  for (size_t i = 0; std::getline(lines, line); i++) {
    ASSERT_LT(i, names.size());
    // 1 is "Good"; 0 would be "Bad"; 2 "Unverified" (a UDP packet without a checksum).
    EXPECT_EQ(line.find('0'), std::string::npos) << names[i] << ": " << line;
    EXPECT_NE(line.find('1'), std::string::npos) << names[i] << ": " << line;
  }
}

TEST(Checksum, FieldsAndUntouchedTransports) {
  if (!net::packet::testing::HaveScapy()) GTEST_SKIP() << "python3-scapy not installed";
  auto cases = Cases();
  // SCTP and GRE carry no checksum over the addresses: only the IP header changes.
  for (const char* name : {"sctp4", "gre4", "udp4-nocsum"}) {
    auto b = cases[name];
    Parsed p;
    p.Decode(b);
    std::vector<uint8_t> before(b.begin() + 20, b.end());
    UpdateSrcAddr(p, MustParseAddr("10.9.9.9"));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 20, b.end()), before) << name;
    EXPECT_EQ(net::packet::testing::ScapyChecksums({b})[0], "ok") << name;
  }
  // Rewriting to the address already there keeps the checksum.
  auto u6 = cases["udp6"];
  auto orig = u6;
  Parsed p;
  p.Decode(u6);
  UpdateDstAddr(p, p.Dst.Addr());
  EXPECT_EQ(u6, orig);
  EXPECT_TRUE(p.CaptureMeta.DidDNAT);

  auto t4 = cases["tcp4"];
  p.Decode(t4);
  auto was = p.Src;
  UpdateSrcAddr(p, MustParseAddr("10.0.0.7"));
  EXPECT_TRUE(p.CaptureMeta.DidSNAT);
  EXPECT_FALSE(p.CaptureMeta.DidDNAT);
  EXPECT_EQ(p.CaptureMeta.OriginalSrc, was);
  EXPECT_EQ(p.Src, base::netip::AddrPortFrom(MustParseAddr("10.0.0.7"), was.Port()));
}

// A TCP transport shorter than its header keeps its bytes; the IP header is still rewritten.
TEST(Checksum, ShortTransport) {
  std::vector<uint8_t> b(20 + 19, 0);
  IP4Header h;
  h.IPProto = ipp::TCP;
  h.Src = MustParseAddr("100.64.0.1"), h.Dst = MustParseAddr("100.64.0.2");
  ASSERT_EQ(h.Marshal(b), nullptr);
  for (size_t i = 20; i < b.size(); i++) b[i] = uint8_t(i);
  Parsed p;
  p.Decode(b);
  p.IPProto = ipp::TCP;  // the decoder marks it Unknown; the rewriter must still be safe
  std::vector<uint8_t> tail(b.begin() + 20, b.end());
  UpdateSrcAddr(p, MustParseAddr("10.0.0.1"));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 20, b.end()), tail);
  EXPECT_EQ(IPChecksum(std::span(b).first(20)), 0);
  EXPECT_EQ(b[12], 10);
}

// A UDP checksum of 0 means "none" over IPv4: it stays 0. A checksum that works out to 0 is
// written as 0xFFFF, in both families, whatever the new address.
TEST(Checksum, UDPZero) {
  auto a = MustParseAddr("100.64.0.1"), d = MustParseAddr("100.64.0.2");
  std::vector<uint8_t> none(28, 0);
  IP4Header h;
  h.IPProto = ipp::UDP;
  h.Src = a, h.Dst = d;
  ASSERT_EQ(h.Marshal(none), nullptr);
  none[25] = 8;  // UDP length, checksum 0
  Parsed p;
  p.Decode(none);
  UpdateSrcAddr(p, MustParseAddr("10.0.0.1"));
  EXPECT_EQ(none[26], 0);
  EXPECT_EQ(none[27], 0);

  // A valid UDP packet with checksum 0x0001 over pseudo-header and data; every new low word
  // of the source is tried, so the one that sums to zero is among them.
  std::vector<uint8_t> base(30, 0);
  ASSERT_EQ(h.Marshal(base), nullptr);
  base[21] = 1, base[23] = 2, base[25] = 10;
  int zeros = 0;
  for (uint32_t lo = 0; lo < 65536; lo++) {
    auto b = base;
    // Start from a correct checksum for the current contents.
    uint32_t s = 0;
    auto add = [&](const uint8_t* q, size_t n) {
      for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(q[i] << 8 | q[i + 1]);
    };
    add(b.data() + 12, 8);
    s += 17 + 10;
    add(b.data() + 20, 10);
    while (s > 0xFFFF) s = (s >> 16) + (s & 0xFFFF);
    uint16_t c = uint16_t(~s);
    if (c == 0) c = 0xFFFF;
    b[26] = uint8_t(c >> 8), b[27] = uint8_t(c);
    p.Decode(b);
    UpdateSrcAddr(p, base::netip::AddrFrom4({10, 0, uint8_t(lo >> 8), uint8_t(lo)}));
    uint16_t got = uint16_t(b[26] << 8 | b[27]);
    if (got == 0) zeros++;
  }
  EXPECT_EQ(zeros, 0);
}

TEST(ChecksumDeathTest, WrongFamily) {
  std::vector<uint8_t> b(40, 0);
  IP6Header h;
  h.IPProto = ipp::UDP;
  h.Src = MustParseAddr("fd7a::1"), h.Dst = MustParseAddr("fd7a::2");
  ASSERT_EQ(h.Marshal(b), nullptr);
  Parsed p;
  p.Decode(b);
  EXPECT_DEATH(UpdateSrcAddr(p, MustParseAddr("10.0.0.1")),
               "UpdateSrcAddr: cannot write IPv4 address to v6 packet");
}

}  // namespace
}  // namespace net::packet::checksum
