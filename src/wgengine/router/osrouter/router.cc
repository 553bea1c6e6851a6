// The OS router over the native tunnel device.
#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "base/time.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "wireguard/tun/native.h"

namespace wgengine::router::osrouter {

namespace {

class winRouter final : public Router {
 public:
  winRouter(const NewOpts& opts, std::shared_ptr<wireguard::tun::NativeTun> tun)
      : logf_(opts.Logf), netMon_(opts.NetMon), health_(opts.Health), nativeTun_(std::move(tun)) {}

  ~winRouter() override { Close(); }

  base::Error Up() override {
    base::Time start = base::Now();
    auto m = monitorDefaultRoutes(nativeTun_);
    base::Duration elapsed = base::Since(start).Round(base::Millisecond);
    if (!m) return base::Errorf("monitorDefaultRoutes, after %v: %v", elapsed, m.error());
    {
      std::lock_guard<std::mutex> lock(mu_);
      routeChangeCallback_ = std::move(*m);
    }
    logf_("monitorDefaultRoutes done after %v", elapsed);
    return nullptr;
  }

  base::Error Set(const Config* cfg) override {
    Config empty;
    if (cfg == nullptr) cfg = &empty;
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
};

}  // namespace

base::Result<std::shared_ptr<Router>> newUserspaceRouter(const NewOpts& opts) {
  auto tun = std::dynamic_pointer_cast<wireguard::tun::NativeTun>(opts.Tun);
  if (!tun) base::Fatal("router: the OS router needs the native tunnel device");
  if (auto guid = winapi::ConvertInterfaceLuidToGuid(winapi::NET_LUID{tun->LUID()}); !guid) {
    return base::Unexpected(guid.error());
  }
  return std::shared_ptr<Router>(std::make_shared<winRouter>(opts, std::move(tun)));
}

void Register() { HookNewOSRouter.Set(newUserspaceRouter); }

}  // namespace wgengine::router::osrouter
