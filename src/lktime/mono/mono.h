// Monotonic timestamps in one 64-bit word, for hot paths (per-peer timing, flow tables).
//
// A Time counts nanoseconds on the process's monotonic clock, offset so that every real reading
// is at least 2^55 ns (about 417 days); 0 means "no time". Values compare and subtract as plain
// integers, and shared ones are read and written with LoadAtomic and StoreAtomic.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/time.h"

namespace lktime::mono {

class Time {
 public:
  // The zero Time: no time.
  constexpr Time() = default;
  // A Time from its raw count.
  constexpr explicit Time(int64_t ns) : ns_(ns) {}

  // The raw count of nanoseconds.
  constexpr int64_t Nanos() const { return ns_; }
  constexpr bool IsZero() const { return ns_ == 0; }

  // t + d and t - u, wrapping like the integers they are.
  constexpr Time Add(base::Duration d) const {
    return Time(int64_t(uint64_t(ns_) + uint64_t(d.Nanoseconds())));
  }
  constexpr base::Duration Sub(Time u) const {
    return base::Duration(int64_t(uint64_t(ns_) - uint64_t(u.ns_)));
  }
  constexpr bool Before(Time u) const { return ns_ < u.ns_; }
  constexpr bool After(Time u) const { return ns_ > u.ns_; }

  // An atomic read of this stored Time.
  Time LoadAtomic() const { return Time(__atomic_load_n(&ns_, __ATOMIC_SEQ_CST)); }
  // An atomic write of v into this stored Time.
  void StoreAtomic(Time v) { __atomic_store_n(&ns_, v.ns_, __ATOMIC_SEQ_CST); }

  // The wall time this reading stands for, without a monotonic reading; the zero time for 0.
  base::Time WallTime() const;
  // "mono.Time(ns=<count>, estimated wall=<WallTime>)".
  std::string String() const;

  // Text and JSON form: WallTime as RFC 3339 with up to nine fractional digits.
  std::string MarshalText() const;
  // Reads that form: the zero time gives 0, any other the reading of that wall time. On error
  // *this is unchanged.
  base::Error UnmarshalText(std::string_view text);

  constexpr auto operator<=>(const Time&) const = default;

 private:
  int64_t ns_ = 0;
};

// The current reading: monotonic time elapsed since program start, plus 2^55 ns.
Time Now();
// A reading at the clock's tick (a few milliseconds), up to one tick behind Now() and a
// fraction of its cost, for checks made on every packet.
Time NowCoarse();
// Now() - t.
base::Duration Since(Time t);

}  // namespace lktime::mono
