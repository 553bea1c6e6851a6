// The wait of a rate-limited answer, from its "Retry-After": seconds or an HTTP date.
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

#include "client/local/local.h"

namespace client::local {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step consumes what it matched or fails.
struct Scan {
  std::string_view s;

  bool Lit(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // A name matched without regard to ASCII letter case; the index in names.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, bool abbreviated, int* index) {
    for (size_t i = 0; i < N; i++) {
      std::string_view n = abbreviated ? names[i].substr(0, 3) : names[i];
      if (s.size() < n.size()) continue;
      bool eq = true;
      for (size_t j = 0; j < n.size() && eq; j++) {
        eq = std::tolower(static_cast<unsigned char>(s[j])) ==
             std::tolower(static_cast<unsigned char>(n[j]));
      }
      if (eq) {
        s.remove_prefix(n.size());
        *index = int(i);
        return true;
      }
    }
    return false;
  }
  // Exactly `digits` decimal digits; with `loose`, one digit is enough.
  bool Num(int digits, bool loose, int* v) {
    size_t n = 0;
    while (n < s.size() && n < size_t(digits) && std::isdigit(static_cast<unsigned char>(s[n]))) {
      n++;
    }
    if (n != size_t(digits) && !(loose && n >= 1)) return false;
    std::from_chars(s.data(), s.data() + n, *v);
    s.remove_prefix(n);
    return true;
  }
  // A zone abbreviation of upper-case letters, read as UTC.
  bool Zone() {
    size_t n = 0;
    while (n < s.size() && std::isupper(static_cast<unsigned char>(s[n]))) n++;
    if (n < 3) return false;
    s.remove_prefix(n);
    return true;
  }
};

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<base::Time> Civil(int year, int month, int day, int h, int m, int sec) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int maxDay = kDaysIn[month] + (month == 1 && LeapYear(year) ? 1 : 0);
  if (day < 1 || day > maxDay || h > 23 || m > 59 || sec > 59) return std::nullopt;
  // Days since 1970-01-01 of the civil date (month is 0-based here).
  int y = year - (month < 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int mp = (month + 10) % 12;
  int doy = (153 * mp + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = int64_t(era) * 146097 + doe - 719468;
  return base::Time::Unix(days * 86400 + h * 3600 + m * 60 + sec, 0);
}

// "15:04:05" with a one- or two-digit hour.
bool Clock(Scan& sc, int* h, int* m, int* s) {
  return sc.Num(2, true, h) && sc.Lit(":") && sc.Num(2, false, m) && sc.Lit(":") &&
         sc.Num(2, false, s);
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::optional<base::Time> IMFFixdate(std::string_view text) {
  Scan sc{text};
  int wd, day, mon, year, h, m, s;
  if (!sc.Name(kDays, true, &wd) || !sc.Lit(", ") || !sc.Num(2, false, &day) || !sc.Lit(" ") ||
      !sc.Name(kMonths, false, &mon) || !sc.Lit(" ") || !sc.Num(4, false, &year) || !sc.Lit(" ") ||
      !Clock(sc, &h, &m, &s) || !sc.Lit(" GMT") || !sc.s.empty()) {
    return std::nullopt;
  }
  return Civil(year, mon, day, h, m, s);
}

// "Monday, 02-Jan-06 15:04:05 GMT"; two-digit years from 69 on are 19xx.
std::optional<base::Time> RFC850(std::string_view text) {
  Scan sc{text};
  int wd, day, mon, yy, h, m, s;
  if (!sc.Name(kDays, false, &wd) || !sc.Lit(", ") || !sc.Num(2, false, &day) || !sc.Lit("-") ||
      !sc.Name(kMonths, false, &mon) || !sc.Lit("-") || !sc.Num(2, false, &yy) || !sc.Lit(" ") ||
      !Clock(sc, &h, &m, &s) || !sc.Lit(" ") || !sc.Zone() || !sc.s.empty()) {
    return std::nullopt;
  }
  return Civil(yy >= 69 ? 1900 + yy : 2000 + yy, mon, day, h, m, s);
}

// "Mon Jan _2 15:04:05 2006": the day padded with a blank or given in two digits.
std::optional<base::Time> Asctime(std::string_view text) {
  Scan sc{text};
  int wd, day, mon, year, h, m, s;
  if (!sc.Name(kDays, true, &wd) || !sc.Lit(" ") || !sc.Name(kMonths, false, &mon) ||
      !sc.Lit(" ")) {
    return std::nullopt;
  }
  (void)sc.Lit(" ");
  if (!sc.Num(2, true, &day) || !sc.Lit(" ") || !Clock(sc, &h, &m, &s) || !sc.Lit(" ") ||
      !sc.Num(4, false, &year) || !sc.s.empty()) {
    return std::nullopt;
  }
  return Civil(year, mon, day, h, m, s);
}

}  // namespace

std::optional<base::Time> ParseHTTPTime(std::string_view s) {
  if (auto t = IMFFixdate(s)) return t;
  if (auto t = RFC850(s)) return t;
  return Asctime(s);
}

base::Duration retryAfterFromHeader(const base::http::Header& h) {
  const std::string v = h.Get("Retry-After");
  std::string_view digits = v;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  if (!digits.empty() && end == digits.data() + digits.size() &&
      (ec == std::errc() || ec == std::errc::result_out_of_range)) {
    // A negative count waits not at all; one beyond what a duration holds waits as long as a
    // duration can, rather than wrapping around.
    constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    if (ec == std::errc::result_out_of_range) secs = digits.starts_with('-') ? 0 : kMaxSecs + 1;
    if (secs <= 0) return base::Duration();
    if (secs > kMaxSecs) return base::Duration(std::numeric_limits<int64_t>::max());
    return secs * base::Second;
  }
  if (auto t = ParseHTTPTime(v)) {
    base::Duration d = base::Until(*t);
    return d < base::Duration() ? base::Duration() : d;
  }
  return base::Duration();
}

}  // namespace client::local
