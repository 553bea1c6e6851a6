// The VAV server's Actor: the caller behind one pipe connection, worked out when the connection
// is accepted, and the connection wrapper that keeps the client's identity reachable for as long
// as the actor lives (the backend may hold the actor past the connection).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/net/forwarding_conn.h"
#include "base/net/limit_listener.h"
#include "types/logger/logger.h"
#include "vav/ipnauth/ipnauth.h"

namespace ipnserver {

// The pipe's bound on each user's open connections (and streams) is a base::net::ConnLimiter
// keyed by the user's SID (empty when the caller is unknown): every connection holds a
// descriptor of the daemon's, and one user's idle connections must not starve everyone else's.
// LocalSystem's connections are not counted.
std::shared_ptr<base::net::ConnLimiter> newConnLimiter(int perUser, types::logger::Logf logf);

// An accepted connection shared between the HTTP server (through this wrapper) and the actor
// made for it. Closing the wrapper closes the inner connection; the inner object stays valid
// until both are gone. With a limiter, the connection is one that the limiter counted for user:
// destroying the wrapper, which the HTTP server does when it is done with the connection,
// uncounts it, and each HTTP/2 stream open beside the connection's first counts as one more.
class sharedConn final : public base::net::ForwardingConn<std::shared_ptr<base::net::Conn>> {
 public:
  explicit sharedConn(std::shared_ptr<base::net::Conn> c,
                      std::shared_ptr<base::net::ConnLimiter> limit = nullptr,
                      std::string user = {})
      : ForwardingConn(std::move(c)), limit_(std::move(limit)), user_(std::move(user)) {}
  ~sharedConn() override {
    c_->Close();
    if (limit_) limit_->Release(user_);
  }

  // The connection as accepted from the pipe listener.
  const std::shared_ptr<base::net::Conn>& inner() const { return c_; }

  // Counts a new stream of this connection; false, counting nothing, when its user holds the
  // bound already. The first open stream rides on the connection's own count.
  bool acquireStream();
  // Uncounts a stream that acquireStream counted.
  void releaseStream();

 private:
  std::shared_ptr<base::net::ConnLimiter> limit_;
  std::string user_;
  std::mutex mu_;    // guards streams_
  int streams_ = 0;  // open streams
};

// A listener whose connections are sharedConns around what ln accepts. With a limiter, a
// connection of a user who holds the limiter's bound already is closed at once, before the
// HTTP server gives it a thread.
class sharedConnListener final : public base::net::Listener {
 public:
  explicit sharedConnListener(base::net::Listener& ln, types::logger::Logf logf = {},
                              std::shared_ptr<base::net::ConnLimiter> limit = nullptr)
      : ln_(ln), logf_(std::move(logf)), limit_(std::move(limit)) {}
  base::Result<std::unique_ptr<base::net::Conn>> Accept() override;
  base::Error Close() override { return ln_.Close(); }
  base::net::Addr LocalAddr() const override { return ln_.LocalAddr(); }

 private:
  base::net::Listener& ln_;
  types::logger::Logf logf_;
  std::shared_ptr<base::net::ConnLimiter> limit_;
};

// The caller of one pipe connection.
class actor final : public vav::ipnauth::Actor {
 public:
  // The actor of the connection c (a pipe connection, or fails with the identity's error).
  // ctx is the connection's context: it is the actor's context.
  static base::Result<std::shared_ptr<actor>> newActor(types::logger::Logf logf,
                                                       std::shared_ptr<base::net::Conn> c,
                                                       base::Context ctx);

  base::Error CheckProfileAccess(const vav::LoginProfileView& profile,
                                 vav::ipnauth::ProfileAccess access,
                                 const vav::ipnauth::AuditLogFunc& audit) override;
  std::pair<vav::ipnauth::ClientID, bool> ClientID() const override;
  base::Context Context() const override { return ctx_; }
  // True for LocalSystem, else whether the client's token is elevated; the operator is ignored.
  bool IsLocalAdmin(std::string_view operatorUID) const override;
  bool IsLocalSystem() const override { return isLocalSystem_; }
  vav::WindowsUserID UserID() const override { return userID_; }
  // DOMAIN\user from a fresh copy of the client's token.
  base::Result<std::string> Username() override;

  // (read, write) rights on the LocalAPI: both on the Windows platform, neither elsewhere.
  std::pair<bool, bool> Permissions(std::string_view operatorUID) const;
  // Whether the caller may fetch certificates without write rights: never over the pipe.
  bool CanFetchCerts() const { return false; }
  // A copy carrying reason as its access-override reason (for one request).
  std::shared_ptr<actor> withAccessOverride(std::string reason) const;
  // The reason the caller gave for overriding an access rule; empty when none.
  const std::string& accessOverrideReason() const { return accessOverrideReason_; }
  // The client's process id; 0 without an identity.
  int pid() const { return ci_ ? ci_->Pid() : 0; }

 private:
  types::logger::Logf logf_;
  std::optional<vav::ipnauth::ConnIdentity> ci_;
  std::shared_ptr<base::net::Conn> conn_;  // keeps ci_'s connection alive
  vav::ipnauth::ClientID clientID_;
  vav::WindowsUserID userID_;
  std::string accessOverrideReason_;
  bool isLocalSystem_ = false;
  base::Context ctx_;
};

// The {actor, error} pair stored in each connection's context.
struct actorOrError {
  std::shared_ptr<actor> a;
  base::Error err;
};

// The error a request sees whose connection has no stored pair.
extern const base::Error& errNoActor;

// The connection context carrying pair.
base::Context withActor(const base::Context& ctx, actorOrError pair);
// The pair of ctx's connection; {null, errNoActor} when none is stored.
actorOrError actorFromContext(const base::Context& ctx);

}  // namespace ipnserver
