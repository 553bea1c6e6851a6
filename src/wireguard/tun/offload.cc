#include "wireguard/tun/offload.h"

#include <bit>
#include <cstring>

#include "base/endian.h"
#include "base/format.h"

namespace wireguard::tun {
namespace {

using base::Be16;
using base::PutBe16;

inline uint64_t Fold64(uint64_t acc) {
  acc = (acc >> 32) + (acc & 0xFFFFFFFF);
  acc = (acc >> 32) + (acc & 0xFFFFFFFF);
  acc = (acc >> 16) + (acc & 0xFFFF);
  acc = (acc >> 16) + (acc & 0xFFFF);
  acc = (acc >> 16) + (acc & 0xFFFF);
  return acc;
}

// The one's-complement sum does not depend on byte order: 64-bit words are summed as the machine
// loads them into a 128-bit accumulator (no carry is lost), folded with end-around carry, and
// the 16-bit result swapped into network order once. One variant serves every CPU.
uint16_t ChecksumPlain(std::span<const uint8_t> b, uint16_t initial) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  unsigned __int128 acc = 0;
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    acc += w[0];
    acc += w[1];
    acc += w[2];
    acc += w[3];
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += w;
    p += 8;
    n -= 8;
  }
  // The tail, zero-padded: an odd last byte is the high byte of its big-endian word.
  uint64_t tail = 0;
  if (n != 0) std::memcpy(&tail, p, n);
  acc += tail;
  const uint64_t lo = uint64_t(acc), hi = uint64_t(acc >> 64);
  uint64_t sum = lo + hi;
  sum += sum < lo;
  static_assert(std::endian::native == std::endian::little);
  const uint32_t r = uint32_t(__builtin_bswap16(uint16_t(Fold64(sum)))) + initial;
  return uint16_t((r >> 16) + (r & 0xFFFF));
}

base::Error Fail(std::string msg) { return base::NewError(std::move(msg)); }

}  // namespace

std::string String(GSOType t) {
  switch (t) {
    case GSOType::GSONone:
      return "GSONone";
    case GSOType::GSOTCPv4:
      return "GSOTCPv4";
    case GSOType::GSOTCPv6:
      return "GSOTCPv6";
    case GSOType::GSOUDPL4:
      return "GSOUDPL4";
  }
  return "unknown";
}

uint16_t Checksum(std::span<const uint8_t> b, uint16_t initial) {
  return ChecksumPlain(b, initial);
}

uint16_t PseudoHeaderChecksum64(uint8_t proto, std::span<const uint8_t> src,
                                std::span<const uint8_t> dst, uint16_t length) {
  if ((src.size() != 4 && src.size() != 16) || dst.size() != src.size()) {
    base::Fatal("bad addr length");
  }
  uint64_t acc = uint64_t(proto) + length;
  for (auto a : {src, dst}) {
    for (size_t i = 0; i < a.size(); i += 2) acc += Be16(&a[i]);
  }
  return uint16_t(Fold64(acc));
}

