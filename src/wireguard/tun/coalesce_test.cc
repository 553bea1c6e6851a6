/*
 * Checks which segments NextTCPRun joins and that GSOSplit undoes the join. Segment builds one
 * valid TCP packet behind headroom, Flow strings such packets into an in-order batch, and Runs
 * walks a batch run by run, rebuilding each super-packet, splitting it and comparing the pieces
 * with the members. WhatBreaksARun alters a good flow and checks the run sizes, which add up to
 * the batch size. ChecksumMarks and the short-buffer check call NextTCPRun directly, without a
 * split.
 */
#include "wireguard/tun/coalesce.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/netip/netip.h"
#include "net/packet/packet.h"

namespace wireguard::tun {
namespace {

using base::netip::MustParseAddr;
namespace pkt = net::packet;

constexpr int kOffset = 16;

struct SegSpec {
  uint32_t seq;
  size_t payload;
  uint8_t flags = 0x10;  // ACK
  uint16_t ipid = 0;
  uint16_t sport = 40000;
  uint32_t tsval = 7;  // timestamp option value
};

// A TCP segment with a timestamp option behind kOffset bytes of headroom, checksums valid.
std::vector<uint8_t> Segment(bool v6, const SegSpec& s, bool df = true) {
  // 20 bytes of fixed TCP header plus 12 of options, then the payload.
  std::vector<uint8_t> t(32 + s.payload);
  base::PutBe16(&t[0], s.sport);
  base::PutBe16(&t[2], 5201);
  base::PutBe32(&t[4], s.seq);
  base::PutBe32(&t[8], 0xABCD0001);
  t[12] = 0x80;  // 32-byte header
  t[13] = s.flags;
  base::PutBe16(&t[14], 502);
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP TS
  base::PutBe32(&t[24], s.tsval);
  base::PutBe32(&t[28], 99);
  // Each byte depends on its position in the sequence space, so payload put at the wrong place in
  // the stream shows up in the comparison.
  for (size_t i = 0; i < s.payload; i++) t[32 + i] = uint8_t((s.seq + i) * 13);
  std::vector<uint8_t> ip;
  if (!v6) {
    pkt::IP4Header h;
    h.IPProto = types::ipproto::TCP, h.IPID = s.ipid;
    h.Src = MustParseAddr("10.0.0.1"), h.Dst = MustParseAddr("10.0.0.2");
    ip = pkt::Generate(h, t);
    if (!df) {
      // Clearing DF changes a byte the IPv4 header checksum covers, so the field is zeroed and
      // summed again; otherwise the segment would be refused for its checksum.
      ip[6] &= 0xBF;
      base::PutBe16(&ip[10], 0);
      base::PutBe16(&ip[10], uint16_t(~Checksum(std::span(ip.data(), 20), 0)));
    }
  } else {
    pkt::IP6Header h;
    h.IPProto = types::ipproto::TCP;
    h.Src = MustParseAddr("fd00::1"), h.Dst = MustParseAddr("fd00::2");
    ip = pkt::Generate(h, t);
  }
  // The TCP checksum over the pseudo-header.
  const size_t ipLen = v6 ? 40 : 20, a = v6 ? 8 : 12, al = v6 ? 16 : 4;
  // The field must be zero while the segment is summed, as it lies inside the summed bytes.
  base::PutBe16(&ip[ipLen + 16], 0);
  const uint16_t ph = PseudoHeaderChecksum64(6, std::span(&ip[a], al), std::span(&ip[a + al], al),
                                             uint16_t(ip.size() - ipLen));
  base::PutBe16(&ip[ipLen + 16], uint16_t(~Checksum(std::span(ip).subspan(ipLen), ph)));
  std::vector<uint8_t> out(kOffset, 0xEE);
  out.insert(out.end(), ip.begin(), ip.end());
  return out;
}

// Runs the coalescer over the batch: the run sizes in order, and each run's super-packet split
// again must give back its members byte for byte. When marked, each packet comes with the
// checksum mark TCPChecksumsVerified gives it, as a producer that checked them passes it on.
std::vector<int> Runs(std::vector<std::vector<uint8_t>>& batch, bool marked = false) {
  std::vector<std::span<uint8_t>> bufs;
  // Left empty unless marked, which makes NextTCPRun verify the checksums itself.
  std::vector<uint8_t> verified;
  for (auto& b : batch) {
    bufs.emplace_back(b);
    if (marked) verified.push_back(TCPChecksumsVerified(std::span(b).subspan(kOffset)) ? 1 : 0);
  }
  std::vector<int> sizes;
  for (int i = 0; i < int(bufs.size());) {
    TCPRun r = NextTCPRun(bufs, kOffset, i, verified);
    sizes.push_back(r.Count);
    if (r.Count > 1) {
      std::vector<uint8_t> super(r.Hdr, r.Hdr + r.HdrLen);
      for (int k = 0; k < r.Count; k++) {
        auto p = bufs[size_t(i + k)].subspan(kOffset + r.HdrLen);
        super.insert(super.end(), p.begin(), p.end());
      }
      EXPECT_LE(super.size(), 65535u);
      std::vector<uint8_t> out(super.size() + size_t(r.Count) * (r.HdrLen + 32) + 64);
      // One slot more than needed, so a split into too many segments shows as a wrong res.n.
      std::vector<ReadPacket> slots(size_t(r.Count) + 1);
      auto res = GSOSplit(super, r.Options, out, slots, 16);
      EXPECT_EQ(res.err, nullptr);
      EXPECT_EQ(res.n, r.Count);
      for (int k = 0; k < res.n; k++) {
        auto want = bufs[size_t(i + k)].subspan(kOffset);
        auto got =
            std::span(out).subspan(size_t(slots[size_t(k)].Offset), size_t(slots[size_t(k)].Size));
        EXPECT_TRUE(want.size() == got.size() &&
                    std::memcmp(want.data(), got.data(), want.size()) == 0)
            << "segment " << k << " of the run at " << i << " differs after the split";
      }
    }
    i += r.Count;
  }
  return sizes;
}

// Builds n segments whose sequence numbers follow on and whose IPv4 identifications count up from
// 100; only the last may differ in payload size and flags.
std::vector<std::vector<uint8_t>> Flow(bool v6, int n, size_t mss, size_t lastPayload,
                                       uint8_t lastFlags = 0x18) {
  std::vector<std::vector<uint8_t>> b;
  // 4096 below the wrap: with 1368-byte payloads the third segment crosses it, with 1000-byte ones
  // the fifth.
  uint32_t seq = 0xFFFFF000;  // wraps inside the run
  for (int i = 0; i < n; i++) {
    const bool last = i == n - 1;
    b.push_back(Segment(
        v6, {seq, last ? lastPayload : mss, last ? lastFlags : uint8_t(0x10), uint16_t(100 + i)}));
    seq += uint32_t(last ? lastPayload : mss);
  }
  return b;
}

TEST(Coalesce, RunsSplitBackToTheirSegments) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto b = Flow(v6, 12, 1368, 500);
    EXPECT_EQ(Runs(b), std::vector<int>({12}));
  }
}

