/*
 * Runs the backend's start path against a fake node and checks what reaches the control client.
 * Each test builds its own Node, usually seeds preferences or a configuration, starts the backend,
 * and then inspects the options and call counts recorded by the numbered fake clients. Together
 * they cover login, restart, machine key creation, the protection of the stored login state, auth
 * keys from files, and factory errors. Build has to succeed before anything else is used.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/conffile/conffile.h"
#include "vav/ipnlocal/core_fixture_test.h"

namespace ipnlocal {
namespace {

using coretest::Node;

// Stored preferences that want to run, with a node key.
vav::PrefsView runningPrefs(bool loggedOut = false) {
  // The node key matters as much as WantRunning: without it, and with no configuration file,
  // startLocked would not call Login. The "stored" ID lets tests tell this login state from one
  // passed in by a caller.
  auto p = vav::NewPrefs();
  p->WantRunning = true;
  p->LoggedOut = loggedOut;
  p->ControlURL = "https://control.example";
  auto persist = std::make_shared<types::persist::Persist>();
  persist->PrivateNodeKey = types::key::NewNode();
  persist->NodeID = larkcfg::StableNodeID("stored");
  p->Persist = persist;
  return p->View();
}

TEST(Start, MakesAClientThroughTheFactoryAndLogsIn) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr) << n.logs.All();
  CoreTestPeer::SavePrefs(*n.b, runningPrefs());
  vav::Options o;
  o.FrontendLogID = "fe-id";
  o.AuthKey = "lkauth-secret-123";
  ASSERT_EQ(CoreTestPeer::Start(*n.b, o), nullptr) << n.logs.All();
  ASSERT_EQ(n.NumClients(), 1u);
  auto* cc = n.Client(0);
  const auto& opts = cc->opts;
  EXPECT_EQ(opts.ServerURL, "https://control.example");
  EXPECT_EQ(opts.AuthKey, "lkauth-secret-123");
  EXPECT_EQ(opts.Persist.NodeID, larkcfg::StableNodeID("stored"));
  ASSERT_TRUE(opts.Hostinfo);
  EXPECT_EQ(opts.Hostinfo->BackendLogID, "be-log-id");
  EXPECT_EQ(opts.Hostinfo->FrontendLogID, "fe-id");
  EXPECT_EQ(opts.Hostinfo->Userspace.String(), "true");  // the fake TUN device: netstack only
  EXPECT_EQ(opts.Observer, n.b.get());
  // Read by index because controlDebugFlags puts it ahead of any flags from the environment.
  EXPECT_EQ(opts.DebugFlags.at(0), "netstack");
  EXPECT_NE(opts.DiscoPublicKey, types::key::DiscoPublic{});
  ASSERT_TRUE(opts.GetMachinePrivateKey);
  // The options carry a function rather than the key, so the test has to call it to see the key.
  auto mk = opts.GetMachinePrivateKey();
  ASSERT_TRUE(mk);
  EXPECT_FALSE(mk->IsZero());  // WantRunning made the machine key
  EXPECT_EQ(cc->Count("Login:0"), 1);
  EXPECT_EQ(cc->Count("SetLKAHead"), 1);
  EXPECT_FALSE(CoreTestPeer::IgnoreUpdates(*n.b));
  EXPECT_FALSE(n.logs.Has("lkauth-secret-123"));  // the auth key is never logged
}

TEST(Start, TwiceShutsTheFirstClientDown) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr);
  ASSERT_EQ(CoreTestPeer::Start(*n.b, {}), nullptr);
  ASSERT_EQ(CoreTestPeer::Start(*n.b, {}), nullptr);
  ASSERT_EQ(n.NumClients(), 2u);
  // Read without waiting, so the first client's Shutdown has to finish before the second Start
  // returns. A count of exactly 1 also shows that the two resets on the start path don't shut it
  // down twice.
  EXPECT_EQ(n.Client(0)->Count("Shutdown"), 1);
  EXPECT_EQ(n.Client(1)->Count("Shutdown"), 0);
  EXPECT_EQ(CoreTestPeer::CC(*n.b).get(), n.Client(1));
}

// WantRunning and the node key are both set, so the logged-out flag alone holds Login back. The
// client is still created.
TEST(Start, LoggedOutNeverLogsIn) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr);
  CoreTestPeer::SavePrefs(*n.b, runningPrefs(/*loggedOut=*/true));
  ASSERT_EQ(CoreTestPeer::Start(*n.b, {}), nullptr);
  EXPECT_EQ(n.Client(0)->Count("Login:0"), 0);
}

