/*
 * Converts between a time and its 12-byte stamp; Stamp and String must share kBase and byte order
 * to agree on the second.
 */
#include "wireguard/tai64n/tai64n.h"

#include "base/clock.h"

namespace wireguard::tai64n {
namespace {

constexpr uint64_t kBase = (uint64_t{1} << 62) + 10;
constexpr uint32_t kWhitener = 0xFFFFFF;  // the low nanosecond bits that are dropped

}  // namespace

Timestamp Timestamp::Stamp(base::Time t) {
  Timestamp ts;
  // Unsigned addition lets seconds before 1970 wrap: -1 becomes 2^62 + 9, and the cast in String
  // gives -1 back.
  uint64_t secs = kBase + static_cast<uint64_t>(t.Unix());
  uint32_t nanos = static_cast<uint32_t>(t.Nanosecond()) & ~kWhitener;
  for (int i = 0; i < 8; i++) ts.b[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) ts.b[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return ts;
}

std::string Timestamp::String() const {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  for (int i = 0; i < 8; i++) secs = (secs << 8) | b[i];
  for (int i = 0; i < 4; i++) nanos = (nanos << 8) | b[8 + i];
  return base::Time::Unix(static_cast<int64_t>(secs - kBase), nanos).String();
}

Timestamp Now() { return Timestamp::Stamp(base::RealClock().Now()); }

}  // namespace wireguard::tai64n
