#include "wireguard/tun/offload.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The plain 64-bit loop: 32-bit big-endian words into a 64-bit accumulator (no carry is lost
// below 2^32 words), folded at the end.
inline __attribute__((always_inline)) uint16_t ChecksumPlain(std::span<const uint8_t> b,
                                                             uint16_t initial) {
  uint64_t acc = initial;
  const uint8_t* p = b.data();
  size_t n = b.size();
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += __builtin_bswap32(w);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    acc += Be16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) acc += uint32_t(p[0]) << 8;
  return uint16_t(Fold64(acc));
}

// The vector variants sum in the machine's byte order: a one's-complement sum of byte-swapped
// words is the byte-swapped sum, so the words need no swapping, only the folded result. Each
// adds n bytes at p to acc (a trailing odd byte as the low half of a last word) and, when dst is
// set, copies them there in the same pass; dst and p must not overlap.

// The sum without vectors, as 32-bit and 16-bit little-endian words.
inline uint64_t SumTail(const uint8_t* p, uint8_t* dst, size_t n, uint64_t acc) {
  if (dst != nullptr) std::memcpy(dst, p, n);
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  if (n >= 2) {
    acc += uint32_t(p[0]) | uint32_t(p[1]) << 8;
    p += 2;
    n -= 2;
  }
  if (n == 1) acc += p[0];
  return acc;
}

// Lanes of 32 bits take the low and high 16-bit halves of each word; a lane gains at most
// 2 * 0xFFFF per step, so 2^15 steps into one lane cannot overflow it.
constexpr size_t kStepsPerChunk = size_t{1} << 15;

#if defined(__x86_64__)
// The two 16-bit halves of each 32-bit lane of v added into the lanes of acc.
__attribute__((target("avx2"), always_inline)) inline __m256i AddHalves(__m256i acc, __m256i v) {
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  return _mm256_add_epi32(acc,
                          _mm256_add_epi32(_mm256_and_si256(v, low), _mm256_srli_epi32(v, 16)));
}
__attribute__((always_inline)) inline __m128i AddHalves(__m128i acc, __m128i v) {
  const __m128i low = _mm_set1_epi32(0xFFFF);
  return _mm_add_epi32(acc, _mm_add_epi32(_mm_and_si128(v, low), _mm_srli_epi32(v, 16)));
}

// Copies the last n < 16 bytes of a run of total bytes ending at end to dend: a run of 16 bytes
// or more rewrites its last 16 (the ones before were copied with the same values already).
__attribute__((always_inline)) inline void CopyTail(const uint8_t* end, uint8_t* dend, size_t n,
                                                    size_t total) {
  if (total >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dend - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)));
  } else {
    std::memcpy(dend - n, end - n, n);
  }
}

__attribute__((target("avx2"), always_inline)) inline __m256i Load32(const uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}
__attribute__((target("avx2"), always_inline)) inline void Store32(uint8_t* at, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
}

