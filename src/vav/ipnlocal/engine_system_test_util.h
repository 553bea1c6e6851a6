// Test support without gtest (fuzzers use it too): the real userspace engine over the fake TUN
// device and a static network monitor, its components registered in a system as the daemon's
// start-up registers them.
#pragma once

#include <any>
#include <memory>

#include "base/errors.h"
#include "lkd/lkd.h"
#include "net/dns/manager.h"
#include "net/lkdial/lkdial.h"
#include "net/lktun/lktun.h"
#include "net/netmon/netmon.h"
#include "types/logger/logger.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/router/router.h"
#include "wgengine/wgengine.h"

namespace ipnlocal::testutil {

// The real engine's components registered in sys as the daemon's start-up does.
inline void RegisterEngineComponent(lkd::System& sys, std::any v) {
  if (auto* w = std::any_cast<net::lktun::Wrapper*>(&v)) {
    // The engine owns the wrapper; the registry only refers to it.
    sys.Set(std::shared_ptr<net::lktun::Wrapper>(std::shared_ptr<void>(), *w));
  } else if (auto* c = std::any_cast<std::shared_ptr<wgengine::magicsock::EngineConn>>(&v)) {
    if (auto conn = std::dynamic_pointer_cast<wgengine::magicsock::Conn>(*c)) sys.Set(conn);
  } else if (auto* d = std::any_cast<std::shared_ptr<net::dns::Manager>>(&v)) {
    if (*d) sys.Set(*d);
  } else if (auto* r = std::any_cast<std::shared_ptr<wgengine::router::Router>>(&v)) {
    if (*r) sys.Set(*r);
  } else if (auto* dl = std::any_cast<std::shared_ptr<net::lkdial::Dialer>>(&v)) {
    if (*dl) sys.Set(*dl);
  } else if (auto* m = std::any_cast<std::shared_ptr<net::netmon::Monitor>>(&v)) {
    if (*m) sys.Set(*m);
  }
}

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
  c.SetSubsystem = [s = sys.get()](std::any v) { RegisterEngineComponent(*s, std::move(v)); };
  c.NewMagicConn = [](wgengine::magicsock::EngineConnOptions o) {
    return wgengine::magicsock::Conn::NewEngineConn(std::move(o));
  };
  auto e = wgengine::NewUserspaceEngine(std::move(logf), std::move(c));
  if (!e) return e;
  sys->Set(*e);
  return e;
}

}  // namespace ipnlocal::testutil