IoResult GSOSplit(std::span<const uint8_t> in, const GSOOptions& o, std::span<uint8_t> out,
                  std::span<ReadPacket> pkts, int spacing) {
  using base::Sprintf;
  if (spacing < 0) return {0, Fail("spacing must be nonnegative")};
  if (o.GSOType != GSOType::GSONone && o.GSOSize == 0) {
    return {0, Fail(Sprintf("invalid GSOType (%s) with zero GSOSize", String(o.GSOType)))};
  }
  if (pkts.empty() || size_t(spacing) > out.size() / 2) return {0, ErrTooManySegments};
  const size_t S = size_t(spacing), C = o.CsumStart, D = C + o.CsumOffset, H = o.HdrLen;
  if (D + 1 >= in.size()) {
    return {0, Fail(Sprintf("end of checksum offset (%d) exceeds packet length (%d)", D + 1,
                            in.size()))};
  }
  if (in.size() < H) {
    return {0, Fail(Sprintf("length of packet (%d) < GSO HdrLen (%d)", in.size(), H))};
  }
  const size_t P = in.size() - H;
  if (o.GSOType == GSOType::GSONone || P < o.GSOSize) {
    if (out.size() < 2 * S || out.size() - 2 * S < in.size()) return {0, ErrTooManySegments};
    uint8_t* q = out.data() + S;
    std::memmove(q, in.data(), in.size());
    pkts[0] = {std::ptrdiff_t(S), std::ptrdiff_t(in.size())};
    if (o.NeedsCsum) {
      const uint16_t initial = Be16(q + D);
      PutBe16(q + D, 0);
      PutBe16(q + D, uint16_t(~Checksum(std::span(q + C, in.size() - C), initial)));
    }
    return {1, nullptr};
  }
  if (H < C) return {0, Fail(Sprintf("GSO HdrLen (%d) < GSO CsumStart (%d)", H, C))};
  const int version = in[0] >> 4;
  const bool tcp = o.GSOType == GSOType::GSOTCPv4 || o.GSOType == GSOType::GSOTCPv6;
  if (version == 4) {
    if (o.GSOType != GSOType::GSOTCPv4 && o.GSOType != GSOType::GSOUDPL4) {
      return {0, Fail(Sprintf("ip header version: %d, GSO type: %s", version, String(o.GSOType)))};
    }
    if (in.size() < 20) {
      return {
          0, Fail(Sprintf("length of packet (%d) < minimum ipv4 header size (%d)", in.size(), 20))};
    }
  } else if (version == 6) {
    if (o.GSOType != GSOType::GSOTCPv6 && o.GSOType != GSOType::GSOUDPL4) {
      return {0, Fail(Sprintf("ip header version: %d, GSO type: %s", version, String(o.GSOType)))};
    }
    if (in.size() < 40) {
      return {
          0, Fail(Sprintf("length of packet (%d) < minimum ipv6 header size (%d)", in.size(), 40))};
    }
  } else {
    return {0, Fail(Sprintf("invalid ip header version: %d", version))};
  }
  if (tcp && in.size() < C + 20) {
    return {
        0, Fail(Sprintf("length of packet (%d) < GSO CsumStart (%d) + minimum TCP header size (%d)",
                        in.size(), C, 20))};
  }
  if (version == 4 && H < 20)
    return {0, Fail(Sprintf("IPv4 header exceeds GSO header length %d", H))};
  if (version == 6 && H < 40)
    return {0, Fail(Sprintf("IPv6 header exceeds GSO header length %d", H))};
  if (tcp && H < C + 20) {
    return {0, Fail(Sprintf("TCP header at offset %d exceeds GSO header length %d", C, H))};
  }
  if (!tcp && H < C + 8) {
    return {0, Fail(Sprintf("UDP header at offset %d exceeds GSO header length %d", C, H))};
  }
  if (H < D + 2) {
    return {0, Fail(Sprintf("checksum field at offset %d exceeds GSO header length %d", D, H))};
  }

  const size_t G = o.GSOSize;
  const size_t needed = P / G + (P % G ? 1 : 0);
  const size_t stride = H + G + S;
  size_t n = out.size() >= S ? (out.size() - S) / stride : 0;
  n = std::min({n, pkts.size(), needed});
  if (pkts.size() >= needed && out.size() >= P + H * needed + S * (needed + 1)) n = needed;
  const uint8_t proto = tcp ? 6 : 17;
  const uint32_t seq0 = tcp ? uint32_t(Be16(&in[C + 4])) << 16 | Be16(&in[C + 6]) : 0;
  const size_t addrOff = version == 4 ? 12 : 8, addrLen = version == 4 ? 4 : 16;
  // Addresses are read from the input before the first segment overwrites it.
  uint8_t addrs[32];
  std::memcpy(addrs, &in[addrOff], 2 * addrLen);

  for (size_t i = n; i-- > 0;) {
    const size_t from = H + i * G, to = std::min(H + (i + 1) * G, in.size());
    const size_t T = H + (to - from);
    const size_t off = S + i * stride;
    uint8_t* q = out.data() + off;
    pkts[i] = {std::ptrdiff_t(off), std::ptrdiff_t(T)};
    std::memmove(q + H, &in[from], to - from);
    std::memmove(q, in.data(), H);
    const uint16_t L = uint16_t(T - C);
    if (version == 4) {
      if (i > 0) PutBe16(q + 4, uint16_t(Be16(q + 4) + i));
      PutBe16(q + 2, uint16_t(T));
      PutBe16(q + 10, 0);
      PutBe16(q + 10, uint16_t(~Checksum(std::span(q, C), 0)));
    } else {
      // The payload length covers any extension headers between the fixed header and the
      // transport; the pseudo-header below keeps the transport length L.
      PutBe16(q + 4, uint16_t(T - 40));
    }
    if (tcp) {
      const uint32_t seq = seq0 + uint32_t(i * G);
      PutBe16(q + C + 4, uint16_t(seq >> 16));
      PutBe16(q + C + 6, uint16_t(seq));
      if (to != in.size()) q[C + 13] &= uint8_t(~(0x01 | 0x08));
    } else {
      PutBe16(q + C + 4, L);
    }
    PutBe16(q + D, 0);
    const uint16_t ph = PseudoHeaderChecksum64(proto, std::span(addrs, addrLen),
                                               std::span(addrs + addrLen, addrLen), L);
    PutBe16(q + D, uint16_t(~Checksum(std::span(q + C, T - C), ph)));
  }
  return {int(n), n < needed ? ErrTooManySegments : nullptr};
}

}  // namespace wireguard::tun
