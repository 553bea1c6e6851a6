// Retry-After: whole seconds, and the three HTTP-date forms read as python3's email.utils reads
// the same texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "base/format.h"
#include "client/local/local.h"
#include "testing/tmpdir.h"
#include "winapi/testutil_test.h"

namespace client::local {
namespace {

// Passes header values through retryAfterFromHeader and compares the waits, and reads date texts
// with ParseHTTPTime directly. One table covers counts of seconds, one test has Python write and
// read back eight instants in three forms each, and a last table holds texts that must be refused.
// A refused text gives an empty optional from ParseHTTPTime but a zero wait from the header, the
// same wait as "0" or a past date.
base::Duration Wait(std::string_view v) {
  base::http::Header h;
  h.Set("Retry-After", v);
  return retryAfterFromHeader(h);
}

TEST(RetryAfter, Seconds) {
  struct Case {
    std::string value;
    base::Duration want;
  };
  // The two long counts reach the cap by different ways: 99999999999999999999 does not fit an
  // int64_t, while 9300000000 fits but exceeds 9223372036, the whole seconds an int64_t of
  // nanoseconds can hold. "12s" and " 12" are not read as 12, since the number must fill the whole
  // value.
  const Case cases[] = {
      {"120", 120 * base::Second},
      {"0", base::Duration()},
      {"+7", 7 * base::Second},
      {"-5", base::Duration()},
      // Beyond what a duration holds: the longest wait, not a wrapped-around one.
      {"99999999999999999999", base::Duration(std::numeric_limits<int64_t>::max())},
      {"9300000000", base::Duration(std::numeric_limits<int64_t>::max())},
      {"12s", base::Duration()},
      {" 12", base::Duration()},
      {"", base::Duration()},
      {"soon", base::Duration()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Wait(c.value), c.want);
  }
}

TEST(RetryAfter, DatesAgreeWithPythonEmailUtils) {
  if (winapi::testutil::Shell("test -x /usr/bin/python3").first != 0) {
    GTEST_SKIP() << "skipped: needs /usr/bin/python3";
  }
  // Each instant in the three forms, written and read back by Python.
  const int64_t now = base::Now().Unix();
  // -1 falls in 1969 and 3124137599 is the last second of 2068, so the two-digit years 69 and 68
  // test both sides of the century switch.
  const std::vector<int64_t> instants = {
      0,
      -1,
      951782400 /* 2000-02-29 */,
      1835395200 /* 2028-02-29 */,
      3124137599 /* 2068-12-31 23:59:59 */,
      now - 3600,
      now + 90,
      now + 86400 * 3,
  };
  // The third form names no zone, so Python returns a time without one; the script marks it as
  // UTC, or timestamp() would apply the machine's local zone.
  std::string script =
      "import datetime, email.utils, sys, time\n"
      "D=['Mon','Tue','Wed','Thu','Fri','Sat','Sun']\n"
      "L=['Monday','Tuesday','Wednesday','Thursday','Friday','Saturday','Sunday']\n"
      "M=['Jan','Feb','Mar','Apr','May','Jun','Jul','Aug','Sep','Oct','Nov','Dec']\n"
      "for a in sys.argv[1:]:\n"
      "  t=time.gmtime(int(a))\n"
      "  hms='%02d:%02d:%02d'%(t.tm_hour,t.tm_min,t.tm_sec)\n"
      "  forms=['%s, %02d %s %04d %s GMT'%(D[t.tm_wday],t.tm_mday,M[t.tm_mon-1],t.tm_year,hms),\n"
      "    '%s, %02d-%s-%02d %s GMT'%(L[t.tm_wday],t.tm_mday,M[t.tm_mon-1],t.tm_year%100,hms),\n"
      "    '%s %s %2d %s %04d'%(D[t.tm_wday],M[t.tm_mon-1],t.tm_mday,hms,t.tm_year)]\n"
      "  for f in forms:\n"
      "    d=email.utils.parsedate_to_datetime(f)\n"
      "    d=d if d.tzinfo else d.replace(tzinfo=datetime.timezone.utc)\n"
      "    print('%d|%s'%(d.timestamp(),f))\n";
  std::string args;
  for (int64_t t : instants) args += base::Sprintf(" %d", t);
  ::testing::TmpName path("retryafter.XXXXXX");
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, script.data(), script.size()), ssize_t(script.size()));
  close(fd);
  auto [rc, out] = winapi::testutil::Shell(base::Sprintf("/usr/bin/python3 %s%s", path, args));
  unlink(path);
  ASSERT_EQ(rc, 0) << out;
  std::istringstream lines(out);
  int n = 0;
  for (std::string line; std::getline(lines, line); n++) {
    size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    const int64_t want = std::stoll(line.substr(0, bar));
    const std::string text = line.substr(bar + 1);
    SCOPED_TRACE(text);
    auto got = ParseHTTPTime(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Unix(), want);
    const base::Duration wait = Wait(text);
    if (want <= now) {
      EXPECT_EQ(wait, base::Duration());
    } else {
      // The wait is measured later than now, so it comes out no longer than want - now; a minute
      // is allowed for Python's run. For now + 90 it must lie above 30 s and at most at 90 s.
      EXPECT_LE(wait, (want - now) * base::Second);
      EXPECT_GT(wait, (want - now - 60) * base::Second);
    }
  }
  // The loop alone would accept output with lines missing, even none.
  EXPECT_EQ(n, int(instants.size()) * 3);
}

TEST(RetryAfter, TextsThatAreNotDates) {
  const char* texts[] = {
      "Mon, 02 Jan 2006 15:04:05 PST",  // the fixed form is always GMT
      "Mon, 2 Jan 2006 15:04:05 GMT",   // two-digit day
      "Mon, 30 Feb 2024 10:00:00 GMT",  // no such day
      "Mon, 02 Jan 2006 24:00:00 GMT",  // no such hour
      "Mon, 02 Jan 2006 15:04:05 GMT x", "Monday, 02-Jan-2006 15:04:05 GMT",
      "Mon Jan  2 15:04:05 06",          "2006-01-02T15:04:05Z",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(ParseHTTPTime(t).has_value());
    // The last text starts with the digits 2006, yet must not count as a wait of 2006 seconds.
    EXPECT_EQ(Wait(t), base::Duration());
  }
}

}  // namespace
}  // namespace client::local
