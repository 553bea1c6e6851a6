// The "/debug/lka/log" route: the limit it asks the backend for, its error answers and the log
// document it writes.
#include "feature/larknetlock/larknetlock.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "cmd/larkspire/lklockjsonv1/entry_test.h"
#include "lka/aum.h"
#include "tempfork/httprec/httprec.h"
#include "vav/ipnlocal/c2n.h"
#include "vav/ipnlocal/local_backend.h"

namespace feature::larknetlock {
namespace {

struct Answer {
  int code = 0;
  std::string type, body;
};

Answer Get(const LogFunc& log, const std::string& target) {
  auto req = base::http::NewRequest(base::Background(), "GET", "http://unused" + target,
                                    base::http::BodyOf(""));
  EXPECT_TRUE(req);
  auto rec = tempfork::httprec::NewRecorder();
  serveLog(types::logger::Logf(), log, rec, *req);
  auto& res = rec.Result();
  return {res.StatusCode, res.Header.Get("Content-Type"), rec.Body.value_or("")};
}

TEST(DebugLKALog, LimitFromTheQuery) {
  int asked = -100;
  const LogFunc log =
      [&](int limit) -> base::Result<std::vector<vav::ipnstate::LarknetLockUpdate>> {
    asked = limit;
    return std::vector<vav::ipnstate::LarknetLockUpdate>{};
  };
  struct Row {
    std::string query;
    int want;
  } rows[] = {{"", 50},
              {"?limit=", 50},
              {"?limit=abc", 50},
              {"?limit=7", 7},
              {"?limit=5000", 1000},
              {"?limit=0", 0},
              {"?limit=-4", -4},
              {"?limit=99999999999999999999", 1000},
              {"?limit=7x", 50}};
  for (const Row& row : rows) {
    const Answer a = Get(log, "/debug/lka/log" + row.query);
    EXPECT_EQ(a.code, 200) << row.query;
    EXPECT_EQ(asked, row.want) << row.query;
    EXPECT_EQ(a.type, "application/json");
    EXPECT_EQ(a.body, "{\"SchemaVersion\":\"1\",\"Messages\":[]}\n") << row.query;
  }
}

TEST(DebugLKALog, ErrorsAndDocument) {
  const Answer off = Get(
      [](int) -> base::Result<std::vector<vav::ipnstate::LarknetLockUpdate>> {
        return base::Unexpected(ipnlocal::ErrLarknetLockNotActive);
      },
      "/debug/lka/log");
  EXPECT_EQ(off.code, 400);
  EXPECT_EQ(off.body, "larknet lock not active\n");
  const Answer failed = Get(
      [](int) -> base::Result<std::vector<vav::ipnstate::LarknetLockUpdate>> {
        return base::Unexpected(base::NewError("disk on fire"));
      },
      "/debug/lka/log");
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.body, "failed to get larknet lock log: disk on fire\n");

  lka::AUM noop;
  noop.MessageKind = lka::AUMNoOp;
  noop.PrevAUMHash = std::vector<uint8_t>(32, 1);
  auto bad = cmd::larkspire::lklockjsonv1::testing::EntryOf(noop);
  bad.Hash[0] ^= 1;
  const Answer mismatch = Get(
      [&](int) -> base::Result<std::vector<vav::ipnstate::LarknetLockUpdate>> {
        return std::vector{bad};
      },
      "/debug/lka/log");
  EXPECT_EQ(mismatch.code, 500);
  EXPECT_TRUE(mismatch.body.starts_with("failed to get larknet lock log: incorrect AUM hash: got "))
      << mismatch.body;

  const Answer ok = Get(
      [&](int) -> base::Result<std::vector<vav::ipnstate::LarknetLockUpdate>> {
        return std::vector{cmd::larkspire::lklockjsonv1::testing::EntryOf(noop)};
      },
      "/debug/lka/log");
  EXPECT_EQ(ok.code, 200);
  base::json::Value v;
  ASSERT_EQ(base::json::Unmarshal(ok.body, v), nullptr) << ok.body;
  EXPECT_NE(ok.body.find("\"MessageKind\":\"no-op\""), std::string::npos) << ok.body;
}

// The route is in the control-to-node table under its bare path, for every method.
TEST(DebugLKALog, Registered) {
  EXPECT_NE(ipnlocal::LookupC2N("GET", "/debug/lka/log"), nullptr);
  EXPECT_NE(ipnlocal::LookupC2N("POST", "/debug/lka/log"), nullptr);
}

}  // namespace
}  // namespace feature::larknetlock
