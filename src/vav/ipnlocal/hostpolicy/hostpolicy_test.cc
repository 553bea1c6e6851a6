// System policy from the machine's real sources reaching a backend: registry values under a
// private registry root and a JSON policy file, read through the process-wide policy client.
// A binary of its own, as the process-wide client and its registry root are global.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/source/testutil_test.h"
#include "util/syspolicy/syspolicy.h"
#include "vav/ipnlocal/cache_test_peer_test.h"
#include "vav/ipnlocal/state_fakes_test.h"
#include "winapi/registry.h"

namespace ipnlocal {
namespace {

namespace pkey = util::syspolicy::pkey;
using namespace std::chrono_literals;

constexpr std::string_view kPolicyKey = "SOFTWARE\\Policies\\Brackwood";

class HostPolicyTest : public ::testing::Test {
 protected:
  // One registry root for the process, filled before the first policy read, then the file.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    root_ = new util::syspolicy::source::testing::WinapiRoot();
    auto k = winapi::Key::Create(winapi::HKEY::kLocalMachine, kPolicyKey, winapi::KEY_ALL_ACCESS);
    ASSERT_TRUE(k);
    ASSERT_FALSE(k->SetStringValue(pkey::EnableIncomingConnections, "never"));
    ASSERT_FALSE(k->SetStringValue(pkey::EnableLarkspireDNS, "always"));
    ASSERT_FALSE(k->SetStringValue(pkey::ExitNodeAllowLANAccess, "always"));
    ASSERT_FALSE(k->SetStringValue(pkey::CheckUpdates, "always"));
    ASSERT_FALSE(k->SetStringValue(pkey::ExitNodeID, "auto:any"));
    ASSERT_FALSE(k->SetDWordValue(pkey::AlwaysOn, 1));
    ASSERT_FALSE(k->SetStringValue(pkey::ReconnectAfter, "30m"));
    // Reading once makes the registry the policy's first source.
    (void)util::syspolicy::Client().GetBoolean(pkey::AlwaysOn, false);
    const std::string path = root_->path() + "/policy.json";
    std::ofstream(path) << R"({"UnattendedMode": "always", "UseLarkspireSubnets": "never",
                              "Hostname": "from-file"})";
    ::chmod(path.c_str(), 0644);
    ASSERT_FALSE(util::syspolicy::LoadJSONPolicyFile("JSONFile", path));
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the machine registry fixture needs root";
    b = std::make_unique<LocalBackend>(
        LocalBackend::Options{.Logf = logs.Logf(), .Clock = &clock});  // the process-wide client
  }

  static inline util::syspolicy::source::testing::WinapiRoot* root_ = nullptr;
  base::FakeClock clock;
  types::logger::testing::Capture logs;
  std::unique_ptr<LocalBackend> b;
};

TEST_F(HostPolicyTest, RegistryAndFileForceThePreferences) {
  b->SetPrefs(statetest::LoggedIn(1, /*wantRunning=*/false));
  auto p = b->Prefs();
  // The registry's rows.
  EXPECT_TRUE(p->ShieldsUp);
  EXPECT_TRUE(p->CorpDNS);
  EXPECT_TRUE(p->ExitNodeAllowLANAccess);
  EXPECT_TRUE(p->AutoUpdate.Check);
  // The file's.
  EXPECT_TRUE(p->ForceDaemon);
  EXPECT_FALSE(p->RouteAll);
  EXPECT_EQ(p->Hostname, "from-file");
  // The exit node and always-on.
  EXPECT_EQ(p->AutoExitNode, vav::kAnyExitNode);
  EXPECT_EQ(p->ExitNodeID, larkcfg::StableNodeID("auto:any"));
  EXPECT_TRUE(p->WantRunning);
}

// While running, a registry edit reaches the backend through the policy watch; a user who
// turns the node off under always-on is reconnected after ReconnectAfter.
TEST_F(HostPolicyTest, ChangesApplyWhileRunningAndAlwaysOnReconnects) {
  b->SetPrefs(statetest::LoggedIn(1, /*wantRunning=*/true));
  auto unregister = CacheTestPeer::RegisterPolicyWatch(*b);
  ASSERT_TRUE(unregister);
  ASSERT_TRUE(b->Prefs()->ShieldsUp);

  auto k = winapi::Key::Open(winapi::HKEY::kLocalMachine, kPolicyKey, winapi::KEY_ALL_ACCESS);
  ASSERT_TRUE(k);
  ASSERT_FALSE(k->SetStringValue(pkey::EnableIncomingConnections, "always"));
  bool followed = false;
  // The policy reloads 5 s after the registry's notification; the change is logged just after
  // the preferences change.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !followed && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    followed =
        !b->Prefs()->ShieldsUp && !logs.Matching("syspolicy: changed profile prefs: ").empty();
  }
  EXPECT_TRUE(followed) << "ShieldsUp still forced on, or the change was not logged";
  EXPECT_EQ(logs.Matching("syspolicy: changed profile prefs: ").size(), 1u);
  (void)k->SetStringValue(pkey::EnableIncomingConnections, "never");

  vav::MaskedPrefs off;
  off.WantRunningSet = true;
  off.WantRunning = false;
  auto r = b->EditPrefsAs(off, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_FALSE(b->Prefs()->WantRunning);
  clock.Advance(29 * base::Minute);
  EXPECT_FALSE(b->Prefs()->WantRunning);
  clock.Advance(base::Minute);
  EXPECT_TRUE(b->Prefs()->WantRunning);
  (*unregister)();
}

}  // namespace
}  // namespace ipnlocal
