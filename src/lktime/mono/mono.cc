#include "lktime/mono/mono.h"

#include <time.h>

#include "base/format.h"

namespace lktime::mono {
namespace {

// The reading at program start. Keeping every reading far from 0 lets 0 mean "no time", and
// lets a fresh rate limiter (last update 0) start with a full bucket.
constexpr int64_t kBaseMono = int64_t{1} << 55;

struct Origin {
  base::Time wall;  // baseWall, with its monotonic reading
  int64_t mono;     // CLOCK_MONOTONIC at baseWall
};

const Origin& Base() {
  static const Origin o = [] {
    base::Time now = base::Now();
    return Origin{now, now.mono()};
  }();
  return o;
}

// Take the origin while the program starts rather than at the first reading.
[[maybe_unused]] const Origin& kStart = Base();

}  // namespace

Time Now() { return Time(base::MonoNanos() - Base().mono + kBaseMono); }

Time NowCoarse() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Time(int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec - Base().mono + kBaseMono);
}

base::Duration Since(Time t) { return Now().Sub(t); }

base::Time Time::WallTime() const {
  if (ns_ == 0) return base::Time();
  return Base().wall.Add(Sub(Time(kBaseMono))).StripMono();
}

std::string Time::String() const {
  return base::Sprintf("mono.Time(ns=%d, estimated wall=%v)", ns_, WallTime());
}

std::string Time::MarshalText() const { return WallTime().MarshalText(); }

base::Error Time::UnmarshalText(std::string_view text) {
  base::Time t;
  if (base::Error err = t.UnmarshalText(text)) return err;
  if (t.IsZero()) {
    ns_ = 0;
    return nullptr;
  }
  // t carries no monotonic reading, so this is a wall-clock difference.
  ns_ = Time(kBaseMono).Add(t.Sub(Base().wall)).ns_;
  return nullptr;
}

}  // namespace lktime::mono
