// The OS router over the native tunnel device.
#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "base/time.h"
#include "wgengine/router/osrouter/firewall.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "wireguard/tun/native.h"

namespace wgengine::router::osrouter {

namespace {

class winRouter final : public Router {
 public:
  winRouter(const NewOpts& opts, std::shared_ptr<wireguard::tun::NativeTun> tun, winapi::GUID guid)
      : logf_(opts.Logf),
        netMon_(opts.NetMon),
        health_(opts.Health),
        nativeTun_(std::move(tun)),
        firewall_(std::make_shared<firewallTweaker>(logf_, guid)) {}

  ~winRouter() override { Close(); }

  base::Error Up() override {
    firewall_->set({}, std::nullopt, std::nullopt);
    base::Time start = base::Now();
    auto m = monitorDefaultRoutes(nativeTun_);
    base::Duration elapsed = base::Since(start).Round(base::Millisecond);
    {
      std::lock_guard<std::mutex> lock(mu_);
      routeChangeCallback_ = m ? std::move(*m) : nullptr;
    }
    if (!m) return base::Errorf("monitorDefaultRoutes, after %v: %v", elapsed, m.error());
    logf_("monitorDefaultRoutes done after %v", elapsed);
    return nullptr;
  }

  base::Error Set(const Config* cfg) override {
    Config empty;
    if (cfg == nullptr) cfg = &empty;
    std::vector<std::string> local;
    if (cfg->LocalAddrs) {
      for (const auto& p : *cfg->LocalAddrs) local.push_back(p.String());
    }
    firewall_->set(std::move(local), cfg->Routes, cfg->LocalRoutes);
    // The firewall changes follow on the tweaker's apply task.
    auto err = configureInterface(*cfg, *nativeTun_, health_.get());
    // configureInterface writes the tunnel's default MTU over what the monitor applied; the
    // monitor would not write again before the default route's MTU changes, so it checks anew.
    std::shared_ptr<DefaultRouteMonitor> m;
    {
      std::lock_guard<std::mutex> lock(mu_);
      m = routeChangeCallback_;
    }
    if (m) (void)m->Recheck();
    if (err) {
      logf_("ConfigureInterface: %v", err);
      return err;
    }
    return nullptr;
  }

  base::Error Close() override {
    firewall_->set({}, std::nullopt, std::nullopt);
    std::shared_ptr<DefaultRouteMonitor> m;
    {
      std::lock_guard<std::mutex> lock(mu_);
      m = std::move(routeChangeCallback_);
    }
    if (m) (void)m->Unregister();
    return nullptr;
  }

 private:
  types::logger::Logf logf_;
  std::shared_ptr<net::netmon::Monitor> netMon_;  // kept; no operation uses it
  std::shared_ptr<health::Tracker> health_;
  std::shared_ptr<wireguard::tun::NativeTun> nativeTun_;
  std::mutex mu_;  // guards routeChangeCallback_
  std::shared_ptr<DefaultRouteMonitor> routeChangeCallback_;
  // Shared with its apply task, which may outlive the router.
  const std::shared_ptr<firewallTweaker> firewall_;
};

}  // namespace

base::Result<std::shared_ptr<Router>> newUserspaceRouter(const NewOpts& opts) {
  auto tun = std::dynamic_pointer_cast<wireguard::tun::NativeTun>(opts.Tun);
  if (!tun) base::Fatal("router: the OS router needs the native tunnel device");
  auto guid = winapi::ConvertInterfaceLuidToGuid(winapi::NET_LUID{tun->LUID()});
  if (!guid) return base::Unexpected(guid.error());
  return std::shared_ptr<Router>(std::make_shared<winRouter>(opts, std::move(tun), *guid));
}

void Register() { HookNewOSRouter.Set(newUserspaceRouter); }

}  // namespace wgengine::router::osrouter
