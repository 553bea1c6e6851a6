// A real DNS manager for the stack's tests, whose resolver knows a.ts.example. as 100.64.0.1.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/netip/netip.h"
#include "health/tracker.h"
#include "net/dns/config.h"
#include "net/dns/manager.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"

namespace wgengine::netstack::testdns {

// A configurator that accepts everything, for a real DNS manager.
class NullOS final : public net::dns::OSConfigurator {
 public:
  base::Error SetDNS(const net::dns::OSConfig&) override { return nullptr; }
  bool SupportsSplitDNS() override { return true; }
  base::Result<net::dns::OSConfig> GetBaseConfig() override { return net::dns::OSConfig{}; }
  base::Error Close() override { return nullptr; }
};

// A DNS manager whose resolver knows a.ts.example. as 100.64.0.1.
struct DNS {
  std::shared_ptr<util::eventbus::Bus> bus = util::eventbus::New();
  std::shared_ptr<net::dns::Manager> m;
  DNS() {
    auto d = std::make_shared<net::lkdial::Dialer>();
    d->SetNetMon(net::netmon::Monitor::NewStatic());
    m = net::dns::NewManager(types::logger::Discard, std::make_shared<NullOS>(),
                             health::NewTracker(bus), d, nullptr, nullptr, bus, "");
    net::dns::Config c;
    c.Routes["ts.example."] = {};
    net::dns::HostMap::Builder b;
    std::vector<base::netip::Addr> ips{base::netip::MustParseAddr("100.64.0.1")};
    b.Set("a.ts.example.", ips);
    c.Hosts = b.Build();
    EXPECT_FALSE(m->Set(c));
  }
  ~DNS() {
    m->Down();
    bus->Close();
  }
};

}  // namespace wgengine::netstack::testdns