__attribute__((target("avx2"))) uint64_t SumAVX2(const uint8_t* p, uint8_t* dst, size_t n,
                                                 uint64_t acc) {
  // Stores that cross cache lines cost twice: a long copy starts with one 32-byte step whose
  // first head bytes it sums, and goes on from dst's next 32-byte boundary. The rest is summed
  // apart, its words' halves swapped when head is odd.
  if (dst != nullptr && n >= 256 && (uintptr_t(dst) & 31) != 0) {
    alignas(32) static constexpr uint8_t kMask[64] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const size_t head = 32 - (uintptr_t(dst) & 31);
    const __m256i v = Load32(p);
    Store32(dst, v);
    const __m256i first = _mm256_and_si256(v, Load32(kMask + 32 - head));
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), AddHalves(_mm256_setzero_si256(), first));
    for (uint32_t l : lanes) acc += l;
    uint16_t rest = uint16_t(Fold64(SumAVX2(p + head, dst + head, n - head, 0)));
    if (head % 2 != 0) rest = __builtin_bswap16(rest);
    return acc + rest;
  }
  const size_t total = n;
  while (n >= 32) {
    // Whole 128-byte steps, then 32-byte steps.
    const size_t chunk = std::min(n & ~size_t{31}, 32 * kStepsPerChunk);
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    size_t i = 0;
    if (dst != nullptr) {
      for (; i + 128 <= chunk; i += 128) {
        const __m256i v = Load32(p + i), w = Load32(p + i + 32);
        const __m256i x = Load32(p + i + 64), y = Load32(p + i + 96);
        Store32(dst + i, v), Store32(dst + i + 32, w);
        Store32(dst + i + 64, x), Store32(dst + i + 96, y);
        a = AddHalves(a, v), b = AddHalves(b, w), c = AddHalves(c, x), d = AddHalves(d, y);
      }
    } else {
      for (; i + 128 <= chunk; i += 128) {
        a = AddHalves(a, Load32(p + i)), b = AddHalves(b, Load32(p + i + 32));
        c = AddHalves(c, Load32(p + i + 64)), d = AddHalves(d, Load32(p + i + 96));
      }
    }
    for (; i < chunk; i += 32) {
      const __m256i v = Load32(p + i);
      if (dst != nullptr) Store32(dst + i, v);
      a = AddHalves(a, v);
    }
    // Together the four took at most kStepsPerChunk steps, so their sum still fits a lane.
    a = _mm256_add_epi32(_mm256_add_epi32(a, c), _mm256_add_epi32(b, d));
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a);
    for (uint32_t l : lanes) acc += l;
    p += chunk, n -= chunk;
    if (dst != nullptr) dst += chunk;
  }
  // Under 32 bytes: one 16-byte step and one padded step.
  __m128i t = _mm_setzero_si128();
  if (n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (dst != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v), dst += 16;
    t = AddHalves(t, v);
    p += 16, n -= 16;
  }
  if (n != 0 && dst != nullptr) CopyTail(p + n, dst + n, n, total);
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), t);
  return SumTail(p, nullptr, n, acc + lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

// 64-byte vectors with byte masks, for processors that have them: the bytes up to dst's next
// 64-byte boundary and the last ones move under a mask, so no step crosses a cache line in
// stores; the bytes after the head sit at its length's parity in their words and are summed
// apart.
__attribute__((target("avx512f,avx512bw"))) uint64_t SumAVX512(const uint8_t* p, uint8_t* dst,
                                                               size_t n, uint64_t acc) {
  const __m512i low = _mm512_set1_epi32(0xFFFF);
  auto add = [&](__m512i a, __m512i v) __attribute__((target("avx512f"), always_inline)) {
    return _mm512_add_epi32(a,
                            _mm512_add_epi32(_mm512_and_si512(v, low), _mm512_srli_epi32(v, 16)));
  };
  auto reduce = [](__m512i v) __attribute__((target("avx512f"), always_inline)) {
    alignas(64) uint32_t lanes[16];
    _mm512_store_si512(lanes, v);
    uint64_t sum = 0;
    for (uint32_t l : lanes) sum += l;
    return sum;
  };
  size_t head = dst != nullptr ? (64 - (uintptr_t(dst) & 63)) & 63 : 0;
  head = std::min(head, n);
  if (head != 0) {
    const __mmask64 m = (uint64_t{1} << head) - 1;
    const __m512i v = _mm512_maskz_loadu_epi8(m, p);
    _mm512_mask_storeu_epi8(dst, m, v);
    acc += reduce(add(_mm512_setzero_si512(), v));
    p += head, dst += head, n -= head;
  }
  uint64_t body = 0;
  while (n != 0) {
    const size_t chunk = std::min(n, 64 * kStepsPerChunk);
    __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
    size_t i = 0;
    for (; i + 256 <= chunk; i += 256) {
      const __m512i v = _mm512_loadu_si512(p + i), w = _mm512_loadu_si512(p + i + 64);
      const __m512i x = _mm512_loadu_si512(p + i + 128), y = _mm512_loadu_si512(p + i + 192);
      if (dst != nullptr) {
        _mm512_storeu_si512(dst + i, v), _mm512_storeu_si512(dst + i + 64, w);
        _mm512_storeu_si512(dst + i + 128, x), _mm512_storeu_si512(dst + i + 192, y);
      }
      a = add(a, v), b = add(b, w), c = add(c, x), d = add(d, y);
    }
    for (; i + 64 <= chunk; i += 64) {
      const __m512i v = _mm512_loadu_si512(p + i);
      if (dst != nullptr) _mm512_storeu_si512(dst + i, v);
      a = add(a, v);
    }
    if (i < chunk) {
      const __mmask64 m = (uint64_t{1} << (chunk - i)) - 1;
      const __m512i v = _mm512_maskz_loadu_epi8(m, p + i);
      if (dst != nullptr) _mm512_mask_storeu_epi8(dst + i, m, v);
      b = add(b, v);
    }
    // Together the four took at most kStepsPerChunk steps, so their sum still fits a lane.
    body += reduce(_mm512_add_epi32(_mm512_add_epi32(a, c), _mm512_add_epi32(b, d)));
    p += chunk, n -= chunk;
    if (dst != nullptr) dst += chunk;
  }
  if (head % 2 == 0) return acc + body;
  return acc + __builtin_bswap16(uint16_t(Fold64(body)));
}

uint64_t SumSSE2(const uint8_t* p, uint8_t* dst, size_t n, uint64_t acc) {
  const size_t total = n;
  while (n >= 16) {
    const size_t chunk = std::min(n & ~size_t{15}, 32 * kStepsPerChunk);
    __m128i a = _mm_setzero_si128(), b = a;
    size_t i = 0;
    for (; i + 32 <= chunk; i += 32) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
      if (dst != nullptr) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), w);
      }
      a = AddHalves(a, v);
      b = AddHalves(b, w);
    }
    if (i < chunk) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (dst != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
      a = AddHalves(a, v);
    }
    alignas(16) uint32_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), b);
    for (uint32_t l : lanes) acc += l;
    p += chunk, n -= chunk;
    if (dst != nullptr) dst += chunk;
  }
  if (n != 0 && dst != nullptr) CopyTail(p + n, dst + n, n, total);
  return SumTail(p, nullptr, n, acc);
}
#else
uint64_t SumSSE2(const uint8_t* p, uint8_t* dst, size_t n, uint64_t acc) {
  return SumTail(p, dst, n, acc);
}
uint64_t SumAVX2(const uint8_t* p, uint8_t* dst, size_t n, uint64_t acc) {
  return SumTail(p, dst, n, acc);
}
uint64_t SumAVX512(const uint8_t* p, uint8_t* dst, size_t n, uint64_t acc) {
  return SumTail(p, dst, n, acc);
}
#endif