// No preferences are saved first, so initMachineKeyLocked is skipped. The key must be absent both
// in memory and in the store.
TEST(Start, WithoutWantRunningNoMachineKeyIsMade) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr);
  ASSERT_EQ(CoreTestPeer::Start(*n.b, {}), nullptr);
  EXPECT_TRUE(n.b->machinePrivateKey().IsZero());
  EXPECT_FALSE(n.store->ReadState(kMachineKeyStateKey));
}

TEST(Start, UpdatePrefsKeepTheStoredPersist) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr);
  CoreTestPeer::SavePrefs(*n.b, runningPrefs());
  vav::Options o;
  o.UpdatePrefs = vav::NewPrefs();
  o.UpdatePrefs->ControlURL = "https://other.example";
  // The update carries a login state of its own, which must lose to the stored one, while its
  // control URL must win.
  auto forged = std::make_shared<types::persist::Persist>();
  forged->NodeID = larkcfg::StableNodeID("forged");
  o.UpdatePrefs->Persist = forged;
  ASSERT_EQ(CoreTestPeer::Start(*n.b, o), nullptr);
  auto raw = CoreTestPeer::RawPrefs(*n.b);
  ASSERT_TRUE(raw->Persist);
  EXPECT_EQ(raw->Persist->NodeID, larkcfg::StableNodeID("stored"));
  EXPECT_EQ(raw.ControlURL(), "https://other.example");
  // The new URL has to reach the client made by this same start, not just the stored preferences.
  EXPECT_EQ(n.Client(0)->opts.ServerURL, "https://other.example");
}

// A configuration file whose auth key names another file.
std::shared_ptr<vav::conffile::Config> confWithAuthKey(std::string key) {
  auto c = std::make_shared<vav::conffile::Config>();
  c->Path = "/test/conf";
  c->Parsed.AuthKey = std::move(key);
  return c;
}

// Three starts share one node: a readable key file, a missing one, and a key written inline.
TEST(Start, ConfigFileAuthKeyFromAFile) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr);
  // The process ID keeps test processes that run at the same time from sharing the file.
  std::string path = ::testing::TempDir() + "/core_authkey_" + std::to_string(getpid());
  {
    std::ofstream f(path);
    // The leading spaces and the newline are there to show that the key is trimmed.
    f << "  lkauth-from-file\n";
  }
  CoreTestPeer::SetConf(*n.b, confWithAuthKey("file:" + path));
  ASSERT_EQ(CoreTestPeer::Start(*n.b, {}), nullptr);
  EXPECT_EQ(n.Client(0)->opts.AuthKey, "lkauth-from-file");
  std::remove(path.c_str());

  // The missing file must fail the start before the factory is called, with the read error wrapped
  // in the prefix checked below.
  CoreTestPeer::SetConf(*n.b, confWithAuthKey("file:" + path + ".missing"));
  base::Error err = CoreTestPeer::Start(*n.b, {});
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.String().starts_with("error reading config file authKey: ")) << err.String();
  // The client of the first start is shut down all the same.
  EXPECT_TRUE(coretest::WaitFor([&] { return n.Client(0)->Count("Shutdown") == 1; }));

  CoreTestPeer::SetConf(*n.b, confWithAuthKey("lkauth-plain"));
  ASSERT_EQ(CoreTestPeer::Start(*n.b, {}), nullptr);
  // Index 1, not 2, because the failed start in between made no client.
  EXPECT_EQ(n.Client(1)->opts.AuthKey, "lkauth-plain");
}

// The factory's error must come back unchanged, with no client left installed.
TEST(Start, FactoryErrorIsReturned) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr);
  n.b->SetControlClientGetterForTesting(
      [](const control::controlclient::Options&)
          -> base::Result<std::shared_ptr<control::controlclient::Client>> {
        return std::unexpected(base::NewError("no server"));
      });
  base::Error err = CoreTestPeer::Start(*n.b, {});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(), "no server");
  EXPECT_EQ(CoreTestPeer::CC(*n.b), nullptr);
}

}  // namespace
}  // namespace ipnlocal
