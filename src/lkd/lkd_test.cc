#include "lkd/lkd.h"

#include <gtest/gtest.h>

#include "health/tracker.h"
#include "net/lktun/lktun.h"
#include "net/netmon/netmon.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/state_store.h"
#include "wgengine/router/router.h"

namespace lkd {
namespace {

// A TUN device that is not the fake one: reads nothing, swallows writes.
class RealTun final : public wireguard::tun::Device {
 public:
  wireguard::tun::IoResult Read(std::span<uint8_t>,
                                std::span<wireguard::tun::ReadPacket>) override {
    // Fails at once instead of blocking, so a reader of this device never waits for a packet.
    return {0, base::NewError("closed")};
  }
  int BatchSize() override { return 1; }
  base::Error Close() override { return nullptr; }
  base::Chan<wireguard::tun::Event> Events() override { return events_; }
  base::Result<int> MTU() override { return 1280; }
  base::Result<std::string> Name() override { return std::string("real0"); }
  wireguard::tun::IoResult Write(std::span<const std::span<uint8_t>> bufs, int,
                                 std::span<const uint8_t> = {}) override {
    // Claims every buffer as written: three buffers give a count of 3 and no error.
    return {static_cast<int>(bufs.size()), nullptr};
  }

 private:
  base::Chan<wireguard::tun::Event> events_{1};
};

// One object that is both a router and a state store: the router interface is tested first.
class RouterAndStore final : public wgengine::router::Router, public vav::StateStore {
 public:
  base::Error Up() override { return nullptr; }
  base::Error Set(const wgengine::router::Config*) override { return nullptr; }
  base::Error Close() override { return nullptr; }
  base::Result<std::string> ReadState(const vav::StateKey&) override {
    return std::unexpected(vav::ErrStateMissing);
  }
  base::Error WriteState(const vav::StateKey&, std::optional<std::string_view>) override {
    return nullptr;
  }
  std::string String() const override { return "RouterAndStore"; }
};
using Policy = util::syspolicy::policyclient::NoPolicyClient;
// Matches no branch of the dispatch, so storing it reaches the final "unknown type" case.
struct Unknown {};

std::shared_ptr<net::lktun::Wrapper> wrap(std::unique_ptr<wireguard::tun::Device> dev) {
  return net::lktun::Wrapper::Wrap(types::logger::Discard, std::move(dev), nullptr, nullptr);
}

TEST(System, NewSystemHasBusAndHealthTrackerOnly) {
  auto sys = NewSystem();
  EXPECT_TRUE(sys->Bus.IsSet());
  EXPECT_NE(sys->Bus.Get(), nullptr);
  EXPECT_TRUE(sys->HealthTracker.IsSet());  // set even while no health provider exists
  EXPECT_FALSE(sys->Engine.IsSet());
  EXPECT_FALSE(sys->NetMon.IsSet());
  EXPECT_FALSE(sys->NetstackRouter.IsSet());
  EXPECT_FALSE(sys->IsNetstack());
  EXPECT_FALSE(sys->IsNetstackRouter());
  // GetOK reports an unset slot as a value, where Get would end the process.
  EXPECT_EQ(sys->Engine.GetOK(), std::nullopt);
  sys->Bus.Get()->Close();
}

TEST(System, SlotsAcceptTheSameValueAgain) {
  auto sys = NewSystem();
  auto mon = net::netmon::Monitor::NewStatic();
  sys->Set(mon);
  // The slot compares pointers, so this passes only because it is the same monitor object.
  sys->Set(mon);
  EXPECT_EQ(sys->NetMon.Get(), mon);
  // A stored false counts as set, yet the router answer then falls through to IsNetstack, which is
  // false here without a TUN.
  sys->NetstackRouter.Set(false);
  EXPECT_TRUE(sys->NetstackRouter.IsSet());
  EXPECT_FALSE(sys->IsNetstackRouter());
  sys->Bus.Get()->Close();
}

TEST(System, DispatchOrder) {
  auto sys = NewSystem();
  auto both = std::make_shared<RouterAndStore>();
  sys->Set(both);  // the router interface is tested before the state store's
  EXPECT_TRUE(sys->Router.IsSet());
  EXPECT_FALSE(sys->StateStore.IsSet());
  auto pol = std::make_shared<Policy>();
  sys->Set(pol);
  EXPECT_EQ(sys->PolicyClient.Get(), pol);
  EXPECT_EQ(sys->PolicyClientOrDefault(), pol);
  sys->Bus.Get()->Close();
}

TEST(System, FakeTunMakesNetstackOnly) {
  auto sys = NewSystem();
  auto real = wrap(std::make_unique<RealTun>());
  sys->Set(real);
  EXPECT_FALSE(sys->IsNetstack());
  EXPECT_EQ(sys->Tun.Get(), real);
  // A second System is needed: the Tun slot of the first already holds a different wrapper, and a
  // second one would stop the process.
  auto sys2 = NewSystem();
  auto fake = wrap(net::lktun::NewFake());
  sys2->Set(fake);
  EXPECT_TRUE(sys2->IsNetstack());
  EXPECT_TRUE(sys2->IsNetstackRouter());  // NetstackRouter unset
  (void)real->Close();
  (void)fake->Close();
  sys->Bus.Get()->Close();
  sys2->Bus.Get()->Close();
}

TEST(System, ProvidersFillTrackerAndDefaultPolicy) {
  // A copy of the whole table, restored below. The checks in between are EXPECTs, which continue
  // after a failure, so the restore is still reached.
  Providers saved = SubsystemProviders();
  auto def = std::make_shared<Policy>();
  SubsystemProviders().DefaultPolicyClient = [def] { return def; };
  SubsystemProviders().NewTracker = [](const std::shared_ptr<util::eventbus::Bus>& b) {
    EXPECT_NE(b, nullptr);
    return health::NewTracker(b);
  };
  // Has to follow the assignments above, because the tracker is made while the System is being
  // built.
  auto sys = NewSystem();
  EXPECT_NE(sys->HealthTracker.Get(), nullptr);
  EXPECT_EQ(sys->PolicyClientOrDefault(), def);
  SubsystemProviders() = saved;
  sys->Bus.Get()->Close();
}

TEST(SystemDeath, Misuse) {
  // Each death check re-runs this test in a fresh process up to its own statement, rather than
  // continuing from a bare fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewSystemWithBus(nullptr), "nil eventbus");
  auto sys = NewSystem();
  EXPECT_DEATH(sys->Engine.Get(), "wgengine::Engine is not set");
  // Pointer slots print a leading star and interface slots do not; the star is escaped because the
  // expected text is a regular expression.
  EXPECT_DEATH(sys->NetMon.Get(), "\\*net::netmon::Monitor is not set");
  sys->Set(net::netmon::Monitor::NewStatic());
  // A second static monitor is a different object, so identity comparison rejects it. The failing
  // call runs in the child process, leaving the slot here unchanged.
  EXPECT_DEATH(sys->Set(net::netmon::Monitor::NewStatic()),
               "\\*net::netmon::Monitor is already set");
  sys->NetstackRouter.Set(true);
  // The bool slot compares by value: true followed by false is a conflict, while a second true
  // would be accepted.
  EXPECT_DEATH(sys->NetstackRouter.Set(false), "bool is already set");
  EXPECT_DEATH(sys->Set(std::make_shared<Unknown>()), "unknown type \\*lkd::.*Unknown");
  EXPECT_DEATH(sys->Set(nullptr), "unknown type <nil>");
  // NewSystem has already stored a bus, so any other bus conflicts with it.
  EXPECT_DEATH(sys->Set(util::eventbus::New()), "is already set");
  sys->Bus.Get()->Close();
}

}  // namespace
}  // namespace lkd
