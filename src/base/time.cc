#include "base/time.h"

#include <climits>
#include <ctime>
#include <optional>

#include "base/encoding.h"

namespace base {

namespace {

constexpr int64_t kNanosPerSec = 1000000000;
constexpr int64_t kSecsPerDay = 86400;
constexpr int64_t kUnixToInternal = 62135596800;  // seconds from year 1 to 1970
constexpr int64_t kDaysYear1To1970 = kUnixToInternal / kSecsPerDay;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Two's-complement wrapping arithmetic, for the conversions whose result is unspecified once it
// leaves the int64 range (they must not be undefined behaviour).
int64_t WrapAdd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
int64_t WrapMul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

Duration SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return a > b ? kMaxDuration : kMinDuration;
  return Duration(r);
}

// Quotes s the way the texts of time errors do: in double quotes, with '"' and '\' escaped by a
// backslash and every byte below 0x20 or above 0x7f written as \xHH.
std::string quote(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q += '"';
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      q += "\\x";
      AppendHexByte(q, c);
      continue;
    }
    if (c == '"' || c == '\\') q += '\\';
    q += char(c);
  }
  q += '"';
  return q;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends v in decimal, zero-padded to at least width digits, with a leading '-' when negative.
void AppendInt(std::string& out, int64_t v, int width) {
  uint64_t u = uint64_t(v);
  if (v < 0) {
    out += '-';
    u = -u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; i++) out += '0';
  while (n > 0) out += buf[--n];
}

// Appends ".ddddddddd" for nsec with trailing zeros removed; nothing when nsec is 0.
void AppendNanoFraction(std::string& out, int32_t nsec) {
  if (nsec == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; i--) {
    digits[i] = char('0' + nsec % 10);
    nsec /= 10;
  }
  int n = 9;
  while (digits[n - 1] == '0') n--;
  out += '.';
  out.append(digits, size_t(n));
}

// ---------------------------------------------------------------------------------------------
// Civil calendar (proleptic Gregorian). Days are counted from 1970-01-01.

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Days from 1970-01-01 to year-month-day; month in [1, 12]. Computed in 400-year eras that
// start on March 1, so leap days fall at the end of each era-year.
int64_t DaysFromCivil(int64_t y, int month, int day) {
  if (month <= 2) y--;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;                                                  // [0, 399]
  int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                          // [0, 146096]
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t days;  // since 1970-01-01
};

