#include "vav/ipnserver/server.h"

#include <algorithm>
#include <mutex>

#include "base/defer.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "envknob/envknob.h"
#include "util/eventbus/bus.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnserver/actor.h"
#include "vav/localapi/localapi.h"

namespace ipnserver {

namespace {

// A refusal because another user holds the daemon: the wrapped error's text, and its kind.
class inUseOtherUserError final : public base::ErrorBase {
 public:
  explicit inUseOtherUserError(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.String(); }
  base::Error Unwrap() const override { return err_; }

 private:
  base::Error err_;
};

base::Error inUseOtherUser(base::Error err) {
  return base::MakeError<inUseOtherUserError>(std::move(err));
}

bool isWindows() { return envknob::GOOS() == "windows"; }

// The true texts of a boolean form value.
bool parseTrue(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// Closes a listener once, from whichever of Run's stop causes comes first; after Run has
// returned it no longer touches the listener.
struct listenerCloser {
  std::mutex mu;
  base::net::Listener* ln;  // guarded by mu; null once closed

  void close() {
    std::lock_guard lk(mu);
    if (ln == nullptr) return;
    ln->Close();
    ln = nullptr;
  }
};

}  // namespace

bool IsInUseOtherUserError(const base::Error& err) {
  return base::As<inUseOtherUserError>(err) != nullptr;
}

std::pair<base::Context, std::function<void()>> waiterSet::add(base::Mutex& mu,
                                                               const base::Context& ctx) {
  auto [child, cancel] = base::WithCancel(ctx);
  uint64_t h;
  {
    std::lock_guard lk(mu);
    h = next_++;
    waiters_[h] = cancel;
  }
  return {child, [this, &mu, h, cancel] {
            {
              std::lock_guard lk(mu);
              waiters_.erase(h);
            }
            cancel();
          }};
}

void waiterSet::wakeAll() {
  for (auto& [h, cancel] : waiters_) cancel();
}

Server::Server(types::logger::Logf logf, types::logid::PublicID backendLogID,
               std::shared_ptr<util::eventbus::Bus> bus,
               std::shared_ptr<net::netmon::Monitor> netMon)
    : logf_(std::move(logf)),
      bus_(std::move(bus)),
      netMon_(std::move(netMon)),
      backendLogID_(std::move(backendLogID)) {
  if (netMon_ == nullptr) base::Fatal("nil netMon");
}

Server::~Server() = default;

std::unique_ptr<Server> New(types::logger::Logf logf, types::logid::PublicID backendLogID,
                            std::shared_ptr<util::eventbus::Bus> bus,
                            std::shared_ptr<net::netmon::Monitor> netMon) {
  return std::make_unique<Server>(std::move(logf), std::move(backendLogID), std::move(bus),
                                  std::move(netMon));
}

base::Error Server::Run(const base::Context& ctx, base::net::Listener& ln) {
  auto cli = bus_->Client("ipnserver.Server");
  auto closer = std::make_shared<listenerCloser>();
  closer->ln = &ln;
  util::eventbus::SubscribeFunc<localapi::Shutdown>(
      cli, [closer](localapi::Shutdown) { closer->close(); });
  auto stopCtxWatch = base::AfterFunc(ctx, [closer] { closer->close(); });

  // The HTTP server outlives Run: connections still open keep being served until they end.
  auto hs = std::make_shared<base::http::Server>();
  hs->Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) { serveHTTP(w, r); };
  hs->ConnContext = [this, ctx](const base::Context& connCtx, base::net::Conn& c) {
    // Requests end with the daemon's context as well as with their connection.
    auto [linked, cancel] = base::WithCancel(connCtx);
    auto stop = base::AfterFunc(ctx, cancel);
    base::AfterFunc(linked, [stop] { stop(); });
    return contextWithActor(linked, c);
  };
  hs->ErrorLog = [this](std::string_view line) { logf_("ipnserver: %s", line); };
  // HTTP/2 streams hold a handler each: a connection carries a few, and every stream open
  // beside a connection's first counts against its user's bound like a connection of its own.
  hs->MaxConcurrentStreams = static_cast<uint32_t>(std::clamp(bounds_.perUser, 1, 100));
  hs->AdmitStream = [](base::net::Conn& c) {
    auto* sc = dynamic_cast<sharedConn*>(&c);
    return sc == nullptr || sc->acquireStream();
  };
  hs->StreamDone = [](base::net::Conn& c) {
    if (auto* sc = dynamic_cast<sharedConn*>(&c)) sc->releaseStream();
  };
  hs->ReadHeaderTimeout = bounds_.readHeader;
  hs->IdleTimeout = bounds_.idle;
  {
    std::lock_guard lk(mu_);
    servers_.push_back(hs);
  }

