/*
 * Decorates a listener so that Accept turns each raw connection into a server-side TLS one, while
 * Close and LocalAddr pass straight through to the wrapped listener.
 */
#include "base/tls/listener.h"

namespace base::tls {
namespace {

class tlsListener final : public net::Listener {
 public:
  tlsListener(std::unique_ptr<net::Listener> l, Config cfg)
      : l_(std::move(l)), cfg_(std::move(cfg)) {}
  Result<std::unique_ptr<net::Conn>> Accept() override {
    auto c = l_->Accept();
    if (!c) return c;
    // cfg_ goes in as an lvalue, so each connection gets a copy and the next Accept finds it
    // intact.
    return Server(std::move(*c), cfg_);
  }
  Error Close() override { return l_->Close(); }
  net::Addr LocalAddr() const override { return l_->LocalAddr(); }

 private:
  std::unique_ptr<net::Listener> l_;
  Config cfg_;
};

}  // namespace

std::unique_ptr<net::Listener> NewListener(std::unique_ptr<net::Listener> l, Config config) {
  return std::make_unique<tlsListener>(std::move(l), std::move(config));
}

}  // namespace base::tls