Civil CivilFromInternal(int64_t sec) {
  Civil c;
  int64_t days1 = FloorDiv(sec, kSecsPerDay);  // days since year 1
  int64_t sod = sec - days1 * kSecsPerDay;
  c.days = days1 - kDaysYear1To1970;
  c.hour = int(sod / 3600);
  c.minute = int(sod / 60 % 60);
  c.second = int(sod % 60);

  int64_t z = c.days + 719468;  // days since 0000-03-01
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;                                       // [0, 146096]
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March = 0
  c.day = int(doy - (153 * mp + 2) / 5 + 1);
  c.month = int(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

int ClampInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

// "2006-01-02" + sep + "15:04:05".
void AppendDateTime(std::string& out, const Civil& c, char sep) {
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += sep;
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  out += ':';
  AppendInt(out, c.second, 2);
}

// The monotonic clock at process start, so that String's "m=" reading counts from there. One
// nanosecond is taken off so that the reading of any Now() is positive.
int64_t ProcessStartMono() {
  static const int64_t start = MonoNanos() - 1;
  return start;
}
[[maybe_unused]] const int64_t kInitStart = ProcessStartMono();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Duration.

double Duration::Seconds() const {
  return double(ns_ / kNanosPerSec) + double(ns_ % kNanosPerSec) / 1e9;
}
double Duration::Minutes() const {
  int64_t m = ns_ / Minute.ns_;
  return double(m) + double(ns_ % Minute.ns_) / 60e9;
}
double Duration::Hours() const {
  int64_t h = ns_ / Hour.ns_;
  return double(h) + double(ns_ % Hour.ns_) / 3600e9;
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // r is in [0, m) after the sign fix; 2r is compared unsigned, so it cannot overflow.
  uint64_t um = uint64_t(m.ns_);
  if (ns_ < 0) {
    uint64_t r = uint64_t(-(ns_ % m.ns_));
    if (r + r < um) return Duration(ns_ + int64_t(r));
    int64_t out;
    if (__builtin_sub_overflow(ns_, int64_t(um - r), &out)) return kMinDuration;
    return Duration(out);
  }
  uint64_t r = uint64_t(ns_ % m.ns_);
  if (r + r < um) return Duration(ns_ - int64_t(r));
  int64_t out;
  if (__builtin_add_overflow(ns_, int64_t(um - r), &out)) return kMaxDuration;
  return Duration(out);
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
  if (ns_ == 0) return "0s";
  // Built from the right: at most "-2562047h47m16.854775808s".
  char buf[32];
  char* w = buf + sizeof buf;
  auto put = [&](std::string_view s) {
    w -= s.size();
    for (size_t i = 0; i < s.size(); i++) w[i] = s[i];
  };
  auto put_int = [&](uint64_t v) {
    do {
      *--w = char('0' + v % 10);
      v /= 10;
    } while (v != 0);
  };
  // Writes the low `prec` digits of v as a fraction (trailing zeros and a bare point dropped)
  // and returns the integer part.
  auto put_frac = [&](uint64_t v, int prec) {
    bool any = false;
    for (int i = 0; i < prec; i++) {
      int digit = int(v % 10);
      any = any || digit != 0;
      if (any) *--w = char('0' + digit);
      v /= 10;
    }
    if (any) *--w = '.';
    return v;
  };

  uint64_t u = ns_ < 0 ? -uint64_t(ns_) : uint64_t(ns_);
  if (u < uint64_t(Second.ns_)) {
    if (u < uint64_t(Microsecond.ns_)) {
      put("ns");
      put_int(u);
    } else if (u < uint64_t(Millisecond.ns_)) {
      put("µs");
      put_int(put_frac(u, 3));
    } else {
      put("ms");
      put_int(put_frac(u, 6));
    }
  } else {
    put("s");
    u = put_frac(u, 9);  // whole seconds
    put_int(u % 60);
    u /= 60;  // whole minutes
    if (u > 0) {
      put("m");
      put_int(u % 60);
      u /= 60;  // whole hours; days vary in length, so hours are the largest unit
      if (u > 0) {
        put("h");
        put_int(u);
      }
    }
  }
  if (ns_ < 0) *--w = '-';
  return std::string(w, size_t(buf + sizeof buf - w));
}

Result<Duration> ParseDuration(std::string_view orig) {
  constexpr uint64_t kLimit = uint64_t(1) << 63;  // |INT64_MIN|
  auto invalid = [&] { return Unexpected(NewError("time: invalid duration " + quote(orig))); };

  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();

    // Integer part; any overflow of the 2^63 limit is an error.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction f / scale: digits are kept while f stays below 2^63; later ones are skipped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); i++) {
        if (full) continue;
        if (f > (kLimit - 1) / 10) {
          full = true;
          continue;
        }
        uint64_t g = f * 10 + uint64_t(s[i] - '0');
        if (g > kLimit) {
          full = true;
          continue;
        }
        f = g;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();  // "." or ".s"

    // Unit: everything up to the next number.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); i++) {
    }
    if (i == 0) return Unexpected(NewError("time: missing unit in duration " + quote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = uint64_t(Second.Nanoseconds());
    } else if (u == "m") {
      unit = uint64_t(Minute.Nanoseconds());
    } else if (u == "h") {
      unit = uint64_t(Hour.Nanoseconds());
    } else {
      return Unexpected(NewError("time: unknown unit " + quote(u) + " in duration " + quote(orig)));
    }

    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction adds less than one unit (at most 3.6e12 ns). It is scaled in double
      // precision exactly as Go's time.ParseDuration does, then truncated, so that both read
      // every text to the same nanosecond (also where the rounding of 1e-k shows, as in
      // "3.3333333333333333333333h", which both read as 3h20m).
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(int64_t(-total));
  if (total > kLimit - 1) return invalid();
  return Duration(int64_t(total));
}

// ---------------------------------------------------------------------------------------------
// Time.

Time Time::FromParts(int64_t sec, int32_t nsec, bool has_mono, int64_t mono) {
  Time t;
  if (nsec < 0 || nsec >= kNanosPerSec) {
    int64_t n = FloorDiv(nsec, kNanosPerSec);
    sec = WrapAdd(sec, n);
    nsec = int32_t(nsec - n * kNanosPerSec);
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.has_mono_ = has_mono;
  t.mono_ = has_mono ? mono : 0;
  return t;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSec) {
    int64_t n = FloorDiv(nsec, kNanosPerSec);
    sec = WrapAdd(sec, n);
    nsec -= n * kNanosPerSec;
  }
  return FromParts(WrapAdd(sec, kUnixToInternal), int32_t(nsec), false, 0);
}
Time Time::UnixMilli(int64_t ms) { return Unix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1000000); }
Time Time::UnixMicro(int64_t us) {
  return Unix(FloorDiv(us, 1000000), FloorMod(us, 1000000) * 1000);
}
Time Time::UnixNano(int64_t ns) {
  return Unix(FloorDiv(ns, kNanosPerSec), FloorMod(ns, kNanosPerSec));
}

bool Time::IsZero() const { return sec_ == 0 && nsec_ == 0; }
int64_t Time::Unix() const { return WrapAdd(sec_, -kUnixToInternal); }
int64_t Time::UnixMilli() const { return WrapAdd(WrapMul(Unix(), 1000), nsec_ / 1000000); }
int64_t Time::UnixMicro() const { return WrapAdd(WrapMul(Unix(), 1000000), nsec_ / 1000); }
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
  int64_t sec;
  if (__builtin_add_overflow(sec_, dsec, &sec)) sec = dsec > 0 ? INT64_MAX : INT64_MIN;
  Time t = FromParts(sec, int32_t(nsec), has_mono_, mono_);
  if (has_mono_) {
    int64_t m;
    if (__builtin_add_overflow(mono_, d.Nanoseconds(), &m)) {
      t.has_mono_ = false;
      t.mono_ = 0;
    } else {
      t.mono_ = m;
    }
  }
  return t;
}

