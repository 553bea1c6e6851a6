#include "base/ipstack/packet.h"

#include <cstring>

namespace base::ipstack {
namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kTCPFlagFIN = 0x01, kTCPFlagSYN = 0x02, kTCPFlagRST = 0x04, kTCPFlagACK = 0x10;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// Looks at the TCP header at tcp (n bytes to the end of the packet); fills info on a SYN.
SynKind ClassifyTCP(const uint8_t* tcp, size_t n, bool fragment, bool verify, SynInfo* info) {
  if (n < 14) return fragment ? SynKind::kDrop : SynKind::kOther;  // flags unseen
  uint8_t flags = tcp[13];
  if ((flags & (kTCPFlagSYN | kTCPFlagACK | kTCPFlagRST)) != kTCPFlagSYN) return SynKind::kOther;
  // A SYN split over fragments cannot be held whole; the kernel must not answer it either.
  if (fragment || n < 20) return SynKind::kDrop;
  size_t off = size_t(tcp[12] >> 4) * 4;
  if (off < 20 || off > n) return SynKind::kDrop;
  info->key.sport = Be16(tcp);
  info->key.dport = Be16(tcp + 2);
  info->seq = Be32(tcp + 4);
  info->segLen = uint32_t(n - off) + 1 + ((flags & kTCPFlagFIN) ? 1 : 0);
  if (verify) {
    uint32_t sum = PseudoHeaderSum(info->key, kProtoTCP, uint32_t(n));
    if (ChecksumFinish(ChecksumAdd({tcp, n}, sum)) != 0) return SynKind::kDrop;
  }
  return SynKind::kSyn;
}

}  // namespace

uint32_t FlowKey::Hash() const {
  // FNV-1a over the fields that differ between flows.
  uint32_t h = 2166136261u;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  };
  size_t alen = family == 4 ? 4 : 16;
  mix(src, alen);
  mix(dst, alen);
  uint8_t ports[4] = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport)};
  mix(ports, 4);
  return h;
}

uint32_t ChecksumAdd(std::span<const uint8_t> b, uint32_t sum) {
  uint64_t s = sum;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) s += uint32_t(b[i] << 8 | b[i + 1]);
  if (i < b.size()) s += uint32_t(b[i] << 8);
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return uint32_t(s);
}

uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

uint32_t PseudoHeaderSum(const FlowKey& key, uint8_t proto, uint32_t len) {
  size_t alen = key.family == 4 ? 4 : 16;
  uint32_t sum = ChecksumAdd({key.src, alen}, 0);
  sum = ChecksumAdd({key.dst, alen}, sum);
  return sum + proto + (len >> 16) + (len & 0xffff);
}

SynKind ClassifySyn(std::span<const uint8_t> pkt, bool verifyChecksum, SynInfo* info) {
  *info = SynInfo{};
  const uint8_t* p = pkt.data();
  size_t n = pkt.size();
  if (n < 1) return SynKind::kOther;
  if (p[0] >> 4 == 4) {
    if (n < 20 || p[9] != kProtoTCP) return SynKind::kOther;
    size_t hl = size_t(p[0] & 0x0f) * 4;
    size_t total = Be16(p + 2);
    if (hl < 20 || total < hl || total > n) return SynKind::kOther;  // the kernel drops it
    uint16_t frag = Be16(p + 6);
    if (frag & 0x1fff) return SynKind::kOther;  // a later fragment: no TCP header in it
    info->key.family = 4;
    std::memcpy(info->key.src, p + 12, 4);
    std::memcpy(info->key.dst, p + 16, 4);
    info->ipHeaderLen = uint8_t(hl);
    return ClassifyTCP(p + hl, total - hl, (frag & 0x2000) != 0, verifyChecksum, info);
  }
  if (p[0] >> 4 == 6) {
    if (n < 40) return SynKind::kOther;
    size_t end = 40 + size_t(Be16(p + 4));
    if (end > n) return SynKind::kOther;
    info->key.family = 6;
    std::memcpy(info->key.src, p + 8, 16);
    std::memcpy(info->key.dst, p + 24, 16);
    uint8_t next = p[6];
    size_t off = 40;
    bool fragment = false;
    // Walk a bounded chain of extension headers to the transport header.
    for (int i = 0; i < 8; i++) {
      if (next == kProtoTCP) {
        if (off > 255) return SynKind::kDrop;
        info->ipHeaderLen = uint8_t(off);
        return ClassifyTCP(p + off, end - off, fragment, verifyChecksum, info);
      }
      if (next == 44) {  // fragment header
        if (off + 8 > end) return SynKind::kOther;
        if (Be16(p + off + 2) & 0xfff8) return SynKind::kOther;  // not the first fragment
        fragment = (p[off + 3] & 1) != 0;
        next = p[off];
        off += 8;
        continue;
      }
      if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
        if (off + 8 > end) return SynKind::kOther;
        size_t len = (size_t(p[off + 1]) + 1) * 8;
        next = p[off];
        off += len;
        if (off > end) return SynKind::kOther;
        continue;
      }
      return SynKind::kOther;
    }
    return SynKind::kOther;
  }
  return SynKind::kOther;
}

size_t BuildReset(const SynInfo& info, std::span<uint8_t> out) {
  size_t ipLen = info.key.family == 4 ? 20 : 40;
  size_t total = ipLen + 20;
  if (out.size() < total) return 0;
  uint8_t* p = out.data();
  std::memset(p, 0, total);
  // The reset comes from the address the client dialled.
  FlowKey back;
  back.family = info.key.family;
  std::memcpy(back.src, info.key.dst, 16);
  std::memcpy(back.dst, info.key.src, 16);
  back.sport = info.key.dport;
  back.dport = info.key.sport;
  if (back.family == 4) {
    p[0] = 0x45;
    Put16(p + 2, uint16_t(total));
    Put16(p + 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = kProtoTCP;
    std::memcpy(p + 12, back.src, 4);
    std::memcpy(p + 16, back.dst, 4);
    Put16(p + 10, ChecksumFinish(ChecksumAdd({p, 20}, 0)));
  } else {
    p[0] = 0x60;
    Put16(p + 4, 20);
    p[6] = kProtoTCP;
    p[7] = 64;
    std::memcpy(p + 8, back.src, 16);
    std::memcpy(p + 24, back.dst, 16);
  }
  uint8_t* t = p + ipLen;
  Put16(t, back.sport);
  Put16(t + 2, back.dport);
  Put32(t + 8, info.seq + info.segLen);  // acknowledges the SYN; seq 0 as for a closed port
  t[12] = 5 << 4;
  t[13] = kTCPFlagRST | kTCPFlagACK;
  Put16(t + 16, ChecksumFinish(ChecksumAdd({t, 20}, PseudoHeaderSum(back, kProtoTCP, 20))));
  return total;
}

}  // namespace base::ipstack
