// Durations and instants.
//
// Duration is a signed count of nanoseconds. Its text form is the duration text: "0s", one unit
// under a second (1.5ms, 250µs, 10ns), else hours, minutes and seconds (1h2m3.5s, 2m0s).
//
// Time is a wall-clock instant (nanoseconds since the Unix epoch, UTC) with an optional
// monotonic reading. Times taken from Now carry the reading, so Sub and comparisons between
// them are immune to wall-clock steps; times parsed or built from Unix values do not.
#pragma once

#include <cstdint>
#include <compare>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace base {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;

  // The duration text (see above).
  std::string String() const;

  // Rounds to the nearest multiple of m (halfway away from zero); m <= 0 returns d unchanged.
  Duration Round(Duration m) const;
  // Rounds toward zero to a multiple of m; m <= 0 returns d unchanged.
  Duration Truncate(Duration m) const;
  // The absolute value, saturating at the largest duration.
  Duration Abs() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration operator%(Duration o) const { return Duration(ns_ % o.ns_); }
  constexpr Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }
  constexpr Duration& operator-=(Duration o) {
    ns_ -= o.ns_;
    return *this;
  }
  friend constexpr Duration operator*(int64_t k, Duration d) { return Duration(k * d.ns_); }

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000 * 1000};
inline constexpr Duration Second{1000 * 1000 * 1000};
inline constexpr Duration Minute{60LL * 1000 * 1000 * 1000};
inline constexpr Duration Hour{3600LL * 1000 * 1000 * 1000};
inline constexpr Duration kMaxDuration{INT64_MAX};
inline constexpr Duration kMinDuration{INT64_MIN};

// Reads the duration text: an optional sign, then one or more decimal numbers each with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h). A lone "0" is accepted.
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "5"`,
// `time: unknown unit "d" in duration "5d"`.
Result<Duration> ParseDuration(std::string_view s);

class Time {
 public:
  // The zero Time: year 1, January 1, 00:00:00 UTC.
  constexpr Time() = default;

  // A time from seconds and nanoseconds since the Unix epoch (nsec may be outside [0, 1e9)).
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixMilli(int64_t ms);
  static Time UnixMicro(int64_t us);
  static Time UnixNano(int64_t ns);

  bool IsZero() const;
  int64_t Unix() const;       // seconds since the epoch
  int64_t UnixMilli() const;  // milliseconds since the epoch
  int64_t UnixMicro() const;  // microseconds since the epoch
  int64_t UnixNano() const;   // nanoseconds since the epoch (saturating outside ~1678-2262)
  int32_t Nanosecond() const;  // within the second, [0, 1e9)

  Time Add(Duration d) const;
  // t - u; uses the monotonic readings when both have one. Saturates at the duration limits.
  Duration Sub(Time u) const;
  Time AddDate(int years, int months, int days) const;
  // Drops the monotonic reading.
  Time StripMono() const;
  bool HasMono() const { return has_mono_; }

  bool Before(Time u) const;
  bool After(Time u) const;
  bool Equal(Time u) const;
  // Total order by the wall clock (monotonic readings ignored).
  int Compare(Time u) const;

  // Civil fields in UTC.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

  // "2006-01-02 15:04:05.999999999 +0000 UTC", with " m=+1.000000001" when a monotonic reading
  // is present.
  std::string String() const;
  // RFC 3339 without fraction ("2006-01-02T15:04:05Z").
  std::string FormatRFC3339() const;
  // RFC 3339 with up to nine fractional digits, trailing zeros dropped.
  std::string FormatRFC3339Nano() const;

  // Text and JSON form: RFC 3339 with nanoseconds.
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view s);

  // Internal representation: seconds since year 1 (proleptic Gregorian, UTC) and nanoseconds.
  int64_t sec() const { return sec_; }
  int32_t nsec() const { return nsec_; }
  int64_t mono() const { return mono_; }
  static Time FromParts(int64_t sec_since_year1, int32_t nsec, bool has_mono, int64_t mono);

  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend auto operator<=>(const Time& a, const Time& b) { return a.Compare(b) <=> 0; }

 private:
  int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // [0, 1e9)
  bool has_mono_ = false;
  int64_t mono_ = 0;    // CLOCK_MONOTONIC nanoseconds when has_mono_
};

// The current time, with a monotonic reading.
Time Now();
// Now().Sub(t).
Duration Since(Time t);
// t.Sub(Now()).
Duration Until(Time t);
// The process's monotonic clock in nanoseconds (CLOCK_MONOTONIC).
int64_t MonoNanos();

// Parses RFC 3339 ("2006-01-02T15:04:05Z", with an optional fraction of up to nine digits and a
// "Z" or ±hh:mm offset). The result is in UTC. Errors quote the input.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace base
