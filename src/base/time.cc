#include "base/time.h"

#include <ctime>
#include <limits>

#include "base/format.h"

namespace base {

namespace {
constexpr int64_t kUnixToInternal = 62135596800;  // seconds from year 1 to 1970
constexpr int64_t kNanosPerSec = 1000000000;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

Duration SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return a > b ? kMaxDuration : kMinDuration;
  }
  return Duration(r);
}
}  // namespace

double Duration::Seconds() const {
  return double(ns_ / kNanosPerSec) + double(ns_ % kNanosPerSec) / 1e9;
}
double Duration::Minutes() const { return Seconds() / 60; }
double Duration::Hours() const { return Seconds() / 3600; }

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  int64_t r = ns_ % m.ns_;
  if (ns_ < 0) {
    r = -r;
    if (r + r < m.ns_) return Duration(ns_ + r);
    int64_t d1;
    if (!__builtin_sub_overflow(ns_ - m.ns_, -r, &d1) && ns_ - m.ns_ + r < ns_) return Duration(ns_ - m.ns_ + r);
    return kMinDuration;
  }
  if (r + r < m.ns_) return Duration(ns_ - r);
  int64_t d1;
  if (!__builtin_add_overflow(ns_, m.ns_ - r, &d1)) return Duration(d1);
  return kMaxDuration;
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  if (ns_ == INT64_MIN) return kMaxDuration;
  return Duration(-ns_);
}

std::string Duration::String() const {
  // Placeholder until the full duration text lands.
  return Sprintf("%dns", ns_);
}

Result<Duration> ParseDuration(std::string_view s) {
  return Unexpected(Errorf("time: invalid duration %q", s));
}

Time Time::FromParts(int64_t sec, int32_t nsec, bool has_mono, int64_t mono) {
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.has_mono_ = has_mono;
  t.mono_ = mono;
  return t;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSec) {
    int64_t n = FloorDiv(nsec, kNanosPerSec);
    sec += n;
    nsec -= n * kNanosPerSec;
  }
  return FromParts(sec + kUnixToInternal, int32_t(nsec), false, 0);
}
Time Time::UnixMilli(int64_t ms) { return Unix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000); }
Time Time::UnixMicro(int64_t us) {
  return Unix(FloorDiv(us, 1000000), (us - FloorDiv(us, 1000000) * 1000000) * 1000);
}
Time Time::UnixNano(int64_t ns) {
  return Unix(FloorDiv(ns, kNanosPerSec), ns - FloorDiv(ns, kNanosPerSec) * kNanosPerSec);
}

bool Time::IsZero() const { return sec_ == 0 && nsec_ == 0; }
int64_t Time::Unix() const { return sec_ - kUnixToInternal; }
int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }
int64_t Time::UnixMicro() const { return Unix() * 1000000 + nsec_ / 1000; }
int64_t Time::UnixNano() const {
  int64_t r;
  if (__builtin_mul_overflow(Unix(), kNanosPerSec, &r) || __builtin_add_overflow(r, nsec_, &r)) {
    return Unix() < 0 ? INT64_MIN : INT64_MAX;
  }
  return r;
}
int32_t Time::Nanosecond() const { return nsec_; }

Time Time::Add(Duration d) const {
  int64_t dsec = d.Nanoseconds() / kNanosPerSec;
  int64_t nsec = nsec_ + d.Nanoseconds() % kNanosPerSec;
  if (nsec >= kNanosPerSec) {
    dsec++;
    nsec -= kNanosPerSec;
  } else if (nsec < 0) {
    dsec--;
    nsec += kNanosPerSec;
  }
  Time t = FromParts(sec_ + dsec, int32_t(nsec), has_mono_, mono_);
  if (has_mono_) {
    int64_t m;
    if (__builtin_add_overflow(mono_, d.Nanoseconds(), &m)) {
      t.has_mono_ = false;
    } else {
      t.mono_ = m;
    }
  }
  return t;
}

Duration Time::Sub(Time u) const {
  if (has_mono_ && u.has_mono_) return SaturatingSub(mono_, u.mono_);
  int64_t ds = sec_ - u.sec_;
  int64_t dn = int64_t(nsec_) - u.nsec_;
  int64_t r;
  if (__builtin_mul_overflow(ds, kNanosPerSec, &r) || __builtin_add_overflow(r, dn, &r)) {
    return ds > 0 ? kMaxDuration : kMinDuration;
  }
  return Duration(r);
}

Time Time::StripMono() const { return FromParts(sec_, nsec_, false, 0); }

bool Time::Before(Time u) const {
  if (has_mono_ && u.has_mono_) return mono_ < u.mono_;
  return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_);
}
bool Time::After(Time u) const {
  if (has_mono_ && u.has_mono_) return mono_ > u.mono_;
  return sec_ > u.sec_ || (sec_ == u.sec_ && nsec_ > u.nsec_);
}
bool Time::Equal(Time u) const {
  if (has_mono_ && u.has_mono_) return mono_ == u.mono_;
  return sec_ == u.sec_ && nsec_ == u.nsec_;
}
int Time::Compare(Time u) const {
  if (Before(u)) return -1;
  if (After(u)) return 1;
  return 0;
}

std::string Time::String() const { return FormatRFC3339Nano(); }
std::string Time::FormatRFC3339() const { return Sprintf("%d", Unix()); }
std::string Time::FormatRFC3339Nano() const { return Sprintf("%d.%d", Unix(), nsec_); }
std::string Time::MarshalText() const { return FormatRFC3339Nano(); }
Error Time::UnmarshalText(std::string_view s) {
  auto r = ParseRFC3339(s);
  if (!r) return r.error();
  *this = *r;
  return nullptr;
}

Result<Time> ParseRFC3339(std::string_view s) {
  return Unexpected(Errorf("parsing time %q: not implemented", s));
}

int64_t MonoNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kNanosPerSec + ts.tv_nsec;
}

Time Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = Time::Unix(ts.tv_sec, ts.tv_nsec);
  return Time::FromParts(t.sec(), t.nsec(), true, MonoNanos());
}

Duration Since(Time t) { return Now().Sub(t); }
Duration Until(Time t) { return t.Sub(Now()); }

}  // namespace base
