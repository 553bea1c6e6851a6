// Bounds on what the clients of a listener hold: at most PerClient open connections of one
// client and Total of all clients together. A connection beyond a bound is closed as it is
// accepted, before anything serves it; an admitted one gives its slot back when it is destroyed.
//
//   auto limits = std::make_shared<net::ConnLimiter>(net::ConnLimiter::Limits{64, 512});
//   net::LimitListener ln(std::move(inner), limits);  // clients keyed by remote IP address
//   srv.Serve(ln);
//
// Connections that come other than by an Accept (the userspace stack hands over its own) pass
// through ConnLimiter::Admit with a key of the caller's choosing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/net/conn.h"

namespace base::net {

class ConnLimiter : public std::enable_shared_from_this<ConnLimiter> {
 public:
  struct Limits {
    int PerClient = 0;  // open connections of one client; 0: no bound
    int Total = 0;      // open connections of all clients; 0: no bound
  };
  // Called once per client when it is first refused while it holds connections (or the total
  // is full), with the client's key and whether the total bound refused it.
  using RefuseFunc = std::function<void(std::string_view client, bool total)>;

  explicit ConnLimiter(Limits l, RefuseFunc onRefuse = {});
  ConnLimiter(const ConnLimiter&) = delete;
  ConnLimiter& operator=(const ConnLimiter&) = delete;

  // Wraps c in a connection that holds a slot of client until it is destroyed; null, with c
  // closed, when client or the total is at its bound. Call on a shared_ptr-owned limiter.
  std::unique_ptr<Conn> Admit(std::unique_ptr<Conn> c, std::string_view client);

  // A slot of client that no admitted connection carries (an HTTP/2 stream beside its
  // connection's own): false, holding nothing, at a bound. Release gives it back.
  bool Acquire(std::string_view client);
  void Release(std::string_view client);

  // Open connections of client, and of all clients.
  int Held(std::string_view client) const;
  int Total() const;
  const Limits& limits() const { return limits_; }

 private:
  class limitedConn;

  const Limits limits_;
  const RefuseFunc onRefuse_;
  mutable std::mutex mu_;  // guards below
  struct entry {
    int open = 0;
    bool logged = false;  // a refusal was reported since the client's first open connection
  };
  std::map<std::string, entry, std::less<>> clients_;  // clients with open connections only
  int total_ = 0;
  bool totalLogged_ = false;  // a total refusal was reported since the total was last below it
};

// The client key LimitListener uses by default: the remote IP address (an IPv4-mapped one
// unmapped, no port), or the remote name for other transports.
std::string RemoteHostKey(const Conn& c);

// A listener whose connections pass through a ConnLimiter: Accept returns only admitted ones.
class LimitListener final : public Listener {
 public:
  using KeyFunc = std::function<std::string(const Conn&)>;
  LimitListener(std::unique_ptr<Listener> ln, std::shared_ptr<ConnLimiter> limits,
                KeyFunc key = RemoteHostKey);

  Result<std::unique_ptr<Conn>> Accept() override;
  Error Close() override { return ln_->Close(); }
  Addr LocalAddr() const override { return ln_->LocalAddr(); }

  ConnLimiter& Limiter() { return *limits_; }

 private:
  std::unique_ptr<Listener> ln_;
  std::shared_ptr<ConnLimiter> limits_;
  KeyFunc key_;
};

}  // namespace base::net
