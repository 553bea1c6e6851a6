#include "net/dns/resolver/fwdlog/fwdlog.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "health/tracker.h"
#include "tempfork/httprec/httprec.h"

namespace net::dns::resolver::fwdlog {
namespace {

const std::string kHeading = "<html><h1>DNS forwards</h1>";

// The page as the registered "dnsfwd" handler serves it for the query string.
std::string Page(const std::string& query) {
  base::http::Handler h = health::DebugHandler("dnsfwd");
  if (!h) return "<no dnsfwd handler>";
  auto req = base::http::NewRequest(base::Background(), "GET", "http://node/v0/dnsfwd?" + query);
  EXPECT_TRUE(req);
  auto rec = tempfork::httprec::NewRecorder();
  h(rec, *req);
  EXPECT_EQ(rec.Result().StatusCode, 200);
  return *rec.Body;
}

void Add(std::string_view name) {
  if (auto l = activeForwardLog.Load()) l->addName(name);
}

// Rings keep their clock for life, and a ring outlives a test: one clock for the process.
class FwdLogTest : public ::testing::Test {
 protected:
  FwdLogTest() : clock_(Clock()) { SetClockForTest(&clock_); }
  static base::FakeClock& Clock() {
    static base::FakeClock c;
    return c;
  }
  base::FakeClock& clock_;
};

// Runs first in the binary: nothing is recorded before the page was ever requested.
TEST_F(FwdLogTest, NothingBeforeFirstRequest) {
  EXPECT_EQ(activeForwardLog.Load(), nullptr);
  Add("early.example.");
  EXPECT_EQ(Page(""), kHeading);
  ASSERT_NE(activeForwardLog.Load(), nullptr);
  EXPECT_EQ(activeForwardLog.Load()->size(), 100u);
}

TEST_F(FwdLogTest, RingLength) {
  const std::pair<const char*, size_t> cases[] = {
      {"", 100},        {"n=0", 100},       {"n=-4", 100},      {"n=abc", 100},
      {"n=5x", 100},    {"n=20000", 10000}, {"n=10000", 10000}, {"n=99999999999999999999", 100},
      {"n=1", 1},       {"n=%2B7", 7},      {"n=+7", 100},      {"n=3&n=9", 3},
      {"x=%zz&n=4", 4},
  };
  for (const auto& [q, want] : cases) {
    Page(q);
    EXPECT_EQ(activeForwardLog.Load()->size(), want) << q;
  }
}

// A request for another length starts an empty ring; the same length keeps the record.
TEST_F(FwdLogTest, NewLengthDropsRecord) {
  Page("n=7");
  Add("a.example.");
  EXPECT_EQ(Page("n=7"), kHeading + "0s ago: a.example.<br>\n");
  EXPECT_EQ(Page("n=5"), kHeading);
  Add("b.example.");
  EXPECT_EQ(Page("n=7"), kHeading);
}

TEST_F(FwdLogTest, OldestFirstAgesEscaped) {
  Page("n=3");
  Add("a.example.");
  clock_.Advance(1 * base::Second);
  Add("b.example.");
  clock_.Advance(3 * base::Second);
  Add("c<&'\">.example.");
  clock_.Advance(1500 * base::Millisecond);
  Add("d.example.");
  clock_.Advance(62 * base::Second);
  EXPECT_EQ(Page("n=3"), kHeading +
                             "1m7s ago: b.example.<br>\n"
                             "1m4s ago: c&lt;&amp;&#39;&#34;&gt;.example.<br>\n"
                             "1m2s ago: d.example.<br>\n");
}

// Writers that still hold a replaced ring keep writing into it while pages replace and read.
TEST_F(FwdLogTest, ConcurrentWritersAndPages) {
  Page("n=10");
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; i++) {
    writers.emplace_back([&, i] {
      for (int j = 0; j < 20000 && !stop.load(); j++) Add("w" + std::to_string(i) + ".example.");
    });
  }
  for (int i = 0; i < 200; i++) {
    std::string p = Page(i % 2 ? "n=10" : "n=11");
    EXPECT_TRUE(p.starts_with(kHeading));
  }
  stop = true;
  writers.clear();
  EXPECT_LE(activeForwardLog.Load()->size(), 11u);
}

}  // namespace
}  // namespace net::dns::resolver::fwdlog
