#include "net/proxymux/proxymux.h"

#include <thread>
#include <variant>

#include "base/chan.h"
#include "base/net/forwarding_conn.h"
#include "base/sync.h"

namespace net::proxymux {

namespace {

using base::net::Conn;

// How long a new connection may take to send its first byte.
constexpr base::Duration kFirstByteTimeout = 15 * base::Second;

// One side of the split, shared by its listener, the accept task and the routing tasks.
struct side {
  explicit side(base::net::Addr a) : addr(std::move(a)) {}

  // Closes the listener; a second call does nothing.
  void close() {
    std::lock_guard lk(mu);
    if (!isClosed) {
      isClosed = true;
      closed.Close();
    }
  }
  base::Error closedError() const {
    return base::MakeError<base::net::OpError>("accept", addr.Network, std::nullopt, addr,
                                               base::net::ErrClosed);
  }

  const base::net::Addr addr;
  // Hands a routed connection (and its ownership) to a waiting Accept.
  const base::Chan<Conn*> c;
  // Closed once, when the listener closes; never written.
  const base::Chan<std::monostate> closed;
  base::Mutex mu;         // serialises close; guards isClosed
  bool isClosed = false;  // closed has been closed
};

class listener final : public base::net::Listener {
 public:
  explicit listener(std::shared_ptr<side> s) : s_(std::move(s)) {}
  ~listener() override { s_->close(); }

  base::Result<std::unique_ptr<Conn>> Accept() override {
    bool closed = false;
    s_->closed.TryRecv(&closed);
    if (closed) return base::Unexpected(s_->closedError());
    Conn* got = nullptr;
    base::Select(base::Recv(s_->c, [&](Conn* c, bool) { got = c; }),
                 base::Recv(s_->closed, [](std::monostate, bool) {}));
    if (got == nullptr) return base::Unexpected(s_->closedError());
    return std::unique_ptr<Conn>(got);
  }
  base::Error Close() override {
    s_->close();
    return nullptr;
  }
  base::net::Addr LocalAddr() const override { return s_->addr; }

 private:
  std::shared_ptr<side> s_;
};

class connWithOneByte final : public base::net::ForwardingConn<> {
 public:
  connWithOneByte(std::unique_ptr<Conn> c, uint8_t b) : ForwardingConn(std::move(c)), b_(b) {}

  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (bRead_) return c_->Read(p);
    if (p.empty()) return {0, nullptr};
    p[0] = b_;
    bRead_ = true;
    return {1, nullptr};
  }
  base::Error CloseWrite() override {
    base::Error err = c_->CloseWrite();
    if (base::Is(err, base::net::ErrCloseWriteUnsupported)) return nullptr;
    return err;
  }

 private:
  const uint8_t b_;     // the first byte, read before the connection was routed
  bool bRead_ = false;  // b_ has been returned; reads are one reader's at a time
};

// Reads the first byte of c and hands c to the side it names.
void routeConn(std::unique_ptr<Conn> c, const std::shared_ptr<side>& socks,
               const std::shared_ptr<side>& http) {
  if (c->SetReadDeadline(base::Now().Add(kFirstByteTimeout))) {
    c->Close();
    return;
  }
  uint8_t b = 0;
  if (base::io::ReadFull(*c, std::span(&b, 1)).err || c->SetReadDeadline(base::Time())) {
    c->Close();
    return;
  }
  std::unique_ptr<Conn> wrapped = NewConnWithOneByte(std::move(c), b);
  const std::shared_ptr<side>& target = b == 5 ? socks : http;
  int taken = base::Select(base::Send(target->c, wrapped.get()),
                           base::Recv(target->closed, [](std::monostate, bool) {}));
  if (taken == 0) {
    (void)wrapped.release();  // the Accept that took it owns it now
  } else {
    wrapped->Close();
  }
}

}  // namespace

std::unique_ptr<Conn> NewConnWithOneByte(std::unique_ptr<Conn> c, uint8_t b) {
  return std::make_unique<connWithOneByte>(std::move(c), b);
}

std::pair<std::unique_ptr<base::net::Listener>, std::unique_ptr<base::net::Listener>>
SplitSOCKSAndHTTP(std::shared_ptr<base::net::Listener> ln) {
  auto socks = std::make_shared<side>(ln->LocalAddr());
  auto http = std::make_shared<side>(ln->LocalAddr());
  std::thread([ln, socks, http] {
    for (;;) {
      auto c = ln->Accept();
      if (!c) break;
      std::thread(routeConn, std::move(*c), socks, http).detach();
    }
    socks->close();
    http->close();
  }).detach();
  return {std::make_unique<listener>(socks), std::make_unique<listener>(http)};
}

}  // namespace net::proxymux
