#include "lkd/lkd.h"

#include <gtest/gtest.h>

#include "util/syspolicy/policyclient/policyclient.h"

// Stand-ins for the components of later subsystems, complete only in this test.
namespace net::netmon {
class Monitor {};
}  // namespace net::netmon
namespace wgengine {
class Engine {
 public:
  virtual ~Engine() = default;
};
}  // namespace wgengine
namespace router {
class Router {
 public:
  virtual ~Router() = default;
};
}  // namespace router
namespace health {
class Tracker {};
}  // namespace health
namespace lktun {
class Device {
 public:
  virtual ~Device() = default;
};
class Wrapper {
 public:
  explicit Wrapper(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  std::shared_ptr<Device> Unwrap() const { return d_; }

 private:
  std::shared_ptr<Device> d_;
};
}  // namespace lktun

namespace lkd {
namespace {

class RealTun : public lktun::Device {};
class FakeTun : public lktun::Device, public ft {
 public:
  bool IsFakeTun() const override { return true; }
};
class EngineAndRouter : public wgengine::Engine, public router::Router {};
using Policy = util::syspolicy::policyclient::NoPolicyClient;
struct Unknown {};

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
  EXPECT_EQ(sys->Engine.GetOK(), std::nullopt);
  sys->Bus.Get()->Close();
}

TEST(System, SlotsAcceptTheSameValueAgain) {
  auto sys = NewSystem();
  auto mon = std::make_shared<net::netmon::Monitor>();
  sys->Set(mon);
  sys->Set(mon);
  EXPECT_EQ(sys->NetMon.Get(), mon);
  sys->NetstackRouter.Set(false);
  EXPECT_TRUE(sys->NetstackRouter.IsSet());
  EXPECT_FALSE(sys->IsNetstackRouter());
  sys->Bus.Get()->Close();
}

TEST(System, DispatchOrder) {
  auto sys = NewSystem();
  auto both = std::make_shared<EngineAndRouter>();
  sys->Set(both);  // the engine interface is tested first
  EXPECT_TRUE(sys->Engine.IsSet());
  EXPECT_FALSE(sys->Router.IsSet());
  auto pol = std::make_shared<Policy>();
  sys->Set(pol);
  EXPECT_EQ(sys->PolicyClient.Get(), pol);
  EXPECT_EQ(sys->PolicyClientOrDefault(), pol);
  sys->Bus.Get()->Close();
}

TEST(System, FakeTunMakesNetstackOnly) {
  auto sys = NewSystem();
  sys->Set(std::make_shared<lktun::Wrapper>(std::make_shared<RealTun>()));
  EXPECT_FALSE(sys->IsNetstack());
  auto sys2 = NewSystem();
  sys2->Set(std::make_shared<lktun::Wrapper>(std::make_shared<FakeTun>()));
  EXPECT_TRUE(sys2->IsNetstack());
  EXPECT_TRUE(sys2->IsNetstackRouter());  // NetstackRouter unset
  sys->Bus.Get()->Close();
  sys2->Bus.Get()->Close();
}

TEST(System, ProvidersFillTrackerAndDefaultPolicy) {
  Providers saved = SubsystemProviders();
  auto def = std::make_shared<Policy>();
  SubsystemProviders().DefaultPolicyClient = [def] { return def; };
  SubsystemProviders().NewTracker = [](const std::shared_ptr<util::eventbus::Bus>& b) {
    EXPECT_NE(b, nullptr);
    return std::make_shared<health::Tracker>();
  };
  auto sys = NewSystem();
  EXPECT_NE(sys->HealthTracker.Get(), nullptr);
  EXPECT_EQ(sys->PolicyClientOrDefault(), def);
  SubsystemProviders() = saved;
  sys->Bus.Get()->Close();
}

TEST(SystemDeath, Misuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewSystemWithBus(nullptr), "nil eventbus");
  auto sys = NewSystem();
  EXPECT_DEATH(sys->Engine.Get(), "wgengine::Engine is not set");
  EXPECT_DEATH(sys->NetMon.Get(), "\\*net::netmon::Monitor is not set");
  sys->Set(std::make_shared<net::netmon::Monitor>());
  EXPECT_DEATH(sys->Set(std::make_shared<net::netmon::Monitor>()),
               "\\*net::netmon::Monitor is already set");
  sys->NetstackRouter.Set(true);
  EXPECT_DEATH(sys->NetstackRouter.Set(false), "bool is already set");
  EXPECT_DEATH(sys->Set(std::make_shared<Unknown>()), "unknown type \\*lkd::.*Unknown");
  EXPECT_DEATH(sys->Set(nullptr), "unknown type <nil>");
  EXPECT_DEATH(sys->Set(util::eventbus::New()), "is already set");
  sys->Bus.Get()->Close();
}

}  // namespace
}  // namespace lkd