  sharedConnListener sl(ln, logf_, newConnLimiter(bounds_.perUser, logf_));
  base::Error err = hs->Serve(sl);

  cli->Close();
  stopCtxWatch();
  closer->close();
  if (auto lb = lb_.Load()) lb->Shutdown();
  if (base::Error cerr = ctx.Err()) return cerr;
  return err;
}

base::Context Server::contextWithActor(const base::Context& ctx, base::net::Conn& c) {
  auto* sc = dynamic_cast<sharedConn*>(&c);
  if (sc == nullptr) {
    auto ci = vav::ipnauth::GetConnIdentity(logf_, c);
    return withActor(ctx, {nullptr, ci ? errNoActor : ci.error()});
  }
  auto a = actor::newActor(logf_, sc->inner(), ctx);
  if (!a) return withActor(ctx, {nullptr, a.error()});
  return withActor(ctx, {*a, nullptr});
}

void Server::SetLocalBackend(std::shared_ptr<ipnlocal::LocalBackend> lb) {
  if (lb == nullptr) base::Fatal("nil LocalBackend");
  std::lock_guard lk(mu_);
  if (!lb_.CompareAndSwap(nullptr, std::move(lb))) base::Fatal("already set");
  backendWaiter_.wakeAll();
}

std::shared_ptr<ipnlocal::LocalBackend> Server::awaitBackend(const base::Context& ctx) {
  if (auto lb = lb_.Load()) return lb;
  auto [ready, cleanup] = backendWaiter_.add(mu_, ctx);
  auto lb = lb_.Load();
  if (lb == nullptr) {
    ready.Wait();
    lb = lb_.Load();
  }
  cleanup();
  return lb;
}

ipnlocal::LocalBackend& Server::mustBackend() {
  auto* lb = lb_.Load().get();
  if (lb == nullptr) {
    base::Fatal(
        "unexpected: call to mustBackend in path where SetLocalBackend should've been called");
  }
  return *lb;
}

void Server::serveHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method == "CONNECT") {
    if (isWindows()) {
      handleProxyConnectConn(w, r);
    } else {
      base::http::Error(w, "bad method for platform", 405);
    }
    return;
  }
  if (r.Method == "GET" && r.URL.Path == "/server-status") {
    serveServerStatus(w, r);
    return;
  }

  auto lb = awaitBackend(r.Context());
  if (lb == nullptr) {
    base::http::Error(w, "no backend", 503);
    return;
  }

  actorOrError ae = actorFromContext(r.Context());
  if (ae.err == errNoActor) {
    base::http::Error(w, "internal error: " + ae.err.String(), 500);
    return;
  }
  if (ae.err) {
    base::http::Error(w, ae.err.String(), 401);
    return;
  }

  auto release = addActiveHTTPRequest(&r, ae.a);
  if (!release) {
    if (IsInUseOtherUserError(release.error()) &&
        localapi::InUseOtherUserVAVStream(w, r, release.error())) {
      w.Flush();
      blockWhileIdentityInUse(r.Context(), *ae.a);
      return;
    }
    base::http::Error(w, release.error().String(), 401);
    return;
  }
  base::Defer done(*release);

  if (r.URL.Path.starts_with("/localapi/")) {
    std::shared_ptr<actor> a = ae.a;
    if (std::string hdr = r.Header.Get("X-Larkspire-Reason"); !hdr.empty()) {
      std::string reason;
      if (base::Base64::Std.AppendDecode(reason, hdr)) {
        base::http::Error(w, "invalid reason header", 400);
        return;
      }
      if (!reason.empty()) a = a->withAccessOverride(std::move(reason));
    }
    auto [read, write] = a->Permissions(lb->Prefs().OperatorUser());
    localapi::Handler h = localapi::NewHandler(a, lb.get(), logf_, backendLogID_);
    h.PermitRead = read;
    h.PermitWrite = write;
    h.PermitCert = a->CanFetchCerts();
    h.ServeHTTP(w, r);
    return;
  }
  if (r.URL.Path == "/") {
    if (isWindows()) {
      ServeHTMLStatus(w, r);
    } else {
      w.WriteString(
          "<html><title>Larkspire</title><body><h1>Larkspire</h1>This is the local Larkspire "
          "daemon.\n");
    }
    return;
  }
  base::http::Error(w, "404 page not found", 404);
}