using SumFunc = uint64_t (*)(const uint8_t*, uint8_t*, size_t, uint64_t);

SumFunc Choose(ChecksumVariant v) {
  switch (v) {
    case ChecksumVariant::Plain:
      return nullptr;
    case ChecksumVariant::SSE2:
      return SumSSE2;
    case ChecksumVariant::AVX2:
      return SumAVX2;
    case ChecksumVariant::AVX512:
      return SumAVX512;
  }
  return nullptr;
}

const SumFunc best = [] {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return SumAVX512;
  return __builtin_cpu_supports("avx2") ? SumAVX2 : SumSSE2;
#else
  return static_cast<SumFunc>(nullptr);
#endif
}();

// The checksum of n bytes at p (copied to dst on the way when dst is set) with a big-endian
// initial sum, through sum, or the plain loop when sum is null.
uint16_t SumWith(SumFunc sum, const uint8_t* p, uint8_t* dst, size_t n, uint16_t initial) {
  if (sum == nullptr) {
    if (dst != nullptr) std::memcpy(dst, p, n);
    return ChecksumPlain(std::span(dst != nullptr ? dst : p, n), initial);
  }
  return __builtin_bswap16(uint16_t(Fold64(sum(p, dst, n, __builtin_bswap16(initial)))));
}

// memmove for a header: 16 to 64 bytes move as at most four vectors, all loaded before stored.
inline void MoveHeader(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__)
  if (n >= 16 && n <= 64) {
    auto load = [](const uint8_t* at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    auto store = [](uint8_t* at, __m128i v) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
    };
    const __m128i a = load(src), b = load(src + n - 16);
    if (n > 32) {
      const __m128i c = load(src + 16), d = load(src + n - 32);
      store(dst + 16, c);
      store(dst + n - 32, d);
    }
    store(dst, a);
    store(dst + n - 16, b);
    return;
  }
#endif
  std::memmove(dst, src, n);
}

// The sum of the big-endian 16-bit words of n <= 64 bytes at p (an odd last byte as a high
// half) but for the words at the even offsets in skip.
uint64_t SumWithout(const uint8_t* p, size_t n, std::initializer_list<size_t> skip) {
  uint8_t h[64];
  std::memcpy(h, p, n);
  for (size_t at : skip) h[at] = h[at + 1] = 0;
  uint64_t acc = 0;
  for (size_t i = 0; i + 1 < n; i += 2) acc += Be16(h + i);
  if (n % 2 != 0) acc += uint32_t(h[n - 1]) << 8;
  return acc;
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
  return SumWith(best, b.data(), nullptr, b.size(), initial);
}

