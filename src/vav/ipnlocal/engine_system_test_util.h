// Test support without gtest (fuzzers use it too): the real userspace engine over the fake TUN
// device and a static network monitor, its components registered in a system as the daemon's
// start-up registers them.
#pragma once

#include <memory>

#include "base/errors.h"
#include "lkd/lkd.h"
#include "net/netmon/netmon.h"
#include "types/logger/logger.h"
#include "util/usermetric/usermetric.h"
#include "vav/ipnlocal/engine_components.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/wgengine.h"

namespace ipnlocal::testutil {

// A real userspace engine for sys (its bus and health tracker, metrics in metrics), set in
// sys with its components.
inline base::Result<std::shared_ptr<wgengine::Engine>> NewEngineIn(
    const std::shared_ptr<lkd::System>& sys, types::logger::Logf logf,
    util::usermetric::Registry* metrics) {
  wgengine::Config c;
  c.NetMon = net::netmon::Monitor::NewStatic();
  c.Metrics = metrics;
  c.EventBus = sys->Bus.Get();
  c.HealthTracker = sys->HealthTracker.Get();
  // The dialer and monitor are the engine's own here: the registry has none before it.
  c.SetSubsystem = [s = sys.get()](std::any v) {
    RegisterEngineComponent(*s, std::move(v), {.DialerAndMonitor = true});
  };
  c.NewMagicConn = [](wgengine::magicsock::EngineConnOptions o) {
    return wgengine::magicsock::Conn::NewEngineConn(std::move(o));
  };
  auto e = wgengine::NewUserspaceEngine(std::move(logf), std::move(c));
  if (!e) return e;
  sys->Set(*e);
  return e;
}

}  // namespace ipnlocal::testutil
