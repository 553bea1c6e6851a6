// The OS router over the native tunnel device.
#include "base/errors.h"
#include "base/format.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "wireguard/tun/native.h"

namespace wgengine::router::osrouter {

namespace {

class winRouter final : public Router {
 public:
  winRouter(const NewOpts& opts, std::shared_ptr<wireguard::tun::NativeTun> tun)
      : logf_(opts.Logf), netMon_(opts.NetMon), health_(opts.Health), nativeTun_(std::move(tun)) {}

  base::Error Up() override { return nullptr; }

  base::Error Set(const Config* cfg) override {
    Config empty;
    if (cfg == nullptr) cfg = &empty;
    if (auto err = configureInterface(*cfg, *nativeTun_, health_.get())) {
      logf_("ConfigureInterface: %v", err);
      return err;
    }
    return nullptr;
  }

  base::Error Close() override { return nullptr; }

 private:
  types::logger::Logf logf_;
  std::shared_ptr<net::netmon::Monitor> netMon_;  // kept; no operation uses it
  std::shared_ptr<health::Tracker> health_;
  std::shared_ptr<wireguard::tun::NativeTun> nativeTun_;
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
