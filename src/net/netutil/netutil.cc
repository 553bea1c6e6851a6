#include "net/netutil/netutil.h"

#include <mutex>

#include "base/net/forwarding_conn.h"
#include "base/net/net.h"

namespace net::netutil {

namespace {

class oneConnListener final : public base::net::Listener {
 public:
  oneConnListener(std::unique_ptr<base::net::Conn> c, base::net::Addr addr)
      : addr_(std::move(addr)), conn_(std::move(c)) {}
  base::Result<std::unique_ptr<base::net::Conn>> Accept() override {
    std::lock_guard lk(mu_);
    if (!conn_) return base::Unexpected(base::io::ErrEOF);
    return std::move(conn_);
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    // Taken out without closing it: it stays open until the listener itself goes.
    if (conn_) dropped_ = std::move(conn_);
    return {};
  }
  base::net::Addr LocalAddr() const override { return addr_; }

 private:
  const base::net::Addr addr_;
  base::Mutex mu_;  // guards conn_ and dropped_
  std::unique_ptr<base::net::Conn> conn_;
  std::unique_ptr<base::net::Conn> dropped_;
};

// Forwards the connection operations to an inner connection.
using connProxy = base::net::ForwardingConn<>;

class drainBufConn final : public connProxy {
 public:
  drainBufConn(std::unique_ptr<base::net::Conn> c, std::unique_ptr<base::io::BufReader> r)
      : connProxy(std::move(c)), r_(std::move(r)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (!r_) return c_->Read(p);
    auto res = r_->Read(p);
    if (r_->Buffered() == 0) r_.reset();
    return res;
  }

 private:
  std::unique_ptr<base::io::BufReader> r_;
};

class wrappedConn final : public connProxy {
 public:
  wrappedConn(std::unique_ptr<base::io::ReadWriteCloser> rwc, std::unique_ptr<base::net::Conn> c)
      : connProxy(std::move(c)), rwc_(std::move(rwc)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override { return rwc_->Read(p); }
  base::io::IoResult Write(std::span<const uint8_t> p) override { return rwc_->Write(p); }
  base::Error Close() override { return rwc_->Close(); }

 private:
  std::unique_ptr<base::io::ReadWriteCloser> rwc_;
};

}  // namespace

std::shared_ptr<base::http::Transport> NewDefaultTransport() {
  auto t = std::make_shared<base::http::Transport>();
  t->Dial = [](const base::Context& ctx, std::string_view network, std::string_view addr) {
    base::net::Dialer d;
    d.Timeout = 30 * base::Second;
    d.KeepAlive = 30 * base::Second;
    return d.Dial(ctx, network, addr);
  };
  t->MaxIdleConns = 100;
  t->IdleConnTimeout = 90 * base::Second;
  return t;
}

base::net::Addr dummyAddr(const std::string& name) { return base::net::Addr{name, {}, name}; }

std::unique_ptr<base::net::Listener> NewOneConnListener(std::unique_ptr<base::net::Conn> c,
                                                        base::net::Addr addr) {
  return std::make_unique<oneConnListener>(std::move(c), std::move(addr));
}

std::unique_ptr<base::net::Conn> NewDrainBufConn(std::unique_ptr<base::net::Conn> c,
                                                 std::unique_ptr<base::io::BufReader> r) {
  return std::make_unique<drainBufConn>(std::move(c), std::move(r));
}

std::unique_ptr<base::net::Conn> NewAltReadWriteCloserConn(
    std::unique_ptr<base::io::ReadWriteCloser> rwc, std::unique_ptr<base::net::Conn> c) {
  return std::make_unique<wrappedConn>(std::move(rwc), std::move(c));
}

}  // namespace net::netutil
