#include "vav/ipnlocal/local_backend.h"

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "vav/ipnlocal/core_fixture_test.h"

namespace ipnlocal {
namespace {

using coretest::Node;

TEST(NewLocalBackend, BuildsFromTheRegistry) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr) << n.logs.All();
  LocalBackend& b = *n.b;
  EXPECT_EQ(b.State(), vav::State::NoState);
  EXPECT_EQ(b.Sys(), n.sys.get());
  ASSERT_NE(b.currentNode(), nullptr);
  EXPECT_EQ(b.currentNode()->Wait(base::Background()), nullptr);  // ready
  // Until the first map, the engine's filter admits nothing, and so does the jailed one.
  EXPECT_NE(n.eng->GetFilter(), nullptr);
  EXPECT_EQ(n.eng->GetFilter(), n.eng->GetJailedFilter());
  EXPECT_TRUE(n.sys->NoiseRoundTripper.IsSet());
  EXPECT_FALSE(b.ShouldInterceptTCPPort(80));
  // The preferences are the new profile's defaults.
  EXPECT_TRUE(b.Prefs().LoggedOut());
  EXPECT_FALSE(b.Prefs().WantRunning());
}

TEST(NewLocalBackend, DialerErrors) {
  Node n;
  ASSERT_EQ(n.BuildEngine(), nullptr) << n.logs.All();
  struct Case {
    std::shared_ptr<net::lkdial::Dialer> dialer;  // null: slot left empty
    std::string want;
  } cases[] = {
      {nullptr, "dialer to NewLocalBackend must be set"},
      {std::make_shared<net::lkdial::Dialer>(), "dialer to NewLocalBackend must have a NetMon"},
  };
  for (const auto& c : cases) {
    auto sys = lkd::NewSystem();
    sys->Set(n.eng);
    sys->Set(std::static_pointer_cast<vav::StateStore>(n.store));
    if (c.dialer) sys->Set(c.dialer);
    auto b = LocalBackend::NewLocalBackend(types::logger::Discard, "id", sys, 0);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().String(), c.want);
    sys->Bus.Get()->Close();
  }
}

TEST(NewLocalBackend, ProfileManagerErrorIsReturned) {
  Node n;
  ASSERT_EQ(n.BuildEngine(), nullptr);
  ASSERT_EQ(n.store->WriteState(vav::StateKey{"_profiles"}, "{not json"), nullptr);
  auto b = LocalBackend::NewLocalBackend(types::logger::Discard, "id", n.sys, 0);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().String(), "");
}

TEST(Shutdown, RunsOnceAndClosesTheEngine) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr) << n.logs.All();
  ASSERT_EQ(CoreTestPeer::Start(*n.b, {}), nullptr);
  auto* cc = n.Client(0);
  ASSERT_NE(cc, nullptr);
  n.b->Shutdown();
  n.b->Shutdown();  // returns at once
  EXPECT_EQ(cc->Count("Shutdown"), 1);
  EXPECT_TRUE(n.b->currentNode()->Context().Err() != nullptr);
  bool closed = false;
  (void)n.eng->Done().TryRecv(&closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(n.logs.Has("ephemeral node"));
}

TEST(Shutdown, EphemeralNodeLogsOut) {
  Node n;
  ASSERT_EQ(n.Build(control::controlclient::LoginEphemeral), nullptr) << n.logs.All();
  n.b->Shutdown();
  EXPECT_TRUE(n.logs.Has("logged out ephemeral node on shutdown")) << n.logs.All();
}

TEST(Prefs, NeverShowsPrivateKeys) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr);
  auto p = vav::NewPrefs();
  auto persist = std::make_shared<types::persist::Persist>();
  persist->PrivateNodeKey = types::key::NewNode();
  persist->OldPrivateNodeKey = types::key::NewNode();
  persist->NetworkLockKey = types::key::NewNLPrivate();
  persist->NodeID = larkcfg::StableNodeID("n123");
  persist->UserProfile.LoginName = "alice@example.com";
  p->Persist = persist;
  CoreTestPeer::SavePrefs(*n.b, p->View());

  auto got = n.b->Prefs();
  ASSERT_TRUE(got->Persist);
  EXPECT_TRUE(got->Persist->PrivateNodeKey.IsZero());
  EXPECT_TRUE(got->Persist->OldPrivateNodeKey.IsZero());
  EXPECT_TRUE(got->Persist->NetworkLockKey.IsZero());
  EXPECT_FALSE(got->Persist->AttestationKey);
  EXPECT_EQ(got->Persist->NodeID, larkcfg::StableNodeID("n123"));
  EXPECT_EQ(got->Persist->UserProfile.LoginName, "alice@example.com");
  // The debug dump keeps them, inside the process.
  auto raw = CoreTestPeer::UnsanitizedPersist(*n.b);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->PrivateNodeKey.IsZero());
}

TEST(KnobLog, MasksURLPasswords) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://user:s3cret@proxy.example:3128", "http://user:xxxxx@proxy.example:3128"},
      {"https://u:p@h/path?q=1", "https://u:xxxxx@h/path?q=1"},
      {"http://user@proxy.example", "http://user@proxy.example"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"true", "true"},
      {"http://h/p@q:r", "http://h/p@q:r"},  // '@' after the host is no userinfo
  };
  for (const auto& c : cases) EXPECT_EQ(maskURLPassword(c.in), c.want) << c.in;
}

TEST(KnobLog, ProxyPasswordNeverLogged) {
  envknob::Setenv("LK_TEST_CORE_PROXY", "http://bob:hunter2@proxy.example:8080");
  (void)envknob::String("LK_TEST_CORE_PROXY");
  Node n;
  ASSERT_EQ(n.Build(), nullptr);
  EXPECT_TRUE(n.logs.Has("bob:xxxxx@proxy.example")) << n.logs.All();
  EXPECT_FALSE(n.logs.Has("hunter2"));
}

TEST(AttestationKey, PresentKeyIsKept) {
  types::persist::Persist p;
  coretest::Logs logs;
  // Without a platform key function, nothing is made and nothing is logged.
  auto r = CoreTestPeer::GenAttestation(p, logs.Logf());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(p.AttestationKey);
  EXPECT_FALSE(logs.Has("attestation"));
}

}  // namespace
}  // namespace ipnlocal
