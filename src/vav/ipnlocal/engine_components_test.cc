#include "vav/ipnlocal/engine_components.h"

#include <gtest/gtest.h>

#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "types/logger/logger.h"
#include "wgengine/router/router.h"

namespace ipnlocal {
namespace {

// The rules that tell the daemon's registration from the tests': a router stored at start-up
// stays (another value in a set slot stops the process), and the dialer and monitor are stored
// only when asked for. Null components and foreign values leave every slot empty.
TEST(EngineComponents, RulesDecideWhatIsStored) {
  auto ours = wgengine::router::NewFake(types::logger::Discard),
       engines = wgengine::router::NewFake(types::logger::Discard);
  auto dialer = std::make_shared<net::lkdial::Dialer>();
  auto mon = net::netmon::Monitor::NewStatic();
  struct Case {
    const char* name;
    bool routerFirst;
    EngineComponentRules rules;
    std::shared_ptr<wgengine::router::Router> wantRouter;
    bool wantDialerAndMonitor;
  } cases[] = {
      {"daemon, router stored first", true, {.RouterOnlyIfUnset = true}, ours, false},
      {"daemon, netstack only", false, {.RouterOnlyIfUnset = true}, engines, false},
      {"tests", false, {.DialerAndMonitor = true}, engines, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sys = lkd::NewSystem();
    if (c.routerFirst) sys->Set(ours);
    for (std::any v : {std::any(engines), std::any(dialer), std::any(mon),
                       std::any(std::shared_ptr<net::dns::Manager>()), std::any(42)})
      RegisterEngineComponent(*sys, std::move(v), c.rules);
    EXPECT_EQ(sys->Router.GetOK().value_or(nullptr), c.wantRouter);
    EXPECT_EQ(sys->Dialer.IsSet(), c.wantDialerAndMonitor);
    EXPECT_EQ(sys->NetMon.IsSet(), c.wantDialerAndMonitor);
    EXPECT_FALSE(sys->DNSManager.IsSet());
  }
}

}  // namespace
}  // namespace ipnlocal
