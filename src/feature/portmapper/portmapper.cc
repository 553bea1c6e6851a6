#include "feature/portmapper/portmapper.h"

#include "feature/feature.h"
#include "net/netmon/netmon.h"
#include "net/portmapper/portmapper.h"

namespace feature::portmapper {
namespace {

[[maybe_unused]] const bool kRegistered = [] {
  if (!feature::Register("portmapper")) return false;
  net::portmapper::portmappertype::HookNewPortMapper.Set(newPortMapper);
  return true;
}();

}  // namespace

std::shared_ptr<net::portmapper::portmappertype::Client> newPortMapper(
    types::logger::Logf logf, std::shared_ptr<util::eventbus::Bus> bus,
    std::shared_ptr<net::netmon::Monitor> netMon, std::function<bool()> disableUPnP,
    std::function<bool()> onlyTCP443) {
  net::portmapper::DebugKnobs knobs;
  knobs.DisableUPnPFunc = std::move(disableUPnP);
  knobs.DisableAll = std::move(onlyTCP443);
  net::portmapper::Config cfg;
  cfg.EventBus = std::move(bus);
  cfg.Logf = std::move(logf);
  cfg.NetMon = netMon;
  cfg.Debug = knobs;
  auto c = net::portmapper::Client::NewClient(std::move(cfg));
  std::weak_ptr<net::netmon::Monitor> mon = netMon;
  c->SetGatewayLookupFunc([mon]() -> net::portmapper::GatewayAndSelf {
    auto m = mon.lock();
    if (!m) return {};
    auto g = m->GatewayAndSelfIP();
    return {g.gw, g.self, g.ok};
  });
  return c;
}

}  // namespace feature::portmapper