TEST(Coalesce, WhatBreaksARun) {
  // An edit to a good six-segment flow and the run sizes expected after it.
  struct Case {
    std::string name;
    std::function<void(std::vector<std::vector<uint8_t>>&)> change;
    std::vector<int> want;
  };
  const size_t mss = 1000;
  auto seg = [](SegSpec s) { return Segment(false, s); };
  std::vector<Case> cases = {
      {"push in the middle ends the run after it",
       [&](auto& b) {
         // PSH may close a run, so the third segment still joins and the fourth starts anew.
         b[2] = seg({0xFFFFF000 + 2 * 1000, mss, 0x18, 102});
       },
       {3, 3}},
      {"sequence gap",
       [&](auto& b) {
         // Segment 3 starts one byte late and so leaves the first run. It would be followed by
         // 4001, but segment 4 starts at 4000, so it stays alone too.
         b[3] = seg({0xFFFFF000 + 3 * 1000 + 1, mss, 0x10, 103});
       },
       {3, 1, 2}},
      {"short segment ends the run",
       [&](auto& b) {
         b[1] = seg({0xFFFFF000 + 1000, 999, 0x10, 101});
       },
       {2, 4}},
      {"another flow",
       [&](auto& b) {
         // Segment 5 is back on the first port, so it cannot follow segment 4 and the two end up
         // as separate runs.
         b[4] = seg({0xFFFFF000 + 4000, mss, 0x10, 104, 40001});
       },
       {4, 1, 1}},
      {"timestamp changes",
       [&](auto& b) {
         // Options must match within a run, so the new timestamp value splits the flow where it
         // first appears. Segment 5 keeps its shorter payload and PSH.
         for (size_t i = 3; i < b.size(); i++)
           b[i] = seg({0xFFFFF000 + uint32_t(i) * 1000, i == 5 ? 400 : mss,
                       uint8_t(i == 5 ? 0x18 : 0x10), uint16_t(100 + i), 40000, 8});
       },
       {3, 3}},
      {"FIN is never coalesced",
       [&](auto& b) {
         // Sequence number and identification still follow on, so the FIN flag alone keeps this
         // segment out.
         b[5] = seg({0xFFFFF000 + 5000, 400, 0x11, 105});
       },
       {5, 1}},
      {"bad TCP checksum is written alone", [&](auto& b) { b[2].back() ^= 1; }, {2, 1, 3}},
      {"bad IPv4 header checksum is written alone",
       [&](auto& b) { b[0][kOffset + 10] ^= 1; },
       {1, 5}},
      {"IP options are never coalesced", [&](auto& b) { b[0][kOffset] = 0x46; }, {1, 5}},
  };
  for (bool marked : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name + (marked ? ", checksums marked" : ""));
      // Built afresh for each case, because the change edits the batch in place.
      auto b = Flow(false, 6, mss, 400);
      c.change(b);
      EXPECT_EQ(Runs(b, marked), c.want);
    }
  }
}

