#include "wgengine/netstack/gro/gro.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/ipstack/packet.h"

namespace wgengine::netstack::gro {
namespace {

using base::ipstack::ChecksumAdd;
using base::ipstack::ChecksumFinish;
using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// The transport checksum of b[start:] for an IPv4 (v6 false) or IPv6 packet.
uint16_t transportSum(const Bytes& b, bool v6, uint8_t proto, size_t start) {
  std::span<const uint8_t> s(b);
  uint32_t sum = v6 ? ChecksumAdd(s.subspan(8, 32), 0) : ChecksumAdd(s.subspan(12, 8), 0);
  const uint32_t len = uint32_t(b.size() - start);
  sum += proto + (len >> 16) + (len & 0xFFFF);
  return ChecksumFinish(ChecksumAdd(s.subspan(start), sum));
}

// An IPv4 packet of proto carrying a transport header of hdrLen bytes and payload, its sums
// filled in. frag is the flags and offset word.
Bytes v4(uint8_t proto, size_t hdrLen, const std::string& payload, uint16_t frag = 0) {
  Bytes b(20 + hdrLen + payload.size());
  b[0] = 0x45;
  put16(b, 2, uint16_t(b.size()));
  put16(b, 6, frag);
  b[8] = 64;
  b[9] = proto;
  const uint8_t src[4] = {100, 64, 0, 2}, dst[4] = {100, 64, 0, 1};
  std::memcpy(&b[12], src, 4);
  std::memcpy(&b[16], dst, 4);
  std::memcpy(&b[20 + hdrLen], payload.data(), payload.size());
  put16(b, 20, 4000);
  put16(b, 22, 80);
  if (proto == 6) b[32] = uint8_t(hdrLen / 4) << 4;
  if (proto == 17) put16(b, 24, uint16_t(hdrLen + payload.size()));
  if (proto == 1) b[20] = 8;  // echo request
  put16(b, 10, ChecksumFinish(ChecksumAdd(std::span(b).first(20), 0)));
  const size_t csum = proto == 6 ? 16 : proto == 17 ? 6 : 2;
  if (proto == 1) {
    put16(b, 20 + csum, ChecksumFinish(ChecksumAdd(std::span(b).subspan(20), 0)));
  } else {
    put16(b, 20 + csum, transportSum(b, false, proto, 20));
  }
  return b;
}

// An IPv6 UDP packet, optionally behind a hop-by-hop options header or a fragment header.
Bytes v6udp(const std::string& payload, int ext) {
  const size_t extLen = ext ? 8 : 0;
  Bytes b(40 + extLen + 8 + payload.size());
  b[0] = 0x60;
  put16(b, 4, uint16_t(b.size() - 40));
  b[6] = ext == 0 ? 17 : ext == 1 ? 0 : 44;
  b[7] = 64;
  b[8] = 0xfd;
  b[23] = 2;
  b[24] = 0xfd;
  b[39] = 1;
  if (ext) b[40] = 17;  // next header; hop-by-hop length 0 (8 bytes), fragment offset 0
  if (ext == 2) b[43] = 1;  // more fragments
  const size_t u = 40 + extLen;
  put16(b, u, 5353);
  put16(b, u + 2, 53);
  put16(b, u + 4, uint16_t(8 + payload.size()));
  std::memcpy(&b[u + 8], payload.data(), payload.size());
  put16(b, u + 6, transportSum(b, true, 17, u));
  return b;
}

Bytes with(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}
Bytes flip(Bytes b, size_t at) {
  b[at] ^= 0x55;
  return b;
}

TEST(RXChecksumOffload, Cases) {
  const Bytes tcp = v4(6, 20, "hello");
  const Bytes udp = v4(17, 8, "query");
  Bytes zeroSum = udp;
  put16(zeroSum, 26, 0);
  const Bytes hop = v6udp("q", 1);
  Bytes longHdr = udp;
  longHdr[0] = 0x4F;  // 60 bytes of header in a 33-byte packet
  struct Case {
    const char* name;
    Bytes pkt;
    bool ok, verified;
    uint16_t proto;
  } cases[] = {
      {"v4 TCP", tcp, true, true, 0x0800},
      {"v4 UDP", udp, true, true, 0x0800},
      {"v4 TCP wrong sum", flip(tcp, 44), false, false, 0},
      {"v4 UDP wrong sum", flip(udp, 30), false, false, 0},
      {"v4 header length 16", with(udp, 0, 0x44), false, false, 0},
      {"v4 header longer than packet", longHdr, false, false, 0},
      {"v4 wrong header sum, right TCP sum", flip(tcp, 8), false, false, 0},
      {"v4 shorter than a header", Bytes(tcp.begin(), tcp.begin() + 19), false, false, 0},
      {"v4 TCP header cut short", Bytes(tcp.begin(), tcp.begin() + 30), false, false, 0},
      // A fragment's transport sum covers the reassembled datagram: it is left to the stack,
      // which checks it once it has the whole, rather than being taken as verified.
      {"v4 first fragment, wrong TCP sum", v4(6, 20, "hello", 0x2000), true, false, 0x0800},
      {"v4 later fragment", v4(17, 8, "rest", 0x0020), true, false, 0x0800},
      {"v4 UDP without a sum", zeroSum, true, false, 0x0800},
      {"ICMPv4 echo with a wrong ICMP sum", flip(v4(1, 8, "ping"), 28), true, true, 0x0800},
      {"v6 UDP", v6udp("q", 0), true, true, 0x86DD},
      {"v6 UDP behind hop-by-hop", v6udp("q", 1), true, true, 0x86DD},
      {"v6 UDP behind hop-by-hop, wrong sum", flip(v6udp("q", 1), 56), false, false, 0},
      {"v6 fragment", v6udp("q", 2), true, false, 0x86DD},
      {"v6 extension header past the end", Bytes(hop.begin(), hop.begin() + 44), false, false, 0},
      {"v6 shorter than a header", Bytes(39, 0x60), false, false, 0},
      {"version 5", with(udp, 0, 0x55), true, false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = c.pkt;
    net::packet::Parsed p;
    p.Decode(b);
    const RXResult r = RXChecksumOffload(p);
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.verified, c.verified);
    EXPECT_EQ(r.netProto, c.proto);
  }
}

TEST(RXChecksumOffload, ExtensionHeaderGivesTheTransport) {
  Bytes b = v6udp("q", 1);
  net::packet::Parsed p;
  p.Decode(b);
  ASSERT_TRUE(RXChecksumOffload(p).ok);
  EXPECT_EQ(p.IPProto, types::ipproto::UDP);
}

TEST(GRO, BatchesComeFromThePool) {
  GRO* a = GRO::Get(nullptr);
  Bytes b = v4(6, 20, "x");
  net::packet::Parsed p;
  p.Decode(b);
  a->Enqueue(p);  // no stack: dropped
  a->Flush();
  const uint64_t made = GRO::Made();
  for (int i = 0; i < 100; i++) GRO::Get(nullptr)->Flush();
  EXPECT_EQ(GRO::Made(), made) << "a flushed batch is reused";

  // Threads at once each reuse a batch of their own, and give it back when they end. All eight
  // hold theirs at the same time, so each round needs eight however the threads are scheduled.
  auto round = [] {
    std::latch holding(8);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
      ts.emplace_back([&holding] {
        GRO::Get(nullptr)->Flush();
        holding.arrive_and_wait();
        for (int i = 0; i < 100; i++) GRO::Get(nullptr)->Flush();
      });
    for (auto& t : ts) t.join();
  };
  round();
  EXPECT_LE(GRO::Made(), made + 8);
  const uint64_t after = GRO::Made();
  round();
  EXPECT_EQ(GRO::Made(), after) << "the batches of ended threads went back to the pool";
}

}  // namespace
}  // namespace wgengine::netstack::gro
