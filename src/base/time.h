// Durations and instants.
//
// Duration is a signed count of nanoseconds. Its text form is the duration text: "0s", one unit
// under a second (1.5ms, 250µs, 10ns), else hours, minutes and seconds (1h2m3.5s, 2m0s).
//
// Time is a wall-clock instant (seconds since 0001-01-01 UTC in the proleptic Gregorian calendar,
// plus nanoseconds) with an optional monotonic reading. Times taken from Now carry the reading,
// so Sub, Equal, Before and After between two of them are immune to wall-clock steps; times
// parsed or built from Unix values do not carry one. All civil fields and text forms are in UTC.
#pragma once

#include <compare>
#include <cstdint>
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
  // The duration as a floating-point count of seconds, minutes or hours.
  double Seconds() const;
  double Minutes() const;
  double Hours() const;

  // The duration text (see above).
  std::string String() const;

  // Rounds to the nearest multiple of m (halfway away from zero), saturating at the duration
  // limits; m <= 0 returns d unchanged.
  Duration Round(Duration m) const;
  // Rounds toward zero to a multiple of m; m <= 0 returns d unchanged.
  Duration Truncate(Duration m) const;
  // The absolute value, saturating at the largest duration.
  Duration Abs() const;

  constexpr auto operator<=>(const Duration&) const = default;
  // +, - and * wrap around in two's complement on overflow, as Go's do, rather than being
  // undefined behaviour.
  constexpr Duration operator+(Duration o) const { return Duration(Wrap(U(ns_) + U(o.ns_))); }
  constexpr Duration operator-(Duration o) const { return Duration(Wrap(U(ns_) - U(o.ns_))); }
  constexpr Duration operator-() const { return Duration(Wrap(-U(ns_))); }
  constexpr Duration operator*(int64_t k) const { return Duration(Wrap(U(ns_) * U(k))); }
  // Division and remainder by zero are programming errors.
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration operator%(Duration o) const { return Duration(ns_ % o.ns_); }
  constexpr Duration& operator+=(Duration o) { return *this = *this + o; }
  constexpr Duration& operator-=(Duration o) { return *this = *this - o; }
  friend constexpr Duration operator*(int64_t k, Duration d) { return d * k; }

 private:
  static constexpr uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }
  static constexpr int64_t Wrap(uint64_t v) { return static_cast<int64_t>(v); }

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
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h). A lone "0" is accepted. Fractions
// are truncated to the nanosecond; a total outside the int64 range is an error.
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "5"`,
// `time: unknown unit "d" in duration "5d"` (non-ASCII and control bytes quoted as \xHH).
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
  int64_t Unix() const;        // seconds since the epoch
  int64_t UnixMilli() const;   // milliseconds since the epoch
  int64_t UnixMicro() const;   // microseconds since the epoch
  int64_t UnixNano() const;    // nanoseconds since the epoch (saturating outside ~1678-2262)
  int32_t Nanosecond() const;  // within the second, [0, 1e9)

  // t + d; the wall clock saturates at the representable range, the monotonic reading is
  // dropped if it would overflow.
  Time Add(Duration d) const;
  // t - u; uses the monotonic readings when both have one. Saturates at the duration limits.
  Duration Sub(Time u) const;
  // Adds years, months and days to the civil date, normalising overflow the way Go does
  // (October 31 plus one month is December 1). The result has no monotonic reading.
  Time AddDate(int years, int months, int days) const;
  // Drops the monotonic reading.
  Time StripMono() const;
  bool HasMono() const { return has_mono_; }

  // Instant comparisons; they use the monotonic readings when both times have one, else the
  // wall clock.
  bool Before(Time u) const;
  bool After(Time u) const;
  bool Equal(Time u) const;
  // -1, 0 or +1: a total order by the wall clock (monotonic readings ignored).
  int Compare(Time u) const;

  // Civil fields in UTC (proleptic Gregorian; year 0 is 1 BC). Year saturates at the int range
  // for times billions of years away.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

  // "2006-01-02 15:04:05.999999999 +0000 UTC", with " m=+1.000000001" (seconds since process
  // start) when a monotonic reading is present.
  std::string String() const;
  // RFC 3339 without fraction ("2006-01-02T15:04:05Z"). Years outside [0, 9999] print with a
  // sign or more digits ("-0001", "10000"), which ParseRFC3339 does not read back.
  std::string FormatRFC3339() const;
  // RFC 3339 with up to nine fractional digits, trailing zeros dropped.
  std::string FormatRFC3339Nano() const;

  // Text and JSON form: FormatRFC3339Nano. MarshalText never fails; for a year outside
  // [0, 9999] its text is not valid RFC 3339, and writers that must refuse such times use
  // AppendText.
  std::string MarshalText() const;
  // Appends the MarshalText form to dst, or leaves dst unchanged and returns
  // "Time.MarshalText: year outside of range [0,9999]".
  Error AppendText(std::string& dst) const;
  // Reads ParseRFC3339's form; on error *this is unchanged.
  Error UnmarshalText(std::string_view s);

  // Internal representation: seconds since year 1 (proleptic Gregorian, UTC) and nanoseconds.
  int64_t sec() const { return sec_; }
  int32_t nsec() const { return nsec_; }
  int64_t mono() const { return mono_; }
  static Time FromParts(int64_t sec_since_year1, int32_t nsec, bool has_mono, int64_t mono);

  // == is Equal; <=> is Compare (wall clock), the order for sorting and ordered containers.
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend auto operator<=>(const Time& a, const Time& b) { return a.Compare(b) <=> 0; }

 private:
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 1e9)
  bool has_mono_ = false;
  int64_t mono_ = 0;  // CLOCK_MONOTONIC nanoseconds when has_mono_
};

// The current time, with a monotonic reading.
Time Now();
// Now().Sub(t).
Duration Since(Time t);
// t.Sub(Now()).
Duration Until(Time t);
// The process's monotonic clock in nanoseconds (CLOCK_MONOTONIC).
int64_t MonoNanos();

// Parses RFC 3339: "2006-01-02T15:04:05" ("T" or "t"), an optional fraction of one to nine
// digits, then "Z", "z" or an offset ±hh:mm (hh <= 23, mm <= 59) that is folded into UTC.
// Every field is range-checked, the day against its month. Errors are Go's time.Parse texts:
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
//   parsing time "2023-02-29T00:00:00Z": day out of range
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace base