uint16_t ChecksumWith(ChecksumVariant v, std::span<const uint8_t> b, uint16_t initial,
                      std::span<uint8_t> copy) {
  if (!copy.empty() && copy.size() < b.size()) base::Fatal("ChecksumWith: copy too small");
  return SumWith(Choose(v), b.data(), copy.empty() ? nullptr : copy.data(), b.size(), initial);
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
  // The pseudo-header's sum but for the length, which each segment adds.
  uint64_t pseudo = proto;
  for (size_t i = 0; i < 2 * addrLen; i += 2) pseudo += Be16(&in[addrOff + i]);
  // A segment's headers differ from the input's in a few words only: for the usual layouts
  // (fields apart, headers of at most 64 bytes) the sums of the rest are taken once here.
  const bool ipFast = version == 4 && C >= 20 && C <= 64;
  const bool transportFast =
      C >= size_t(version == 4 ? 20 : 40) && H - C <= 64 && D == C + (tcp ? 16 : 6);
  uint64_t ipRest = 0, transportRest = 0;
  // The words the segments change, read here rather than back from a header just stored.
  const uint16_t id0 = Be16(&in[4]), flags0 = tcp ? Be16(&in[C + 12]) : 0;
  if (ipFast) ipRest = SumWithout(&in[0], C, {2, 4, 10});
  if (transportFast) {
    transportRest =
        tcp ? SumWithout(&in[C], H - C, {4, 6, 12, 16}) : SumWithout(&in[C], H - C, {4, 6});
  }

  for (size_t i = n; i-- > 0;) {
    const size_t from = H + i * G, to = std::min(H + (i + 1) * G, in.size());
    const size_t T = H + (to - from);
    const size_t off = S + i * stride;
    uint8_t* q = out.data() + off;
    pkts[i] = {std::ptrdiff_t(off), std::ptrdiff_t(T)};
    // The payload's sum is taken while it is copied, unless it overlaps its source (a split
    // in place); it joins the header's sum below.
    const uint8_t* src = &in[from];
    const size_t len = to - from;
    uint16_t payloadSum;
    if (src + len <= q + H || q + H + len <= src) {
      payloadSum = SumWith(best, src, q + H, len, 0);
    } else {
      std::memmove(q + H, src, len);
      payloadSum = SumWith(best, q + H, nullptr, len, 0);
    }
    MoveHeader(q, in.data(), H);
    const uint16_t L = uint16_t(T - C);
    if (version == 4) {
      const uint16_t id = uint16_t(id0 + i);
      PutBe16(q + 4, id);
      PutBe16(q + 2, uint16_t(T));
      PutBe16(q + 10, 0);
      const uint16_t sum =
          ipFast ? uint16_t(Fold64(ipRest + uint16_t(T) + id)) : ChecksumPlain(std::span(q, C), 0);
      PutBe16(q + 10, uint16_t(~sum));
    } else {
      // The payload length covers any extension headers between the fixed header and the
      // transport; the pseudo-header below keeps the transport length L.
      PutBe16(q + 4, uint16_t(T - 40));
    }
    const uint32_t seq = seq0 + uint32_t(i * G);
    // FIN and PSH stay on the last segment only.
    const uint16_t flags = to != in.size() ? uint16_t(flags0 & ~(0x01 | 0x08)) : flags0;
    if (tcp) {
      PutBe16(q + C + 4, uint16_t(seq >> 16));
      PutBe16(q + C + 6, uint16_t(seq));
      if (to != in.size()) q[C + 13] &= uint8_t(~(0x01 | 0x08));
    } else {
      PutBe16(q + C + 4, L);
    }
    PutBe16(q + D, 0);
    const uint16_t ph = uint16_t(Fold64(pseudo + L));
    // A payload at an odd offset from CsumStart has its bytes in the other halves of the words.
    if ((H - C) % 2 != 0) payloadSum = __builtin_bswap16(payloadSum);
    const uint32_t partial = uint32_t(ph) + payloadSum;
    const uint16_t initial = uint16_t((partial & 0xFFFF) + (partial >> 16));
    const uint16_t sum =
        !transportFast ? ChecksumPlain(std::span(q + C, H - C), initial)
        : tcp ? uint16_t(Fold64(transportRest + initial + (seq >> 16) + (seq & 0xFFFF) + flags))
              : uint16_t(Fold64(transportRest + initial + L));
    PutBe16(q + D, uint16_t(~sum));
  }
  return {int(n), n < needed ? ErrTooManySegments : nullptr};
}

}  // namespace wireguard::tun
