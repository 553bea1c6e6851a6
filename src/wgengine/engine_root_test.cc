// An engine over a real tunnel adapter in a namespace of its own: the system's ping to a peer
// goes through the wrapper, the WireGuard device and the in-memory network to a second engine,
// whose echo responder answers.
#include <gtest/gtest.h>

#include "testing/nettest/nettest.h"
#include "wgengine/engine_test_util.h"
#include "wireguard/tun/native.h"

namespace wgengine::testing {
namespace {

namespace nettest = ::testing::nettest;

TEST(EngineRoot, SystemPingReachesAPeerOverRealTUN) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nettest::Netns::New("engine");
  ASSERT_TRUE(ns);
  std::unique_ptr<wireguard::tun::Device> dev;
  ns->RunIn([&] {
    auto d = wireguard::tun::CreateTUNWithRequestedGUID("lke0", nullptr, 1280);
    ASSERT_TRUE(d.has_value()) << d.error().String();
    dev = std::move(*d);
  });
  ASSERT_TRUE(dev);
  ns->MustRun("ip addr add 100.64.0.1/32 dev lke0 && ip route add 100.64.0.2/32 dev lke0");

  wdt::MemNet net;
  Node a(net, 1, "100.64.0.1");
  Node b(net, 2, "100.64.0.2");
  auto c = a.Options(nullptr);
  c.Tun = std::move(dev);
  a.tun = nullptr;  // the real adapter stands in its place
  auto e = NewUserspaceEngine(a.rec.Logf(), std::move(c));
  ASSERT_TRUE(e) << e.error().String();
  a.eng = *e;
  a.wrapper->Start();
  a.eng->SetFilter(TestFilter("100.64.0.1/32"));
  ASSERT_EQ(b.Build(nullptr, /*respondToPing=*/true), nullptr);
  ASSERT_EQ(a.Reconfig(), nullptr);
  ASSERT_EQ(b.Reconfig(), nullptr);
  Mesh({&a, &b});

  auto [rc, out] = ns->Run("ping -c3 -i0.2 -W3 100.64.0.2");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("3 received"), std::string::npos) << out;
  auto peer = a.eng->PeerByKey(b.pub);
  ASSERT_TRUE(peer);
  EXPECT_GT(peer->RxBytes(), 0u);
  a.eng->Close();
  b.eng->Close();
}

}  // namespace
}  // namespace wgengine::testing
