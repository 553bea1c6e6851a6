#include "wgengine/router/router.h"

namespace wgengine::router {

bool Equal(const Config* a, const Config* b) {
  if (!a || !b) return a == b;
  return base::reflect::Equal(*a, *b);
}

std::optional<Config> Clone(const Config* c) {
  if (!c) return std::nullopt;
  return *c;  // every list is held by value
}

namespace {

class fakeRouter final : public Router {
 public:
  explicit fakeRouter(types::logger::Logf logf) : logf_(std::move(logf)) {}
  base::Error Up() override {
    logf_("[v1] warning: fakeRouter.Up: not implemented.");
    return nullptr;
  }
  base::Error Set(const Config*) override {
    logf_("[v1] warning: fakeRouter.Set: not implemented.");
    return nullptr;
  }
  base::Error Close() override {
    logf_("[v1] warning: fakeRouter.Close: not implemented.");
    return nullptr;
  }

 private:
  types::logger::Logf logf_;
};

}  // namespace

std::shared_ptr<Router> NewFake(types::logger::Logf logf) {
  return std::make_shared<fakeRouter>(std::move(logf));
}

feature::Hook<base::Result<std::shared_ptr<Router>>(const NewOpts&)> HookNewOSRouter;
feature::Hook<void(types::logger::Logf, std::shared_ptr<net::netmon::Monitor>, const std::string&)>
    HookOSRouterCleanUp;

base::Result<std::shared_ptr<Router>> New(NewOpts opts) {
  opts.Logf = types::logger::WithPrefix(std::move(opts.Logf), "router: ");
  if (auto f = HookNewOSRouter.GetOk()) return (*f)(opts);
  return base::Unexpected(base::Errorf("unsupported OS %q", "windows"));
}

void CleanUp(types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon,
             const std::string& ifName) {
  if (auto f = HookOSRouterCleanUp.GetOk()) (*f)(std::move(logf), std::move(netMon), ifName);
}

}  // namespace wgengine::router