Duration Time::Sub(Time u) const {
  if (has_mono_ && u.has_mono_) return SaturatingSub(mono_, u.mono_);
  int64_t ds, r;
  int64_t dn = int64_t(nsec_) - u.nsec_;
  if (__builtin_sub_overflow(sec_, u.sec_, &ds) || __builtin_mul_overflow(ds, kNanosPerSec, &r) ||
      __builtin_add_overflow(r, dn, &r)) {
    return Compare(u) > 0 ? kMaxDuration : kMinDuration;
  }
  return Duration(r);
}

Time Time::AddDate(int years, int months, int days) const {
  Civil c = CivilFromInternal(sec_);
  int64_t m0 = int64_t(c.month) - 1 + months;
  int64_t year = c.year + years + FloorDiv(m0, 12);
  int month = int(FloorMod(m0, 12)) + 1;
  int64_t d = DaysFromCivil(year, month, 1) + (c.day - 1) + days + kDaysYear1To1970;
  int64_t sod = c.hour * 3600 + c.minute * 60 + c.second;
  int64_t sec;
  if (__builtin_mul_overflow(d, kSecsPerDay, &sec) || __builtin_add_overflow(sec, sod, &sec)) {
    sec = d > 0 ? INT64_MAX : INT64_MIN;
  }
  return FromParts(sec, nsec_, false, 0);
}

Time Time::StripMono() const { return FromParts(sec_, nsec_, false, 0); }

bool Time::Before(Time u) const {
  if (has_mono_ && u.has_mono_) return mono_ < u.mono_;
  return Compare(u) < 0;
}
bool Time::After(Time u) const {
  if (has_mono_ && u.has_mono_) return mono_ > u.mono_;
  return Compare(u) > 0;
}
bool Time::Equal(Time u) const {
  if (has_mono_ && u.has_mono_) return mono_ == u.mono_;
  return Compare(u) == 0;
}
int Time::Compare(Time u) const {
  if (sec_ != u.sec_) return sec_ < u.sec_ ? -1 : 1;
  if (nsec_ != u.nsec_) return nsec_ < u.nsec_ ? -1 : 1;
  return 0;
}

