#include "log/sockstatlog/sockstatlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/json.h"

namespace logs::sockstatlog {
namespace {

using net::sockstats::Label;

TEST(Event, JSONLine) {
  Event e;
  e.Time = 1700000000123;
  e.Duration = 100;
  e.Stats[net::sockstats::LabelNetcheckClient] = {10, 20};
  e.Stats[net::sockstats::LabelControlClientAuto] = {1, 18446744073709551615u};
  e.Stats[Label(13)] = {0, 0};
  EXPECT_EQ(*base::json::Marshal(e),
            R"({"t":1700000000123,"d":100,"s":{"0":[1,18446744073709551615],"6":[10,20],)"
            R"("13":[0,0]}})");
  e.IsCellularInterface = 1;
  e.Stats.clear();
  EXPECT_EQ(*base::json::Marshal(e), R"({"t":1700000000123,"d":100,"c":1,"s":{}})");
}

// Counts CloseIdleConnections calls.
class CountingTransport : public base::http::RoundTripper {
 public:
  base::Result<base::http::Response> RoundTrip(base::http::Request&) override {
    return base::Unexpected(base::NewError("unused"));
  }
  void CloseIdleConnections() override { ++closes; }
  int closes = 0;
};

TEST(Logger, LogID) {
  EXPECT_EQ(Logger(types::logger::Discard).LogID(), "");
  // The uploader's private id is all zero; the id is its SHA-256.
  Logger l(types::logger::Discard, std::make_shared<loglark::Logger>());
  EXPECT_EQ(l.LogID(), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

TEST(Logger, WriteDiscards) {
  Logger l(types::logger::Discard);
  uint8_t buf[7] = {};
  auto r = l.Write(buf);
  EXPECT_EQ(r.n, 7u);
  EXPECT_EQ(r.err, nullptr);
  l.Flush();
}

TEST(Logger, EnableDisableCycles) {
  Logger l(types::logger::Discard);
  EXPECT_FALSE(l.LoggingEnabled());
  l.SetLoggingEnabled(false);  // already off: nothing happens
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    l.SetLoggingEnabled(true);
    l.SetLoggingEnabled(true);  // no second pair of tasks
    EXPECT_TRUE(l.LoggingEnabled());
    l.SetLoggingEnabled(false);  // ends both tasks before it returns
    EXPECT_FALSE(l.LoggingEnabled());
  }
  // The ten-second log task ends on cancel, not at its next tick.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Logger, ConcurrentToggles) {
  Logger l(types::logger::Discard);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&l, i] {
      for (int j = 0; j < 50; ++j) l.SetLoggingEnabled((i + j) % 2 == 0);
    });
  }
  for (auto& t : ts) t.join();
  l.SetLoggingEnabled(false);
  EXPECT_FALSE(l.LoggingEnabled());
}

TEST(Logger, ShutdownEndsPeriodAndClosesIdle) {
  auto tr = std::make_shared<CountingTransport>();
  Logger l(types::logger::Discard, nullptr, nullptr, tr);
  l.SetLoggingEnabled(true);
  l.Shutdown(base::Background());
  EXPECT_EQ(tr->closes, 1);
  l.Shutdown(base::Background());  // no period left: still closes idle connections
  EXPECT_EQ(tr->closes, 2);
  Logger bare(types::logger::Discard);
  bare.Shutdown(base::Background());  // no transport
}

TEST(Logger, DestroyWhileEnabled) {
  auto l = std::make_unique<Logger>(types::logger::Discard);
  l->SetLoggingEnabled(true);
  l.reset();  // joins the tasks
}

}  // namespace
}  // namespace logs::sockstatlog
