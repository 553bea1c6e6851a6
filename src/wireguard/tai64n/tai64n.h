// TAI64N timestamps as handshake initiations carry them: 8 bytes of 2^62 + 10 + Unix seconds and
// 4 bytes of nanoseconds with the low 24 bits cleared, both big-endian. They order byte by byte.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "base/time.h"

namespace wireguard::tai64n {

inline constexpr size_t TimestampSize = 12;

struct Timestamp {
  std::array<uint8_t, TimestampSize> b{};

  // The time t, its nanoseconds cut to multiples of 2^24 (about 16.8 ms), so timestamps made
  // within one such window are equal.
  static Timestamp Stamp(base::Time t);
  // Whether this timestamp is later than t (as unsigned big-endian numbers).
  bool After(const Timestamp& t) const { return b > t.b; }
  // The time in the local zone, for the handshake-replay log line.
  std::string String() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The current time of the real clock as a timestamp.
Timestamp Now();

}  // namespace wireguard::tai64n