base::Result<std::function<void()>> Server::addActiveHTTPRequest(
    const base::http::Request* req, const std::shared_ptr<vav::ipnauth::Actor>& a) {
  if (a == nullptr) return base::Unexpected(base::NewError("internal error: nil actor"));
  std::unique_lock lk(mu_);
  std::shared_ptr<vav::ipnauth::Actor> holder;
  if (base::Error err = checkConnIdentityLocked(*a, &holder)) {
    lk.unlock();
    return base::Unexpected(describeRefusal(*a, holder, err));
  }
  activeReqs_[req] = a;
  if (activeReqs_.size() == 1 && isWindows() && !a->IsLocalSystem()) {
    mustBackend().SetCurrentUser(a);
  }
  return std::function<void()>([this, req, a] {
    std::lock_guard lk(mu_);
    activeReqs_.erase(req);
    if (!activeReqs_.empty()) return;
    if (isWindows() && !a->IsLocalSystem()) mustBackend().SetCurrentUser(nullptr);
    zeroReqWaiter_.wakeAll();
  });
}

base::Error Server::checkConnIdentityLocked(vav::ipnauth::Actor& a,
                                            std::shared_ptr<vav::ipnauth::Actor>* holder) {
  mu_.AssertHeld();
  if (!activeReqs_.empty()) {
    if (a.IsLocalSystem()) return nullptr;
    // Compare with a user's request when one is in flight: LocalSystem's requests run beside
    // anyone's, so they do not tell who holds the daemon.
    const std::shared_ptr<vav::ipnauth::Actor>* active = &activeReqs_.begin()->second;
    for (const auto& [req, other] : activeReqs_) {
      if (!other->IsLocalSystem()) {
        active = &other;
        break;
      }
    }
    if (a.UserID() != (*active)->UserID()) {
      if (holder) *holder = *active;
      return inUseOtherUser(base::NewError("Larkspire already in use"));
    }
  }
  if (base::Error err = mustBackend().CheckVAVConnectionAllowed(a, false)) {
    return inUseOtherUser(err);
  }
  return nullptr;
}

base::Error Server::describeRefusal(vav::ipnauth::Actor& a,
                                    const std::shared_ptr<vav::ipnauth::Actor>& holder,
                                    const base::Error& refusal) {
  if (holder) {
    std::string msg = "Larkspire already in use";
    if (auto name = holder->Username()) msg += base::Sprintf(" by %s", *name);
    if (auto* sa = dynamic_cast<actor*>(holder.get())) msg += base::Sprintf(", pid %d", sa->pid());
    return inUseOtherUser(base::NewError(msg));
  }
  // The backend's refusal again, now naming the accounts; its state may have moved on since
  // (then the refusal as decided stands).
  if (base::Error err = mustBackend().CheckVAVConnectionAllowed(a)) return inUseOtherUser(err);
  return refusal;
}

base::Error Server::blockWhileIdentityInUse(const base::Context& ctx, vav::ipnauth::Actor& a) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!checkConnIdentityLocked(a)) return nullptr;
    }
    auto [ready, cleanup] = zeroReqWaiter_.add(mu_, ctx);
    bool refused;
    {
      std::lock_guard lk(mu_);
      refused = checkConnIdentityLocked(a) != nullptr;
    }
    if (refused) ready.Wait();
    cleanup();
    if (base::Error err = ctx.Err()) return err;
  }
}

void Server::serveServerStatus(base::http::ResponseWriter& w, base::http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto lb = lb_.Load();
  if (lb == nullptr) {
    w.WriteHeader(503);
    if (parseTrue(r.URL.Query().Get("wait"))) {
      w.Flush();
      lb = awaitBackend(r.Context());
    }
  }
  w.WriteString(lb == nullptr ? "{\"error\":\"backend not ready\"}\n" : "{}\n");
}

}  // namespace ipnserver
