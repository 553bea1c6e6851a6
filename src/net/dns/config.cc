#include "net/dns/config.h"

namespace net::dns {

bool Equal(const ConfigView& a, const ConfigView& b) {
  if (!a || !b) return a == b;
  return base::reflect::Equal(*a, *b);
}

namespace {

class noopManager final : public OSConfigurator {
 public:
  base::Error SetDNS(const OSConfig&) override { return nullptr; }
  bool SupportsSplitDNS() override { return false; }
  base::Result<OSConfig> GetBaseConfig() override {
    return std::unexpected(ErrBaseConfigNotSupported);
  }
  base::Error Close() override { return nullptr; }
};

}  // namespace

std::shared_ptr<OSConfigurator> NewNoopManager() { return std::make_shared<noopManager>(); }

}  // namespace net::dns