int Time::Year() const { return ClampInt(CivilFromInternal(sec_).year); }
int Time::Month() const { return CivilFromInternal(sec_).month; }
int Time::Day() const { return CivilFromInternal(sec_).day; }
int Time::Hour() const { return int(FloorMod(sec_, kSecsPerDay) / 3600); }
int Time::Minute() const { return int(FloorMod(sec_, 3600) / 60); }
int Time::Second() const { return int(FloorMod(sec_, 60)); }
int Time::Weekday() const {
  // 1970-01-01 was a Thursday.
  return int(FloorMod(FloorDiv(sec_, kSecsPerDay) - kDaysYear1To1970 + 4, 7));
}
int Time::YearDay() const {
  Civil c = CivilFromInternal(sec_);
  return int(c.days - DaysFromCivil(c.year, 1, 1)) + 1;
}

std::string Time::String() const {
  std::string out;
  AppendDateTime(out, CivilFromInternal(sec_), ' ');
  AppendNanoFraction(out, nsec_);
  out += " +0000 UTC";
  if (has_mono_) {
    int64_t m = WrapAdd(mono_, -ProcessStartMono());
    uint64_t um = m < 0 ? -uint64_t(m) : uint64_t(m);
    out += m < 0 ? " m=-" : " m=+";
    AppendInt(out, int64_t(um / uint64_t(kNanosPerSec)), 1);
    out += '.';
    AppendInt(out, int64_t(um % uint64_t(kNanosPerSec)), 9);
  }
  return out;
}

std::string Time::FormatRFC3339() const {
  std::string out;
  AppendDateTime(out, CivilFromInternal(sec_), 'T');
  out += 'Z';
  return out;
}

std::string Time::FormatRFC3339Nano() const {
  std::string out;
  AppendDateTime(out, CivilFromInternal(sec_), 'T');
  AppendNanoFraction(out, nsec_);
  out += 'Z';
  return out;
}

std::string Time::MarshalText() const { return FormatRFC3339Nano(); }

Error Time::AppendText(std::string& dst) const {
  int64_t y = CivilFromInternal(sec_).year;
  if (y < 0 || y > 9999) return NewError("Time.MarshalText: year outside of range [0,9999]");
  dst += FormatRFC3339Nano();
  return nullptr;
}

Error Time::UnmarshalText(std::string_view s) {
  auto r = ParseRFC3339(s);
  if (!r) return r.error();
  *this = *r;
  return nullptr;
}

