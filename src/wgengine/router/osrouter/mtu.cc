// The default-route MTU monitor: the tunnel's IP MTU follows the MTU of the interface behind
// the system's best default route, less the tunnel's overhead.
#include <limits>

#include "base/format.h"
#include "net/netmon/netmon.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "winapi/errors.h"
#include "wireguard/tun/native.h"

namespace wgengine::router::osrouter {

namespace {

// Each check derives one MTU from the IPv4 and IPv6 route tables, subtracts the overhead and
// writes the result to the tunnel's interface entry of each family. monitorDefaultRoutes runs the
// first check itself and route notifications run the later ones. The MTU remembered between checks
// is the route's, before the subtraction, so an unchanged one costs no writes until Recheck clears
// it.
constexpr uint32_t kOverhead = 80;  // subtracted from the default route's MTU
constexpr uint32_t kMinMTU4 = 576;
constexpr uint32_t kMinMTU6 = 1280;

}  // namespace

base::Result<uint32_t> getDefaultRouteMTU() {
  auto [mtus, err] = net::netmon::NonLarkspireMTUs();
  if (err) return base::Unexpected(err);
  // Gives 0 for an interface missing from the map, and both loops skip such routes.
  auto mtuOf = [&](const winapi::MibIpForwardRow2& r) -> uint32_t {
    auto it = mtus.find(r.InterfaceLuid.Value);
    return it == mtus.end() ? 0 : it->second;
  };
  auto rows4 = winapi::GetIpForwardTable2(winapi::AF_INET_WIN);
  if (!rows4) return base::Unexpected(rows4.error());
  uint32_t best = std::numeric_limits<uint32_t>::max(), mtu = 0;
  for (const auto& r : *rows4) {
    uint32_t m = mtuOf(r);
    if (r.DestinationPrefix.Bits() != 0 || m == 0) continue;
    if (r.Metric < best) {
      best = r.Metric;
      mtu = m;
    }
  }
  auto rows6 = winapi::GetIpForwardTable2(winapi::AF_INET6_WIN);
  if (!rows6) return base::Unexpected(rows6.error());
  // Metrics compete only within a family, so best starts over while mtu carries the IPv4 result
  // along.
  best = std::numeric_limits<uint32_t>::max();
  for (const auto& r : *rows6) {
    uint32_t m = mtuOf(r);
    if (r.DestinationPrefix.Bits() != 0 || m == 0) continue;
    if (r.Metric < best) {
      best = r.Metric;
      // IPv6 can only lower the result: after 1500 from IPv4, a route at 1400 gives 1400 and one
      // at 9000 leaves 1500. Without an IPv4 result mtu stays 0.
      if (m < mtu) mtu = m;
    }
  }
  return mtu;
}

DefaultRouteMonitor::DefaultRouteMonitor(std::shared_ptr<wireguard::tun::NativeTun> tun)
    : tun_(std::move(tun)), luid_{tun_->LUID()} {}

base::Error DefaultRouteMonitor::check() {
  std::lock_guard<std::mutex> lock(mu_);  // one check at a time: they write the same entries
  auto got = getDefaultRouteMTU();
  if (!got) return base::Errorf("error getting default route MTU: %w", got.error());
  uint32_t mtu = *got;
  if (mtu == 0 || (mtu == remembered_ && remembered_ != 0)) return nullptr;
  // Below the overhead there is nothing to subtract from: the floors below apply.
  uint32_t inner = mtu > kOverhead ? mtu - kOverhead : 0;

  if (auto e = winapi::GetIpInterfaceEntry(winapi::AF_INET_WIN, luid_)) {
    e->NlMtu = inner;
    if (auto forced = tun_->MTU(); forced && int64_t(*forced) < int64_t(e->NlMtu)) {
      e->NlMtu = uint32_t(*forced);
    }
    // The floor comes after the device's cap and so wins over it: a route MTU of 600 leaves 520,
    // which is raised to 576.
    if (e->NlMtu < kMinMTU4) e->NlMtu = kMinMTU4;
    if (auto err = winapi::SetIpInterfaceEntry(*e)) {
      return base::Errorf("error setting v4 MTU: %w", err);
    }
    tun_->ForceMTU(int(e->NlMtu));
  } else if (!base::Is(e.error(), winapi::ErrNotFound)) {
    return base::Errorf("getting v4 interface: %w", e.error());
  }

  if (auto e = winapi::GetIpInterfaceEntry(winapi::AF_INET6_WIN, luid_)) {
    // Starts from inner again, not from the capped IPv4 value: with 1500 on the route and 1280
    // forced on the device, IPv4 gets 1280 and IPv6 1420.
    e->NlMtu = std::max(inner, kMinMTU6);
    if (auto err = winapi::SetIpInterfaceEntry(*e)) {
      return base::Errorf("error setting v6 MTU: %w", err);
    }
  } else if (!base::Is(e.error(), winapi::ErrNotFound)) {
    return base::Errorf("error getting v6 interface: %w", e.error());
  }
  // Reached only when no step failed, so after an error the next check tries both families again.
  remembered_ = mtu;
  return nullptr;
}

base::Error DefaultRouteMonitor::Recheck() {
  {
    // The inner scope releases mu_ before check() takes it; std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mu_);
    remembered_ = 0;
  }
  return check();
}

base::Error DefaultRouteMonitor::Unregister() {
  std::lock_guard<std::mutex> lock(regMu_);
  if (!reg_) return nullptr;
  auto err = winapi::CancelMibChangeNotify2(reg_);
  // The handle is dropped even if cancelling failed, so a second call returns nullptr.
  reg_.reset();
  return err;
}

base::Result<std::shared_ptr<DefaultRouteMonitor>> monitorDefaultRoutes(
    std::shared_ptr<wireguard::tun::NativeTun> tun) {
  auto m = std::make_shared<DefaultRouteMonitor>(std::move(tun));
  if (auto err = m->check()) return base::Unexpected(err);
  // The callback holds the monitor weakly: Unregister waits for running calls, and a
  // notification after the monitor is gone does nothing.
  std::weak_ptr<DefaultRouteMonitor> weak = m;
  auto reg = winapi::NotifyRouteChange2(
      winapi::AF_UNSPEC_WIN,
      [weak](winapi::MibNotificationType, const winapi::MibIpForwardRow2& row) {
        if (row.DestinationPrefix.Bits() != 0) return;
        // The error has no receiver here.
        if (auto self = weak.lock()) (void)self->check();
      },
      false);
  if (!reg) return base::Unexpected(reg.error());
  std::lock_guard<std::mutex> lock(m->regMu_);
  m->reg_ = std::move(*reg);
  return m;
}

}  // namespace wgengine::router::osrouter