// A mark is taken at its word, so a marked segment is not summed again; an unmarked one is.
TEST(Coalesce, ChecksumMarks) {
  auto b = Flow(true, 4, 1000, 400);
  b[1].back() ^= 1;  // damaged after the producer checked it
  std::vector<std::span<uint8_t>> bufs(b.begin(), b.end());
  // Called directly rather than through Runs: a split computes checksums from the damaged payload,
  // so its output would not match the damaged member.
  EXPECT_EQ(NextTCPRun(bufs, kOffset, 0, std::vector<uint8_t>{1, 1, 1, 1}).Count, 4);
  // The unmarked second segment is summed and fails, so the run ends before it.
  EXPECT_EQ(NextTCPRun(bufs, kOffset, 0, std::vector<uint8_t>{1, 0, 1, 1}).Count, 1);
  // Marks that do not cover the batch are ignored.
  EXPECT_EQ(NextTCPRun(bufs, kOffset, 0, std::vector<uint8_t>{1, 1}).Count, 1);
}

TEST(Coalesce, Limits) {
  // IPv4 identifications must count up, with DF or without.
  std::vector<std::vector<uint8_t>> b;
  // Identifications are 50, 51, 9, 10 while the sequence numbers follow on, so only the jump from
  // 51 to 9 breaks the run.
  for (int i = 0; i < 4; i++)
    b.push_back(
        Segment(false, {uint32_t(i) * 1000, 1000, 0x10, uint16_t(i < 2 ? 50 + i : 7 + i)}, false));
  EXPECT_EQ(Runs(b), std::vector<int>({2, 2}));
  // DF is set here and every identification is 0; equal values do not count up, so nothing joins.
  for (auto& p : b) p = Segment(false, {uint32_t(&p - &b[0]) * 1000, 1000, 0x10, 0});
  EXPECT_EQ(Runs(b), std::vector<int>({1, 1, 1, 1}));
  // A run stops before 64 KiB, and at the segment cap.
  b = Flow(false, 60, 1400, 1400, 0x10);
  auto r = Runs(b);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], 46);  // 46 * 1400 + 52 <= 65535 < 47 * 1400 + 52
  b = Flow(true, 70, 200, 200, 0x10);
  // 70 payloads of 200 bytes make 14000, far below 64 KiB, so the segment cap is what ends the
  // first run.
  EXPECT_EQ(Runs(b), std::vector<int>({kMaxRunSegments, 70 - kMaxRunSegments}));
  // Pure acknowledgments and non-TCP packets stay alone; short buffers too.
  b = Flow(false, 3, 0, 0, 0x10);
  EXPECT_EQ(Runs(b), std::vector<int>({1, 1, 1}));
  // Three bytes after the offset are too few for an IP header.
  std::vector<uint8_t> tiny(kOffset + 3);
  std::vector<std::span<uint8_t>> bufs = {tiny, tiny};
  EXPECT_EQ(NextTCPRun(bufs, kOffset, 0).Count, 1);
}

}  // namespace
}  // namespace wireguard::tun
