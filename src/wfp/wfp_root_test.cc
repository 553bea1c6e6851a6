// A dynamic session in a namespace of its own: its table is owned by the session's process and
// goes when that process ends, with every filter in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "testing/nettest/nettest.h"
#include "wfp/wfp.h"
#include "winapi/errors.h"

namespace wfp {
namespace {

namespace nettest = ::testing::nettest;

// Started with LK_WFP_TEST_CHILD set, the binary opens a dynamic session with one filter,
// prints its table's name and waits (at most a minute) to be killed.
class ChildMode : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("LK_WFP_TEST_CHILD") == nullptr) return;
    SessionOptions o;
    o.Name = "owner test";
    o.Dynamic = true;
    auto s = Session::New(&o);
    if (!s) std::_Exit(3);
    Sublayer sl;
    sl.ID = {0x51, 1, 1, {}};
    Rule r;
    r.ID = {0x52, 2, 2, {}};
    r.Name = "Permit outbound test (IPv4)";
    r.Layer = LayerALEAuthConnectV4;
    r.Sublayer = sl.ID;
    r.Action = Action::Permit;
    r.Conditions = {{FieldIPRemotePort, MatchType::Equal, uint16_t(9)}};
    if ((*s)->AddSublayer(sl) || (*s)->AddRule(r)) std::_Exit(4);
    std::printf("table %s\n", winapi::fwp::EngineOf((*s)->Handle())->Table().c_str());
    std::fflush(stdout);
    sleep(60);
    std::_Exit(0);
  }
};
[[maybe_unused]] const auto* kChildMode = ::testing::AddGlobalTestEnvironment(new ChildMode);

TEST(SessionRoot, DynamicTableIsOwnedAndGoesWithItsProcess) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nettest::Netns::New("oswfp");
  ASSERT_TRUE(ns);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  auto child = ns->Start(std::string("LK_WFP_TEST_CHILD=1 exec ") + self);
  std::string table;
  ASSERT_TRUE(nettest::Eventually(
      [&] {
        std::string out = child->Output();
        auto at = out.find("table ");
        auto end = out.find('\n', at);
        if (at == std::string::npos || end == std::string::npos) return false;
        table = out.substr(at + 6, end - at - 6);
        return true;
      },
      base::Second * 10))
      << child->Output();
  // The JSON listing of this nftables release misprints table flags; the text form does not.
  auto listed = ns->MustRun("nft list table inet " + table);
  EXPECT_NE(listed.find("flags owner"), std::string::npos) << listed;
  EXPECT_NE(listed.find("comment \"Permit outbound test (IPv4)\""), std::string::npos) << listed;

  ASSERT_EQ(kill(child->Pid(), SIGKILL), 0);
  EXPECT_TRUE(nettest::Eventually([&] { return !child->Running(); }, base::Second * 5));
  EXPECT_TRUE(nettest::Eventually(
      [&] { return ns->Run("nft list tables").second.find(table) == std::string::npos; },
      base::Second * 5))
      << ns->Run("nft list tables").second;
}

// Filters take their place by sublayer weight, then weight, then age; adding or deleting one
// leaves every other rule and its handle as it was.
TEST(SessionRoot, RulesByWeightKeepTheirHandles) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nettest::Netns::New("oswfo");
  ASSERT_TRUE(ns);
  std::unique_ptr<Session> s;
  ns->RunIn([&] {
    SessionOptions o;
    o.Dynamic = true;
    auto got = Session::New(&o);
    ASSERT_TRUE(got) << got.error().String();
    s = std::move(*got);
  });
  ASSERT_TRUE(s);
  const std::string table = winapi::fwp::EngineOf(s->Handle())->Table();
  Sublayer low, high;
  low.ID = {0x61, 0, 0, {}};
  high.ID = {0x62, 0, 0, {}};
  high.Weight = 5;
  uint32_t next = 1;
  auto add = [&](const std::string& name, const Sublayer& sl, uint64_t weight,
                 const LayerID& layer = LayerALEAuthConnectV4) {
    Rule r;
    r.ID = {next++, 0, 0, {}};
    r.Name = name;
    r.Layer = layer;
    r.Sublayer = sl.ID;
    r.Weight = weight;
    r.Action = Action::Permit;
    r.Conditions = {{FieldIPRemotePort, MatchType::Equal, uint16_t(1000 + next)}};
    base::Error err;
    ns->RunIn([&] { err = s->AddRule(r); });
    EXPECT_EQ(err, nullptr) << name << ": " << err.String();
    return r.ID;
  };
  // The comments of a chain with their handles, in order.
  auto chain = [&](const char* c) {
    return ns->MustRun("nft -a list chain inet " + table + " " + c +
                       " | sed -n 's/.*comment \"\\(.*\\)\" # handle \\([0-9]*\\)/\\1=\\2/p' | "
                       "tr '\\n' ' '");
  };
  ns->RunIn([&] {
    ASSERT_EQ(s->AddSublayer(low), nullptr);
    ASSERT_EQ(s->AddSublayer(high), nullptr);
  });
  add("a", low, 10);
  add("b", low, 0);
  RuleID c = add("c", low, 10);  // after a: equal weight, added later
  add("d", high, 0);             // the heavier sublayer comes first
  add("in", low, 0, LayerALEAuthRecvAcceptV4);
  add("e", low, 20);
  std::string before = chain("connect");
  std::string names = std::regex_replace(before, std::regex("=[0-9]+"), "");
  EXPECT_EQ(names, "d e a c b ") << ns->Run("nft -a list ruleset").second;
  EXPECT_EQ(std::regex_replace(chain("recv_accept"), std::regex("=[0-9]+"), ""), "in ");
  base::Error err;
  ns->RunIn([&] { err = s->DeleteRule(c); });
  ASSERT_EQ(err, nullptr) << err.String();
  EXPECT_EQ(chain("connect"), std::regex_replace(before, std::regex("c=[0-9]+ "), ""));
  ns->RunIn([&] { err = s->DeleteRule(c); });
  EXPECT_EQ(winapi::ErrnoOf(err), winapi::fwp::FWP_E_FILTER_NOT_FOUND);
}

}  // namespace
}  // namespace wfp