namespace {

// The form servers send, "2006-01-02T15:04:05[.999999999]Z" with an upper-case T and Z and every
// field in range, read in one pass; nullopt sends anything else, errors included, to the general
// reader, which gives the same instant for this form.
std::optional<Time> ParseUsualRFC3339(std::string_view v) {
  if (v.size() < 20 || v.size() > 30 || v.back() != 'Z') return std::nullopt;
  const char* s = v.data();
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!IsDigit(s[i])) return std::nullopt;
  }
  auto two = [&](int i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  const int year = two(0) * 100 + two(2), month = two(5), day = two(8);
  const int hour = two(11), minute = two(14), second = two(17);
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  int32_t nsec = 0;
  const size_t end = v.size() - 1;  // the Z
  if (end > 19) {
    // A point and one to nine digits.
    if (s[19] != '.' || end == 20) return std::nullopt;
    int32_t scale = 100000000;
    for (size_t i = 20; i < end; i++) {
      if (!IsDigit(s[i])) return std::nullopt;
      nsec += int32_t(s[i] - '0') * scale;
      scale /= 10;
    }
  }
  const int64_t days = DaysFromCivil(year, month, day) + kDaysYear1To1970;
  return Time::FromParts(days * kSecsPerDay + hour * 3600 + minute * 60 + second, nsec, false, 0);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view in) {
  if (std::optional<Time> t = ParseUsualRFC3339(in)) return *t;
  // The errors follow the chunks of the layout 2006-01-02T15:04:05Z07:00: a chunk that does not
  // match names the rest of the input from that chunk on; a field out of range names the field.
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Unexpected(NewError("parsing time " + quote(in) + " as " + quote(kLayout) +
                               ": cannot parse " + quote(rest) + " as " + quote(elem)));
  };
  auto range = [&](std::string_view field) {
    return Unexpected(
        NewError("parsing time " + quote(in) + ": " + std::string(field) + " out of range"));
  };
  auto two = [](std::string_view v) { return (v[0] - '0') * 10 + (v[1] - '0'); };
  auto has_two = [](std::string_view v) { return v.size() >= 2 && IsDigit(v[0]) && IsDigit(v[1]); };

  std::string_view v = in;
  if (v.size() < 4 || !IsDigit(v[0])) return cannot(v, "2006");
  std::string_view ys = v.substr(0, 4);
  v.remove_prefix(4);
  int year = 0;
  for (char c : ys) {
    if (!IsDigit(c)) return cannot(v, "2006");
    year = year * 10 + (c - '0');
  }

  // Reads a separator, or a two-digit field checked against [lo, hi].
  auto sep = [&](char want, char alt, std::string_view elem) -> Error {
    if (v.empty() || (v[0] != want && v[0] != alt)) return cannot(v, elem).error();
    v.remove_prefix(1);
    return nullptr;
  };
  auto field = [&](int* out, int lo, int hi, std::string_view elem,
                   std::string_view name) -> Error {
    if (!has_two(v)) return cannot(v, elem).error();
    *out = two(v);
    v.remove_prefix(2);
    if (*out < lo || *out > hi) return range(name).error();
    return nullptr;
  };

  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (Error e = sep('-', '-', "-")) return Unexpected(e);
  if (Error e = field(&month, 1, 12, "01", "month")) return Unexpected(e);
  if (Error e = sep('-', '-', "-")) return Unexpected(e);
  // The day is checked against its month once everything else has been read.
  if (Error e = field(&day, 0, 99, "02", "day")) return Unexpected(e);
  if (Error e = sep('T', 't', "T")) return Unexpected(e);
  if (Error e = field(&hour, 0, 23, "15", "hour")) return Unexpected(e);
  if (Error e = sep(':', ':', ":")) return Unexpected(e);
  if (Error e = field(&minute, 0, 59, "04", "minute")) return Unexpected(e);
  if (Error e = sep(':', ':', ":")) return Unexpected(e);
  if (Error e = field(&second, 0, 59, "05", "second")) return Unexpected(e);

  // Fraction: a point and one to nine digits. A tenth digit is left for the offset to reject.
  int32_t nsec = 0;
  if (v.size() >= 2 && v[0] == '.' && IsDigit(v[1])) {
    size_t n = 1;
    int32_t scale = 100000000;
    for (; n < v.size() && n <= 9 && IsDigit(v[n]); n++) {
      nsec += int32_t(v[n] - '0') * scale;
      scale /= 10;
    }
    v.remove_prefix(n);
  }

  int64_t offset = 0;  // seconds east of UTC
  if (!v.empty() && (v[0] == 'Z' || v[0] == 'z')) {
    v.remove_prefix(1);
  } else {
    if (v.size() < 6 || v[3] != ':') return cannot(v, "Z07:00");
    std::string_view z = v.substr(0, 6);
    v.remove_prefix(6);
    if ((z[0] != '+' && z[0] != '-') || !has_two(z.substr(1)) || !has_two(z.substr(4))) {
      return cannot(v, "Z07:00");
    }
    int oh = two(z.substr(1)), om = two(z.substr(4));
    if (oh > 23) return range("time zone offset hour");
    if (om > 59) return range("time zone offset minute");
    offset = (oh * 3600 + om * 60) * (z[0] == '-' ? -1 : 1);
  }
  if (!v.empty()) {
    return Unexpected(NewError("parsing time " + quote(in) + ": extra text: " + quote(v)));
  }
  if (day < 1 || day > DaysIn(month, year)) return range("day");

  int64_t days = DaysFromCivil(year, month, day) + kDaysYear1To1970;
  int64_t sec = days * kSecsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Time::FromParts(sec, nsec, false, 0);
}

// ---------------------------------------------------------------------------------------------
// Clocks.

int64_t MonoNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kNanosPerSec + ts.tv_nsec;
}

Time Now() {
  ProcessStartMono();  // fixes the origin of "m=" before the first reading is taken
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = Time::Unix(ts.tv_sec, ts.tv_nsec);
  return Time::FromParts(t.sec(), t.nsec(), true, MonoNanos());
}

Duration Since(Time t) { return Now().Sub(t); }
Duration Until(Time t) { return t.Sub(Now()); }

}  // namespace base
