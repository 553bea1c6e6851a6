/*
 * Checks the checksum routines first and then the split that relies on them. The sums are compared
 * with a simple reference loop and with each other, so the plain variant can serve as the
 * yardstick in the split tests. Those build a super-packet with TCPSuper, split it, and read the
 * segments back through the offsets and sizes in the slots. Where Scapy is installed, two of the
 * tests also hand it their collected segments as an independent judge of the checksums. The last
 * test pins the error texts for bad options.
 */
#include "wireguard/tun/offload.h"

#include <gtest/gtest.h>

#include "base/netip/netip.h"
#include "net/packet/packet.h"
#include "net/packet/pytool_test.h"

namespace wireguard::tun {
namespace {

using base::netip::MustParseAddr;
namespace pkt = net::packet;

// A TCP super-packet: IP header, 20-byte TCP header with seq, flags FIN|PSH|ACK, payload.
std::vector<uint8_t> TCPSuper(bool v6, size_t payload, uint16_t ipid = 0x1000,
                              uint32_t seq = 0xFFFFFF00) {
  // The vector starts zeroed, so the fields not set below, the checksum among them, are 0 when the
  // packet is generated.
  std::vector<uint8_t> t(20 + payload);
  t[0] = 0x9c, t[1] = 0x40, t[2] = 0, t[3] = 80;
  t[4] = uint8_t(seq >> 24), t[5] = uint8_t(seq >> 16), t[6] = uint8_t(seq >> 8),
  t[7] = uint8_t(seq);
  // The high nibble is the header length in 32-bit words: 5 words are 20 bytes, so there are no
  // options.
  t[12] = 0x50;
  t[13] = 0x19;  // FIN PSH ACK
  // The pattern repeats after 256 bytes, so payload taken from a wrong nearby offset shows: byte 0
  // is 0, while byte 1000 is 7000 mod 256 = 88.
  for (size_t i = 0; i < payload; i++) t[20 + i] = uint8_t(i * 7);
  if (!v6) {
    pkt::IP4Header h;
    h.IPProto = types::ipproto::TCP, h.IPID = ipid;
    h.Src = MustParseAddr("10.0.0.1"), h.Dst = MustParseAddr("10.0.0.2");
    return pkt::Generate(h, t);
  }
  pkt::IP6Header h;
  h.IPProto = types::ipproto::TCP;
  h.Src = MustParseAddr("fd00::1"), h.Dst = MustParseAddr("fd00::2");
  return pkt::Generate(h, t);
}

TEST(Checksum, Basics) {
  uint8_t b[] = {1, 2, 3};
  // The odd last byte counts as the high half of a word: 0x0102 + 0x0300 = 0x0402.
  EXPECT_EQ(Checksum(b, 0), 0x0402);
  EXPECT_EQ(Checksum({}, 0x1234), 0x1234);
  // Every length and alignment agrees with a word-by-word reference, carries included (all
  // 0xFF), as does the zero sum, which stays 0 rather than 0xFFFF.
  std::vector<uint8_t> mixed(4200), ones(4200, 0xFF), zeros(4200, 0);
  for (size_t i = 0; i < mixed.size(); i++) mixed[i] = uint8_t(i * 31 + 7);
  auto reference = [](std::span<const uint8_t> d, uint16_t initial) {
    // A 64-bit total cannot overflow at these lengths, so the carries can wait until the end to be
    // folded in.
    uint64_t ref = initial;
    for (size_t i = 0; i + 1 < d.size(); i += 2) ref += uint32_t(d[i] << 8 | d[i + 1]);
    if (d.size() % 2) ref += uint32_t(d.back()) << 8;
    while (ref > 0xFFFF) ref = (ref >> 16) + (ref & 0xFFFF);
    return uint16_t(ref);
  };
  for (const auto* data : {&mixed, &ones, &zeros}) {
    // The lengths lie on and next to 8, 32 and 64 bytes, where a loop over wide steps hands over
    // to its tail.
    for (size_t len : {0, 1, 2, 7, 8, 9, 31, 32, 33, 63, 65, 1500, 4097}) {
      for (size_t off = 0; off < 8; off++) {
        for (uint16_t initial : {0x0000, 0x0001, 0xABCD, 0xFFFF}) {
          auto d = std::span<const uint8_t>(*data).subspan(off, len);
          ASSERT_EQ(Checksum(d, initial), reference(d, initial))
              << "len " << len << " off " << off << " initial " << initial;
        }
      }
    }
  }
  EXPECT_EQ(Checksum(std::span(zeros).first(64), 0), 0);
  EXPECT_EQ(String(GSOType::GSOTCPv6), "GSOTCPv6");
  EXPECT_EQ(String(GSOType(9)), "unknown");
}

// The plain, SSE2, AVX2 and AVX-512 sums agree for every length and alignment up to a few vector
// steps, for words that carry in every lane (runs of 0xFF) and for a buffer longer than one chunk
// of the vector loops' lane counters.
TEST(Checksum, VariantsAgree) {
  // A variant the processor lacks must not be called, so these two are asked for first. SSE2 needs
  // no such test, being part of every x86-64 processor.
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  // The 7 extra bytes make the length odd and leave a tail after the last full vector.
  std::vector<uint8_t> buf(4 * 1024 * 1024 + 7, 0xFF);
  uint32_t x = 1;
  // A fixed seed gives the same bytes on each run. About a third of the first 4096 come from the
  // generator and the rest stay 0xFF, which mixes ordinary words with carrying ones.
  for (size_t i = 0; i < 4096; i++) {
    x = x * 1103515245 + 12345;
    buf[i] = (x >> 24) % 3 == 0 ? uint8_t(x >> 16) : 0xFF;
  }
  auto check = [&](std::span<const uint8_t> b, uint16_t initial) {
    const uint16_t want = ChecksumWith(ChecksumVariant::Plain, b, initial);
    EXPECT_EQ(ChecksumWith(ChecksumVariant::SSE2, b, initial), want) << b.size();
    if (avx2) {
      EXPECT_EQ(ChecksumWith(ChecksumVariant::AVX2, b, initial), want) << b.size();
    }
    if (avx512) {
      EXPECT_EQ(ChecksumWith(ChecksumVariant::AVX512, b, initial), want) << b.size();
    }
    EXPECT_EQ(Checksum(b, initial), want) << b.size();
  };
  for (size_t off = 0; off < 4; off++) {
    // The starting value changes with the length: 5 gives 0x0505, and from 256 on the product is
    // cut to 16 bits.
    for (size_t len = 0; len <= 300; len++)
      check(std::span(buf).subspan(off, len), uint16_t(len * 257));
  }
  check(buf, 0);
  check(buf, 0xFFFF);
  check(std::vector<uint8_t>(100, 0), 0);
  // Copying while summing: every destination alignment, lengths across the aligned loops.
  std::vector<ChecksumVariant> variants = {ChecksumVariant::Plain, ChecksumVariant::SSE2};
  if (avx2) variants.push_back(ChecksumVariant::AVX2);
  if (avx512) variants.push_back(ChecksumVariant::AVX512);
  // The largest case ends at 63 + 1460 = 1523, which leaves room for the marker byte checked
  // behind the copy.
  std::vector<uint8_t> dst(2048);
  for (auto v : variants) {
    for (size_t align = 0; align < 64; align += 3) {
      for (size_t len : {0, 1, 15, 63, 255, 256, 511, 512, 777, 1460}) {
        // Starting one byte into buf lets source and destination be aligned differently.
        auto from = std::span(buf).subspan(1, len);
        // Refilling before each call keeps bytes of an earlier, longer copy from hiding a missing
        // or overlong one.
        std::fill(dst.begin(), dst.end(), 0xEE);
        const uint16_t got = ChecksumWith(v, from, 7, std::span(dst).subspan(align));
        EXPECT_EQ(got, ChecksumWith(ChecksumVariant::Plain, from, 7)) << int(v) << " " << len;
        EXPECT_TRUE(std::equal(from.begin(), from.end(), dst.begin() + align));
        EXPECT_EQ(dst[align + len], 0xEE) << "copied past the end";
      }
    }
  }
}

TEST(GSOSplit, TCPv4ThreeSegments) {
  // The payload is 2960 bytes, so segments of 1000 leave 960 for the last, which is 1000 bytes
  // long with its 40 header bytes.
  auto in = TCPSuper(false, 3000 - 40);
  GSOOptions o{GSOType::GSOTCPv4, 40, 20, 16, 1000, true};
  std::vector<uint8_t> out(8192);
  ReadPacket slots[8];
  auto r = GSOSplit(in, o, out, slots, 16);
  ASSERT_EQ(r.err, nullptr);
  ASSERT_EQ(r.n, 3);
  std::vector<std::vector<uint8_t>> segs;
  size_t sizes[] = {1040, 1040, 1000};
  for (int i = 0; i < 3; i++) {
    // A slot's place depends on the full segment size, even for the short last one: 16, 1072 and
    // 2128.
    EXPECT_EQ(slots[i].Offset, 16 + i * (40 + 1000 + 16));
    EXPECT_EQ(size_t(slots[i].Size), sizes[i]);
    std::vector<uint8_t> s(out.begin() + slots[i].Offset,
                           out.begin() + slots[i].Offset + slots[i].Size);
    pkt::Parsed p;
    p.Decode(s);
    EXPECT_EQ(p.IPProto, types::ipproto::TCP);
    EXPECT_EQ(p.IP4Header().IPID, 0x1000 + i);
    // The sequence number is at bytes 4 to 7 of the TCP header, behind 20 bytes of IP header.
    // Segment 1 starts at 0xFFFFFF00 + 1000, which wraps to 744.
    uint32_t seq = uint32_t(s[24]) << 24 | uint32_t(s[25]) << 16 | uint32_t(s[26]) << 8 | s[27];
    EXPECT_EQ(seq, 0xFFFFFF00u + uint32_t(i) * 1000) << "sequence numbers wrap at 32 bits";
    // The mask 0x09 joins FIN (0x01) and PSH (0x08); ACK is left out of the comparison.
    EXPECT_EQ(s[33] & 0x09, i == 2 ? 0x09 : 0) << "FIN and PSH only on the last segment";
    EXPECT_EQ(s[40], in[40 + i * 1000]);
    segs.push_back(s);
  }
  // Only two slots: two segments and the too-many error.
  auto r2 = GSOSplit(in, o, out, std::span(slots, 2), 16);
  EXPECT_EQ(r2.n, 2);
  EXPECT_EQ(r2.err, ErrTooManySegments);

  // IPv6 super-packet split in place, and an unsplit packet whose checksum is completed.
  auto in6 = TCPSuper(true, 2500);
  std::vector<uint8_t> buf(8192);
  std::copy(in6.begin(), in6.end(), buf.begin() + 64);
  GSOOptions o6{GSOType::GSOTCPv6, 60, 40, 16, 1200, true};
  // The packet already lies at offset 64, the spacing. Segment 1 is written to bytes 1388 to 2647,
  // while the payload of segment 2 still waits at 2524, so writing the segments in ascending order
  // would destroy it.
  auto r6 = GSOSplit(std::span(buf).subspan(64, in6.size()), o6, buf, slots, 64);
  ASSERT_EQ(r6.err, nullptr);
  ASSERT_EQ(r6.n, 3);
  for (int i = 0; i < 3; i++) {
    segs.emplace_back(buf.begin() + slots[i].Offset, buf.begin() + slots[i].Offset + slots[i].Size);
    EXPECT_EQ(segs.back()[60], in6[60 + i * 1200]);
  }
  auto one = TCPSuper(false, 100);
  // The field is cleared and then given the uncomplemented pseudo-header sum, which is the state
  // NeedsCsum announces.
  one[36] = one[37] = 0;
  auto ph = PseudoHeaderChecksum64(6, std::span(one).subspan(12, 4), std::span(one).subspan(16, 4),
                                   uint16_t(one.size() - 20));
  one[36] = uint8_t(ph >> 8), one[37] = uint8_t(ph);
  GSOOptions none{GSOType::GSONone, 40, 20, 16, 0, true};
  auto r1 = GSOSplit(one, none, out, slots, 16);
  ASSERT_EQ(r1.n, 1);
  segs.emplace_back(out.begin() + 16, out.begin() + 16 + slots[0].Size);
  // A payload shorter than GSOSize is copied whole.
  auto r3 = GSOSplit(one, GSOOptions{GSOType::GSOTCPv4, 40, 20, 16, 1000, false}, out, slots, 16);
  EXPECT_EQ(r3.n, 1);

  // This check comes last because GTEST_SKIP leaves the test, and the expectations above should
  // run without Scapy too.
  if (!pkt::testing::HaveScapy()) GTEST_SKIP() << "python3-scapy not installed";
  auto v = pkt::testing::ScapyChecksums(segs);
  ASSERT_EQ(v.size(), segs.size());
  for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(v[i], "ok") << i;
}

// Every segment verifies (IPv4 header and transport checksums over the plain sum) and carries
// its payload whatever the output's alignment, for an even and an odd transport header length
// and split apart or in place: the split sums each payload while copying it.
TEST(GSOSplit, SegmentsVerifyAtEveryAlignment) {
  struct Case {
    GSOType type;
    uint16_t hdr, csumOffset;
  };
  // The second case has a transport header of 29 - 20 = 9 bytes. Its payload therefore starts in
  // the low half of a checksum word, so a sum taken over the payload alone has its bytes the other
  // way round.
  for (Case c : {Case{GSOType::GSOTCPv4, 40, 16}, Case{GSOType::GSOUDPL4, 29, 6}}) {
    auto in = TCPSuper(false, 5000);
    // TCPSuper builds TCP, so the protocol byte is patched for the UDP case. This leaves the
    // input's IPv4 header checksum stale, and the segments verify only if it is computed anew.
    in[9] = c.type == GSOType::GSOTCPv4 ? 6 : 17;
    const GSOOptions o{c.type, c.hdr, 20, c.csumOffset, 1111, true};
    for (int spacing = 0; spacing < 34; spacing++) {
      for (bool inPlace : {false, true}) {
        std::vector<uint8_t> out(8192);
        std::span<const uint8_t> src = in;
        if (inPlace) {
          std::copy(in.begin(), in.end(), out.begin() + spacing);
          // The split then reads and writes the same buffer, while in stays untouched for the
          // payload comparison below.
          src = std::span(out).subspan(size_t(spacing), in.size());
        }
        ReadPacket slots[8];
        auto r = GSOSplit(src, o, out, slots, spacing);
        ASSERT_EQ(r.err, nullptr);
        // Four segments of 1111 bytes hold 4444. The rest is 556 bytes for TCP and 567 for UDP,
        // whose shorter header leaves 5011 bytes of payload.
        ASSERT_EQ(r.n, 5);
        for (int i = 0; i < r.n; i++) {
          auto seg = std::span(out).subspan(size_t(slots[i].Offset), size_t(slots[i].Size));
          const auto L = uint16_t(seg.size() - 20);
          const uint16_t ph =
              PseudoHeaderChecksum64(in[9], seg.subspan(12, 4), seg.subspan(16, 4), L);
          // Summing over data that includes its own correct checksum gives 0xFFFF, so the field
          // need not be cleared first.
          EXPECT_EQ(ChecksumWith(ChecksumVariant::Plain, seg.first(20), 0), 0xFFFF) << i;
          EXPECT_EQ(ChecksumWith(ChecksumVariant::Plain, seg.subspan(20), ph), 0xFFFF)
              << spacing << " " << inPlace << " " << i;
          EXPECT_TRUE(std::equal(seg.begin() + c.hdr, seg.end(), in.begin() + c.hdr + i * 1111));
        }
      }
    }
  }
}

// An IPv6 super-packet with a hop-by-hop header: each segment's payload length counts the
// extension header (T - 40), while the transport checksum uses the transport length.
TEST(GSOSplit, IPv6ExtensionHeaderInPayloadLength) {
  auto in = TCPSuper(true, 2500);
  const uint8_t hbh[8] = {6, 0, 1, 4, 0, 0, 0, 0};  // next header TCP, PadN of 4
  in[6] = 0;                                        // the fixed header is followed by hop-by-hop
  in.insert(in.begin() + 40, std::begin(hbh), std::end(hbh));
  // The packet was generated before the 8 bytes went in, so its length field has to be raised to 8
  // + 20 + 2500 = 2528.
  uint16_t plen = uint16_t(in.size() - 40);
  in[4] = uint8_t(plen >> 8), in[5] = uint8_t(plen);
  // The transport header now starts at 40 + 8 = 48, and the repeated headers end at 68.
  GSOOptions o{GSOType::GSOTCPv6, 68, 48, 16, 1200, true};
  std::vector<uint8_t> out(8192);
  ReadPacket slots[8];
  auto r = GSOSplit(in, o, out, slots, 16);
  ASSERT_EQ(r.err, nullptr);
  ASSERT_EQ(r.n, 3);
  std::vector<std::vector<uint8_t>> segs;
  for (int i = 0; i < 3; i++) {
    std::vector<uint8_t> s(out.begin() + slots[i].Offset,
                           out.begin() + slots[i].Offset + slots[i].Size);
    // A full segment is 1268 bytes and must say 1228, and the last one is 168 and must say 128.
    EXPECT_EQ(size_t(s[4] << 8 | s[5]), s.size() - 40) << i;
    EXPECT_EQ(s[40], 6) << "the hop-by-hop header is repeated in every segment";
    segs.push_back(std::move(s));
  }
  if (!pkt::testing::HaveScapy()) GTEST_SKIP() << "python3-scapy not installed";
  auto v = pkt::testing::ScapyChecksums(segs);
  ASSERT_EQ(v.size(), segs.size());
  for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(v[i], "ok") << i;
}

TEST(GSOSplit, Errors) {
  auto in = TCPSuper(false, 3000);
  auto in6 = TCPSuper(true, 3000);
  std::vector<uint8_t> out(8192);
  ReadPacket slots[8];
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    GSOOptions o;
    int spacing;
    const char* want;
  };
  // Each entry carries the option values that its message quotes. For the checksum case, 20 + 6000
  // + 1 = 6021 is the offset of the field's second byte, beyond the 3040-byte packet. The 0x70
  // fill gives version 7 from its high nibble.
  Case cases[] = {
      {"negative spacing",
       in,
       {GSOType::GSOTCPv4, 40, 20, 16, 1000},
       -1,
       "spacing must be nonnegative"},
      {"zero size",
       in,
       {GSOType::GSOTCPv4, 40, 20, 16, 0},
       0,
       "invalid GSOType (GSOTCPv4) with zero GSOSize"},
      {"csum past end",
       in,
       {GSOType::GSOTCPv4, 40, 20, 6000, 1000},
       0,
       "end of checksum offset (6021) exceeds packet length (3040)"},
      {"v6 type on v4",
       in,
       {GSOType::GSOTCPv6, 40, 20, 16, 1000},
       0,
       "ip header version: 4, GSO type: GSOTCPv6"},
      {"hdr below start",
       in,
       {GSOType::GSOTCPv4, 10, 20, 16, 1000},
       0,
       "GSO HdrLen (10) < GSO CsumStart (20)"},
      {"tcp hdr",
       in,
       {GSOType::GSOTCPv4, 30, 20, 6, 1000},
       0,
       "TCP header at offset 20 exceeds GSO header length 30"},
      {"v6 hdr",
       in6,
       {GSOType::GSOTCPv6, 30, 10, 6, 1000},
       0,
       "IPv6 header exceeds GSO header length 30"},
      {"bad version",
       std::vector<uint8_t>(3000, 0x70),
       {GSOType::GSOUDPL4, 40, 20, 6, 1000},
       0,
       "invalid ip header version: 7"},
  };
  for (auto& c : cases) {
    auto r = GSOSplit(c.pkt, c.o, out, slots, c.spacing);
    EXPECT_EQ(r.n, 0) << c.name;
    // The whole text is compared, so rewording a message in the split means changing it here too.
    EXPECT_EQ(r.err.String(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace wireguard::tun
