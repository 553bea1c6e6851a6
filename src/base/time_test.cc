/*
 * Checks durations and times in two ways: by replaying a tab-separated table of expected results,
 * and by hand-written cases for wrapping, saturation, monotonic readings and calendar arithmetic.
 * The table is read on first use, split into rows grouped by their first field, and then shared
 * read-only by the table-driven tests. Each of those tests walks the rows of its kind, feeds the
 * leading fields to the code under test and compares the outcome with the remaining ones. Rows
 * keep their position in the table so that a failure can name the line it came from.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"

namespace base {
namespace {

// ---------------------------------------------------------------------------------------------
// Golden table printed by Go's time package (testdata/time/gen/main.go).

std::string Unescape(const std::string& s) {
  // Only \xHH is decoded; a backslash followed by anything else is copied as it stands. The bound
  // i + 3 < s.size() ensures both digits exist, so a trailing "\x4" stays literal. Two characters
  // after "\x" that do not start with a hex number would make std::stoi throw.
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += char(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      // Together with the loop's own i++ this steps over the four characters of the escape.
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One row of the table. The kind is removed before storing, so f[0] is the first value after it.
struct GoldenLine {
  // Counted from 1, with blank lines included, to match what an editor shows.
  int line;
  std::vector<std::string> f;  // fields after the kind, unescaped
};

// Loads the table once, in the initialiser of a function-local static, and returns the same map on
// later calls. The map is deliberately never deleted, so references into it stay valid until the
// process ends. If the file can't be opened, the expectation fails and the map stays empty, which
// GoldenKind then reports for each kind asked for.
const std::map<std::string, std::vector<GoldenLine>>& Golden() {
  static const auto* golden = [] {
    auto* m = new std::map<std::string, std::vector<GoldenLine>>;
    std::ifstream in(LK_TESTDATA "/time/golden.txt");
    EXPECT_TRUE(in.good()) << "missing " LK_TESTDATA "/time/golden.txt";
    std::string text;
    int n = 0;
    while (std::getline(in, text)) {
      n++;
      std::vector<std::string> fields;
      size_t start = 0;
      while (true) {
        size_t tab = text.find('\t', start);
        // Splitting comes before unescaping, so a field holding \x09 yields a tab inside the value
        // instead of a further split. For the last field tab is npos, and substr clamps the huge
        // count to the end of the text. Adjacent tabs give empty fields, which keeps later indexes
        // in place.
        fields.push_back(Unescape(text.substr(start, tab - start)));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      std::string kind = fields[0];
      fields.erase(fields.begin());
      (*m)[kind].push_back({n, std::move(fields)});
    }
    return m;
  }();
  return *golden;
}

// Returns the rows of one kind. An absent kind is a test failure as well as an empty list;
// otherwise a loop over no rows would pass without checking anything. The empty vector is static
// because a reference to it is returned.
const std::vector<GoldenLine>& GoldenKind(const std::string& kind) {
  static const std::vector<GoldenLine> empty;
  auto it = Golden().find(kind);
  EXPECT_NE(it, Golden().end()) << "no " << kind << " lines in the golden table";
  return it == Golden().end() ? empty : it->second;
}

// strtoll stops at the first character that isn't part of the number, which the civil test relies
// on to take the year from the front of "2024 2 29 ...". Text with no leading number gives 0
// rather than an error.
int64_t I64(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// Row layout: input, status, then the nanoseconds if the status is "ok" or else the exact error
// text.
TEST(DurationGolden, Parse) {
  for (const auto& g : GoldenKind("dparse")) {
    SCOPED_TRACE(Sprintf("golden.txt:%d %q", g.line, g.f[0]));
    auto d = ParseDuration(g.f[0]);
    if (g.f[1] == "ok") {
      // ASSERT rather than EXPECT, since it leaves the test before an empty result is
      // dereferenced.
      ASSERT_TRUE(d.has_value()) << d.error().String();
      EXPECT_EQ(d->Nanoseconds(), I64(g.f[2]));
    } else {
      ASSERT_FALSE(d.has_value()) << d->Nanoseconds();
      EXPECT_EQ(d.error().String(), g.f[2]);
    }
  }
}

// Row layouts: dstring is nanoseconds and text; dabs is the value and its absolute value; dround
// is the value, the multiple, the rounded result and the truncated result. Each dstring text must
// also parse back to the same duration.
TEST(DurationGolden, StringAbsRoundTruncate) {
  for (const auto& g : GoldenKind("dstring")) {
    Duration d(I64(g.f[0]));
    EXPECT_EQ(d.String(), g.f[1]) << "golden.txt:" << g.line;
    auto back = ParseDuration(d.String());
    ASSERT_TRUE(back.has_value()) << d.String();
    EXPECT_EQ(*back, d);
  }
  for (const auto& g : GoldenKind("dabs")) {
    EXPECT_EQ(Duration(I64(g.f[0])).Abs().Nanoseconds(), I64(g.f[1])) << "golden.txt:" << g.line;
  }
  for (const auto& g : GoldenKind("dround")) {
    Duration d(I64(g.f[0])), m(I64(g.f[1]));
    EXPECT_EQ(d.Round(m).Nanoseconds(), I64(g.f[2])) << "golden.txt:" << g.line;
    EXPECT_EQ(d.Truncate(m).Nanoseconds(), I64(g.f[3])) << "golden.txt:" << g.line;
  }
}

// Where ParseRFC3339 keeps to RFC 3339 and Go's time.Parse does not: Go rejects the lower-case
// "t" and "z" the RFC allows, and accepts a comma before the fraction, a one-digit hour and
// offsets up to 99:99.
struct Deviation {
  // Must match the unescaped input field of a tparse row exactly, because the lookup is by string.
  const char* input;
  const char* err;  // nullptr: accepted, as the same instant as the "T"/"Z" form
};
// The inputs must be distinct and each must occur once in the tparse rows, or the count at the end
// of the test won't match. "+99:99" has both parts out of range and expects the hour error, which
// pins the order of the two checks.
const Deviation kDeviations[] = {
    {"2024-01-01t00:00:00Z", nullptr},
    {"2024-01-01T00:00:00z", nullptr},
    {"2024-01-01T00:00:00,5Z",
     R"(parsing time "2024-01-01T00:00:00,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse ",5Z" as "Z07:00")"},
    {"2024-01-01T1:00:00Z",
     R"(parsing time "2024-01-01T1:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1:00:00Z" as "15")"},
    {"2024-01-01T0a:00:00Z",
     R"(parsing time "2024-01-01T0a:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "0a:00:00Z" as "15")"},
    {"2024-01-01T00:00:00+24:00",
     R"(parsing time "2024-01-01T00:00:00+24:00": time zone offset hour out of range)"},
    {"2024-01-01T00:00:00+25:00",
     R"(parsing time "2024-01-01T00:00:00+25:00": time zone offset hour out of range)"},
    {"2024-01-01T00:00:00+99:99",
     R"(parsing time "2024-01-01T00:00:00+99:99": time zone offset hour out of range)"},
    {"2024-01-01T00:00:00+00:60",
     R"(parsing time "2024-01-01T00:00:00+00:60": time zone offset minute out of range)"},
    {"2024-01-01T00:00:00+00:61",
     R"(parsing time "2024-01-01T00:00:00+00:61": time zone offset minute out of range)"},
};

// Row layout: input, status, then Unix seconds, nanoseconds and formatted text for "ok", or else
// the error text.
TEST(TimeGolden, ParseRFC3339) {
  std::map<std::string, const Deviation*> dev;
  for (const auto& d : kDeviations) dev[d.input] = &d;
  size_t seen = 0;
  for (const auto& g : GoldenKind("tparse")) {
    SCOPED_TRACE(Sprintf("golden.txt:%d %q", g.line, g.f[0]));
    auto t = ParseRFC3339(g.f[0]);
    // An input listed in kDeviations is judged by that entry alone; the continue below skips the
    // expectations in the row.
    if (auto it = dev.find(g.f[0]); it != dev.end()) {
      seen++;
      if (it->second->err == nullptr) {
        ASSERT_TRUE(t.has_value()) << t.error().String();
        EXPECT_EQ(t->FormatRFC3339Nano(), "2024-01-01T00:00:00Z");
      } else {
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().String(), it->second->err);
      }
      continue;
    }
    if (g.f[1] == "ok") {
      ASSERT_TRUE(t.has_value()) << t.error().String();
      EXPECT_EQ(t->Unix(), I64(g.f[2]));
      EXPECT_EQ(t->Nanosecond(), I64(g.f[3]));
      EXPECT_EQ(t->FormatRFC3339Nano(), g.f[4]);
      EXPECT_FALSE(t->HasMono());
    } else {
      ASSERT_FALSE(t.has_value()) << t->FormatRFC3339Nano();
      EXPECT_EQ(t.error().String(), g.f[2]);
    }
  }
  EXPECT_EQ(seen, std::size(kDeviations)) << "a deviation's input left the golden table";
}

// The usual "...Z" form is read by a one-pass reader; each input here must give what the same
// text with a "+00:00" offset (the general reader) gives, value or error.
TEST(Time, ParseRFC3339UsualFormAgreesWithGeneralReader) {
  // Written without a zone, because the loop appends "Z" for one reader and "+00:00" for the
  // other. The cases cover both ends of the year range, leap days, each time field one past its
  // limit, and malformed fractions.
  const char* kCases[] = {
      "2026-12-01T10:00:00.123456789",
      "2024-02-29T23:59:59",
      "2023-02-29T00:00:00",
      "0000-01-01T00:00:00",
      "9999-12-31T23:59:59.9",
      "2024-01-01T24:00:00",
      "2024-01-01T00:60:00",
      "2024-01-01T00:00:60",
      "2024-13-01T00:00:00",
      "2024-00-10T00:00:00",
      "2024-04-31T00:00:00",
      "2024-01-01T00:00:00.",
      "2024-01-01T00:00:00.1234567890",
      "2024-01-01T00:00:00.12a",
      "2024-01-01 00:00:00",
      "2024-1-01T00:00:00",
  };
  for (const char* c : kCases) {
    SCOPED_TRACE(c);
    auto usual = ParseRFC3339(std::string(c) + "Z");
    auto general = ParseRFC3339(std::string(c) + "+00:00");
    ASSERT_EQ(usual.has_value(), general.has_value());
    if (usual) {
      EXPECT_EQ(*usual, *general);
      EXPECT_EQ(usual->Nanosecond(), general->Nanosecond());
    } else {
      // The same complaint about the same field.
      EXPECT_NE(usual.error().String().find("parsing time"), std::string::npos);
    }
  }
}

// Row layout: Unix seconds, nanoseconds, the eight civil fields joined by spaces, the two RFC 3339
// forms, the String form, a status, and then the AppendText output or its error.
TEST(TimeGolden, CivilFieldsAndText) {
  for (const auto& g : GoldenKind("civil")) {
    SCOPED_TRACE(Sprintf("golden.txt:%d unix %s.%s", g.line, g.f[0], g.f[1]));
    Time t = Time::Unix(I64(g.f[0]), I64(g.f[1]));
    EXPECT_EQ(t.Unix(), I64(g.f[0]));
    EXPECT_EQ(t.Nanosecond(), I64(g.f[1]));
    std::string fields = Sprintf("%d %d %d %d %d %d %d %d", t.Year(), t.Month(), t.Day(), t.Hour(),
                                 t.Minute(), t.Second(), t.Weekday(), t.YearDay());
    // Year saturates at the int range; the text forms below still carry the full year.
    int64_t want_year = I64(g.f[2]);
    // True only when the year survives narrowing to int. A year of 2147483648 narrows to
    // -2147483648, so the test expects INT_MAX instead of comparing the fields.
    if (want_year == int(want_year)) {
      EXPECT_EQ(fields, g.f[2]);
    } else {
      EXPECT_EQ(t.Year(), want_year > 0 ? INT_MAX : INT_MIN);
    }
    EXPECT_EQ(t.FormatRFC3339(), g.f[3]);
    EXPECT_EQ(t.FormatRFC3339Nano(), g.f[4]);
    EXPECT_EQ(t.String(), g.f[5]);
    EXPECT_EQ(t.MarshalText(), g.f[4]);
    // Starting from a non-empty string shows both that AppendText appends rather than overwrites
    // and that a failure leaves the existing content alone.
    std::string dst = "x";
    Error err = t.AppendText(dst);
    if (g.f[6] == "ok") {
      EXPECT_EQ(err, nullptr) << err.String();
      EXPECT_EQ(dst, "x" + g.f[7]);
      auto back = ParseRFC3339(g.f[7]);
      ASSERT_TRUE(back.has_value()) << back.error().String();
      EXPECT_TRUE(back->Equal(t));
    } else {
      EXPECT_EQ(err.String(), g.f[7]);
      EXPECT_EQ(dst, "x");
    }
  }
}

// Row layout: Unix seconds and nanoseconds of the start, the years, months and days to add, then
// the resulting seconds, nanoseconds and text.
TEST(TimeGolden, AddDate) {
  for (const auto& g : GoldenKind("adddate")) {
    SCOPED_TRACE(Sprintf("golden.txt:%d", g.line));
    Time t = Time::Unix(I64(g.f[0]), I64(g.f[1]))
                 .AddDate(int(I64(g.f[2])), int(I64(g.f[3])), int(I64(g.f[4])));
    EXPECT_EQ(t.Unix(), I64(g.f[5]));
    EXPECT_EQ(t.Nanosecond(), I64(g.f[6]));
    EXPECT_EQ(t.FormatRFC3339Nano(), g.f[7]);
  }
}

// ---------------------------------------------------------------------------------------------
// Behaviour the golden table does not show.

TEST(Duration, ExamplesAndFormatting) {
  EXPECT_EQ((90 * Second).String(), "1m30s");
  // Evaluated left to right: 3,000,000 ns halved is 1,500,000 ns. The integer division loses
  // nothing here.
  EXPECT_EQ((Millisecond * 3 / 2).String(), "1.5ms");
  EXPECT_EQ((3 * Hour).String(), "3h0m0s");
  EXPECT_EQ(ParseDuration("1.5h").value(), 90 * Minute);
  EXPECT_EQ(ParseDuration("5").error().String(), R"(time: missing unit in duration "5")");
  EXPECT_EQ(ParseDuration("5d").error().String(), R"(time: unknown unit "d" in duration "5d")");
  // The duration prints through Sprintf via String.
  EXPECT_EQ(Sprintf("%v|%s", 1500 * Microsecond, -2 * Minute), "1.5ms|-2m0s");
}

TEST(Duration, Conversions) {
  Duration d = 90 * Minute + 30 * Second;
  EXPECT_DOUBLE_EQ(d.Hours(), 1.5 + 30.0 / 3600);
  EXPECT_DOUBLE_EQ(d.Minutes(), 90.5);
  EXPECT_DOUBLE_EQ(d.Seconds(), 5430);
  // Integer division drops the fraction toward zero, so -1.5 ms gives -1, not -2.
  EXPECT_EQ((-1500 * Microsecond).Milliseconds(), -1);
  EXPECT_DOUBLE_EQ(kMaxDuration.Seconds(), 9223372036.854775807);
  // Overflowing arithmetic wraps (no undefined behaviour for the sanitizers to trap).
  EXPECT_EQ(kMaxDuration + Nanosecond, kMinDuration);
  // The smallest int64 has no positive counterpart, so negating it wraps back to itself.
  EXPECT_EQ(-kMinDuration, kMinDuration);
  EXPECT_EQ((kMinDuration - Nanosecond).Nanoseconds(), INT64_MAX);
  // Twice 2^63 - 1 is 2^64 - 2, which reads as -2 in two's complement.
  EXPECT_EQ((kMaxDuration * 2).Nanoseconds(), -2);
}

TEST(Time, ZeroValue) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.String(), "0001-01-01 00:00:00 +0000 UTC");
  // 719,162 days of 86,400 seconds lie between year 1 and the Unix epoch.
  EXPECT_EQ(t.Unix(), -62135596800);
  EXPECT_EQ(t.Weekday(), 1);  // Monday
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z").value(), t);
  // Zero means year 1, not the epoch, so a Unix time of 0 is not an unset Time.
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
}

TEST(Time, UnixConversionsNormalise) {
  // The negative nanosecond borrows from the second: 1 s - 1 ns is 999,999,999 ns.
  EXPECT_EQ(Time::Unix(1, -1).UnixNano(), 999'999'999);
  EXPECT_EQ(Time::Unix(0, 3'500'000'000).Unix(), 3);
  // Times before the epoch round down to the second: -1 ms is second -1 plus 999,000,000 ns, which
  // keeps the nanosecond part non-negative.
  EXPECT_EQ(Time::UnixMilli(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::UnixMicro(-1).UnixMicro(), -1);
  EXPECT_EQ(Time::UnixNano(INT64_MIN).UnixNano(), INT64_MIN);
  EXPECT_EQ(Time::UnixNano(INT64_MAX).UnixNano(), INT64_MAX);
  EXPECT_EQ(Time::Unix(INT64_MAX / 1000, 0).UnixNano(), INT64_MAX);  // saturates
  EXPECT_EQ(Time::Unix(INT64_MIN / 1000, 0).UnixNano(), INT64_MIN);
  Time t = Time::Unix(1700000000, 123456789);
  // Finer digits are cut, not rounded: 123,456,789 ns gives 123 ms here and 123,456 µs below.
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  EXPECT_EQ(t.UnixMicro(), 1700000000123456);
}

TEST(Time, AddAndSubSaturate) {
  Time base = Time::Unix(1700000000, 500);
  EXPECT_EQ(base.Add(-2 * Second).Sub(base), -2 * Second);
  // Taking 501 ns from a fraction of 500 ns crosses into the previous second, leaving 999,999,999.
  EXPECT_EQ(base.Add(Duration(-501)).Nanosecond(), 999'999'999);
  // The two times are 2^41 seconds apart, about 2.2e12, while a Duration holds only about 9.2e9
  // seconds, so Sub has to saturate in both directions.
  Time far = Time::Unix(1LL << 40, 0);
  Time past = Time::Unix(-(1LL << 40), 0);
  EXPECT_EQ(far.Sub(past), kMaxDuration);
  EXPECT_EQ(past.Sub(far), kMinDuration);
  // The wall clock stops at its limits instead of wrapping.
  Time end = Time::FromParts(INT64_MAX, 0, false, 0);
  EXPECT_EQ(end.Add(kMaxDuration).sec(), INT64_MAX);
  EXPECT_EQ(Time::FromParts(INT64_MIN, 0, false, 0).Add(kMinDuration).sec(), INT64_MIN);
}

TEST(Time, MonotonicReadings) {
  Time a = Now();
  // Add moves the wall clock and the monotonic reading together, so b.mono() is one second past
  // a.mono().
  Time b = a.Add(Second);
  ASSERT_TRUE(a.HasMono() && b.HasMono());
  EXPECT_EQ(b.Sub(a), Second);
  // A wall clock stepped back between the readings: the monotonic readings decide the
  // instant comparisons; Compare follows the wall clock.
  Time stepped = Time::FromParts(a.sec() - 3600, a.nsec(), true, b.mono());
  EXPECT_TRUE(stepped.After(a));
  EXPECT_FALSE(stepped.Before(a));
  EXPECT_EQ(stepped.Sub(a), Second);
  EXPECT_EQ(stepped.Compare(a), -1);
  // The relational operators go through Compare while == goes through Equal, so for times with
  // readings the sort order and equality can disagree.
  EXPECT_TRUE(stepped < a);
  // Same wall clock, different monotonic readings: not Equal, yet equal in the order.
  Time same_wall = Time::FromParts(a.sec(), a.nsec(), true, a.mono() + 1);
  EXPECT_FALSE(same_wall.Equal(a));
  EXPECT_EQ(same_wall.Compare(a), 0);
  // Without a reading on one side, the wall clock decides.
  EXPECT_TRUE(stepped.StripMono().Before(a));
  // The nanoseconds are equal and the wall seconds differ by 3600, so the wall-clock difference is
  // exactly one hour.
  EXPECT_EQ(stepped.StripMono().Sub(a), -Hour);
  EXPECT_FALSE(a.AddDate(0, 0, 1).HasMono());
  EXPECT_GE(Since(a), Duration(0));
  EXPECT_LE(Until(a), Duration(0));
  // The monotonic reading drops when adding would overflow it.
  EXPECT_FALSE(Time::FromParts(0, 0, true, INT64_MAX - 1).Add(Second).HasMono());
}

TEST(Time, StringShowsMonotonicReading) {
  Time a = Now();
  std::string s = a.String();
  std::string wall = a.StripMono().String();
  ASSERT_EQ(s.compare(0, wall.size(), wall), 0) << s;
  std::string m = s.substr(wall.size());
  // The shortest suffix is " m=+" (4 characters), one digit, a point and nine decimals, 15 in all.
  // Checking this first keeps the index from the end below in range.
  ASSERT_GE(m.size(), 15u) << s;
  EXPECT_EQ(m.substr(0, 4), " m=+");
  EXPECT_EQ(m[m.size() - 10], '.');
  // Readings are counted from process start; a reading 1.000000001 s before is negative.
  Time earlier = Time::FromParts(a.sec(), a.nsec(), true, -1'000'000'001);
  EXPECT_NE(earlier.String().find(" m=-"), std::string::npos) << earlier.String();
}

TEST(Time, UnmarshalTextKeepsValueOnError) {
  Time t = Time::Unix(1, 0);
  // An offset of -07:00 means local time is behind UTC, so 15:04:05.5 is stored as 22:04:05.5.
  EXPECT_EQ(t.UnmarshalText("2006-01-02T15:04:05.5-07:00"), nullptr);
  EXPECT_EQ(t.MarshalText(), "2006-01-02T22:04:05.5Z");
  // The date is complete but the input ends where "T" is due, hence the empty quoted remainder in
  // the error.
  Error err = t.UnmarshalText("2006-01-02");
  EXPECT_EQ(err.String(),
            R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")");
  EXPECT_EQ(t.MarshalText(), "2006-01-02T22:04:05.5Z");
}

TEST(Time, CivilAcrossTheCalendar) {
  // Walks every day from year -401 to 2401 and checks each date against its predecessor.
  Time t = ParseRFC3339("0000-01-01T12:00:00Z").value().AddDate(-401, 0, 0);
  // The expected fields are seeded from the Time itself and then advanced by hand, so the loop
  // checks each step from one day to the next. Starting at noon also lets it check that adding 24
  // hours never shifts the time of day.
  int y = t.Year(), m = t.Month(), d = t.Day(), wd = t.Weekday(), yd = t.YearDay();
  ASSERT_EQ(y, -401);
  // 366 steps for each of 2802 years is more than the days they contain, so the walk is certain to
  // pass the start of 2401.
  for (int i = 0; i < 2802 * 366; i++) {
    t = t.Add(24 * Hour);
    // The leap test also holds for negative years, since a remainder is 0 for exact multiples of
    // either sign: -400 is a leap year and -100 is not.
    int days_in = m == 2 ? (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0) ? 29 : 28)
                         : (m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31);
    if (d < days_in) {
      d++;
      yd++;
    } else if (m < 12) {
      m++;
      d = 1;
      yd++;
    } else {
      y++;
      m = 1;
      d = 1;
      yd = 1;
    }
    // The weekday advances on each step and is never reset at a month or year boundary, so a
    // skipped or repeated date would put it out of step.
    wd = (wd + 1) % 7;
    if (t.Year() != y || t.Month() != m || t.Day() != d || t.Weekday() != wd || t.YearDay() != yd ||
        t.Hour() != 12) {
      // FAIL leaves the test at the first mismatch; otherwise one wrong date could produce a
      // message for each day after it.
      FAIL() << t.String() << ": want " << y << "-" << m << "-" << d << " weekday " << wd
             << " yearday " << yd;
    }
  }
}

}  // namespace
}  // namespace base
