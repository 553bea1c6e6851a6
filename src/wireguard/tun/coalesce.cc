#include "wireguard/tun/coalesce.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"

namespace wireguard::tun {
namespace {

using base::Be16;
using base::Be32;
using base::PutBe16;

constexpr uint8_t kTCPAck = 0x10, kTCPPsh = 0x08;

// A TCP segment's parsed layout, when it may join a run at all.
struct Seg {
  std::span<const uint8_t> p;  // the IP packet
  int version = 0;
  size_t ipLen = 0;   // IP header bytes (20 or 40: no options, no extension headers)
  size_t hdrLen = 0;  // IP plus TCP header bytes
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

bool ParseSeg(std::span<const uint8_t> p, Seg* s) {
  if (p.size() < 40) return false;
  s->p = p;
  s->version = p[0] >> 4;
  if (s->version == 4) {
    // No options, no fragments, the stated length exactly.
    if (p[0] != 0x45 || p[9] != 6 || Be16(&p[2]) != p.size()) return false;
    if ((Be16(&p[6]) & 0x3FFF) != 0) return false;
    s->ipLen = 20;
  } else if (s->version == 6) {
    if (p.size() < 60 || p[6] != 6 || size_t(Be16(&p[4])) + 40 != p.size()) return false;
    s->ipLen = 40;
  } else {
    return false;
  }
  const uint8_t* t = p.data() + s->ipLen;
  const size_t tcpLen = size_t(t[12] >> 4) * 4;
  if (tcpLen < 20 || s->ipLen + tcpLen > p.size()) return false;
  s->hdrLen = s->ipLen + tcpLen;
  s->payload = p.size() - s->hdrLen;
  s->seq = Be32(t + 4);
  s->flags = t[13];
  // Only plain data: ACK, with PSH allowed; no SYN, FIN, RST, URG, ECE or CWR.
  if ((s->flags & ~kTCPPsh) != kTCPAck || s->payload == 0) return false;
  return true;
}

std::span<const uint8_t> Addrs(const Seg& s) {
  return s.version == 4 ? s.p.subspan(12, 8) : s.p.subspan(8, 32);
}

// Whether the segment's IPv4 header checksum and TCP checksum both verify.
bool ChecksumsValid(const Seg& s) {
  if (s.version == 4 && Checksum(s.p.first(20), 0) != 0xFFFF) return false;
  const auto a = Addrs(s);
  const size_t half = a.size() / 2;
  const uint16_t ph =
      PseudoHeaderChecksum64(6, a.first(half), a.subspan(half), uint16_t(s.p.size() - s.ipLen));
  return Checksum(s.p.subspan(s.ipLen), ph) == 0xFFFF;
}

// Whether next may follow last in the run that first opened.
bool Follows(const Seg& first, const Seg& last, const Seg& next, size_t total) {
  if (next.version != first.version || next.hdrLen != first.hdrLen) return false;
  if (last.payload != first.payload || (last.flags & kTCPPsh)) return false;
  if (next.payload > first.payload || total + next.payload > 65535) return false;
  if (next.seq != last.seq + uint32_t(last.payload)) return false;
  const uint8_t *f = first.p.data(), *n = next.p.data();
  if (first.version == 4) {
    // Type of service, flags and TTL; addresses. The identifications must count up, as the
    // kernel numbers the segments it makes, so they come out exactly as they went in.
    if (f[1] != n[1] || f[6] != n[6] || f[8] != n[8]) return false;
    if (Be16(&n[4]) != uint16_t(Be16(&last.p[4]) + 1)) return false;
    if (std::memcmp(f + 12, n + 12, 8) != 0) return false;
  } else {
    // Traffic class, flow label and hop limit; addresses.
    if (std::memcmp(f, n, 4) != 0 || f[7] != n[7]) return false;
    if (std::memcmp(f + 8, n + 8, 32) != 0) return false;
  }
  const uint8_t *ft = f + first.ipLen, *nt = n + first.ipLen;
  // Ports, acknowledgment, header length, window, urgent pointer and options; flags apart from
  // PSH were checked by ParseSeg.
  if (std::memcmp(ft, nt, 4) != 0 || std::memcmp(ft + 8, nt + 8, 5) != 0) return false;
  if (std::memcmp(ft + 14, nt + 14, 2) != 0 || std::memcmp(ft + 18, nt + 18, 2) != 0) return false;
  return std::memcmp(ft + 20, nt + 20, first.hdrLen - first.ipLen - 20) == 0;
}

// Asks for a packet's bytes ahead of the pass over them, the checksum's or else the device's
// copy: a packet written by another CPU moves while the one before it is looked at.
void Prefetch(std::span<const uint8_t> p) {
  for (size_t at = 0; at < p.size(); at += 64) __builtin_prefetch(p.data() + at);
}

}  // namespace

bool TCPChecksumsVerified(std::span<const uint8_t> p) {
  Seg s;
  return ParseSeg(p, &s) && ChecksumsValid(s);
}

TCPRun NextTCPRun(std::span<const std::span<uint8_t>> bufs, int offset, int first,
                  std::span<const uint8_t> verified) {
  TCPRun run;
  const bool marked = verified.size() == bufs.size();
  // Whether packet i's checksums verify, by its mark when it has one.
  const auto valid = [&](int i, const Seg& s) {
    return (marked && verified[size_t(i)] != 0) || ChecksumsValid(s);
  };
  const auto at = [&](int i) -> std::span<const uint8_t> {
    const auto& b = bufs[size_t(i)];
    return b.size() >= size_t(offset) ? std::span<const uint8_t>(b).subspan(size_t(offset))
                                      : std::span<const uint8_t>();
  };
  Seg f;
  if (first + 1 < int(bufs.size())) Prefetch(at(first + 1));
  if (!ParseSeg(at(first), &f) || f.hdrLen > sizeof run.Hdr || !valid(first, f)) return run;
  Seg last = f;
  size_t total = f.p.size();
  int count = 1;
  for (int i = first + 1; i < int(bufs.size()) && count < kMaxRunSegments; i++) {
    if (i + 1 < int(bufs.size())) Prefetch(at(i + 1));
    Seg n;
    if (!ParseSeg(at(i), &n) || !Follows(f, last, n, total) || !valid(i, n)) break;
    last = n;
    total += n.payload;
    count++;
  }
  if (count == 1) return run;

  run.Count = count;
  run.HdrLen = uint16_t(f.hdrLen);
  uint8_t* h = run.Hdr;
  std::memcpy(h, f.p.data(), f.hdrLen);
  if (f.version == 4) {
    PutBe16(h + 2, uint16_t(total));
    PutBe16(h + 10, 0);
    PutBe16(h + 10, uint16_t(~Checksum(std::span(h, 20), 0)));
  } else {
    PutBe16(h + 4, uint16_t(total - 40));
  }
  uint8_t* t = h + f.ipLen;
  t[13] |= last.flags & kTCPPsh;
  // The checksum field holds the pseudo-header sum over the whole transport length; the
  // kernel completes each segment's checksum.
  const auto a = Addrs(f);
  const size_t half = a.size() / 2;
  PutBe16(t + 16,
          PseudoHeaderChecksum64(6, a.first(half), a.subspan(half), uint16_t(total - f.ipLen)));
  run.Options.GSOType = f.version == 4 ? GSOType::GSOTCPv4 : GSOType::GSOTCPv6;
  run.Options.HdrLen = uint16_t(f.hdrLen);
  run.Options.CsumStart = uint16_t(f.ipLen);
  run.Options.CsumOffset = 16;
  run.Options.GSOSize = uint16_t(f.payload);
  run.Options.NeedsCsum = true;
  return run;
}

}  // namespace wireguard::tun
