#include "vav/ipnserver/actor.h"

#include "envknob/envknob.h"

namespace ipnserver {

namespace {

const base::ContextKey<actorOrError> kActorKey("ipnserver.actor");

const base::Error& kErrNotAllowed = base::Sentinel("the requested operation is not allowed");
const base::Error& kErrNotOwner = base::Sentinel("the target profile does not belong to the user");
const base::Error& kErrMissingConnIdentity = base::Sentinel("missing ConnIdentity");

// Whether the client's token belongs to LocalSystem; false when no token can be had.
bool connIsLocalSystem(const vav::ipnauth::ConnIdentity& ci) {
  auto tok = ci.WindowsToken();
  if (!tok) return false;
  bool is = (*tok)->IsLocalSystem();
  (*tok)->Close();
  return is;
}

}  // namespace

const base::Error& errNoActor = base::Sentinel("connection actor not available");

std::shared_ptr<base::net::ConnLimiter> newConnLimiter(int perUser, types::logger::Logf logf) {
  // The first refusal while the user holds any connection is logged.
  return std::make_shared<base::net::ConnLimiter>(
      base::net::ConnLimiter::Limits{.PerClient = perUser},
      [perUser, logf = std::move(logf)](std::string_view user, bool) {
        logf("ipnserver: user %q holds %d connections; refusing more until some close",
             user.empty() ? "(unknown)" : user, perUser);
      });
}

base::Result<std::unique_ptr<base::net::Conn>> sharedConnListener::Accept() {
  for (;;) {
    auto c = ln_.Accept();
    if (!c) return c;
    std::shared_ptr<base::net::Conn> inner(std::move(*c));
    if (limit_ == nullptr) return std::unique_ptr<base::net::Conn>(new sharedConn(inner));
    // Who the caller is: the token the actor reads too, taken once per connection.
    std::string user;
    bool system = false;
    if (auto ci = vav::ipnauth::GetConnIdentity(logf_, *inner)) {
      if (auto tok = ci->WindowsToken()) {
        system = (*tok)->IsLocalSystem();
        if (auto uid = (*tok)->UID()) user = uid->String();
        (*tok)->Close();
      }
    }
    if (system) return std::unique_ptr<base::net::Conn>(new sharedConn(inner));
    if (!limit_->Acquire(user)) {
      inner->Close();
      continue;
    }
    return std::unique_ptr<base::net::Conn>(new sharedConn(inner, limit_, std::move(user)));
  }
}

bool sharedConn::acquireStream() {
  std::lock_guard lk(mu_);
  if (limit_ && streams_ > 0 && !limit_->Acquire(user_)) return false;
  streams_++;
  return true;
}

void sharedConn::releaseStream() {
  std::lock_guard lk(mu_);
  if (streams_ == 0) return;
  if (limit_ && streams_ > 1) limit_->Release(user_);
  streams_--;
}

base::Result<std::shared_ptr<actor>> actor::newActor(types::logger::Logf logf,
                                                     std::shared_ptr<base::net::Conn> c,
                                                     base::Context ctx) {
  auto ci = vav::ipnauth::GetConnIdentity(logf, *c);
  if (!ci) return base::Unexpected(ci.error());
  auto a = std::make_shared<actor>();
  a->logf_ = std::move(logf);
  a->conn_ = std::move(c);
  if (ci->Pid() != 0) a->clientID_ = vav::ipnauth::ClientID::FromPID(ci->Pid());
  a->userID_ = ci->WindowsUserID();
  a->isLocalSystem_ = connIsLocalSystem(*ci);
  a->ci_ = std::move(*ci);
  a->ctx_ = std::move(ctx);
  return a;
}

base::Error actor::CheckProfileAccess(const vav::LoginProfileView& profile,
                                      vav::ipnauth::ProfileAccess access,
                                      const vav::ipnauth::AuditLogFunc& audit) {
  vav::WindowsUserID owner = profile.Valid() ? profile.LocalUserID() : vav::WindowsUserID();
  // A profile that LocalSystem's own requests made has no owner: it is LocalSystem's.
  if (owner != userID_ && !(isLocalSystem_ && owner.IsZero())) return kErrNotOwner;
  if (access == vav::ipnauth::ProfileAccess::Disconnect) {
    return vav::ipnauth::CheckDisconnectPolicy(*this, profile, accessOverrideReason_, audit);
  }
  return kErrNotAllowed;
}

std::pair<vav::ipnauth::ClientID, bool> actor::ClientID() const {
  if (!clientID_.IsSet()) return {};
  return {clientID_, true};
}

bool actor::IsLocalAdmin(std::string_view) const {
  if (isLocalSystem_) return true;
  if (!ci_) {
    logf_("[unexpected] missing ConnIdentity in LocalAPI Handler");
    return false;
  }
  auto tok = ci_->WindowsToken();
  if (!tok) {
    logf_("ipnauth.ConnIdentity.WindowsToken() error: %v", tok.error());
    return false;
  }
  bool elevated = (*tok)->IsElevated();
  (*tok)->Close();
  return elevated;
}

base::Result<std::string> actor::Username() {
  if (!ci_) {
    logf_("[unexpected] missing ConnIdentity in ipnserver.actor");
    return base::Unexpected(kErrMissingConnIdentity);
  }
  auto tok = ci_->WindowsToken();
  if (!tok) return base::Unexpected(base::Errorf("get windows token: %w", tok.error()));
  auto name = (*tok)->Username();
  (*tok)->Close();
  return name;
}

std::pair<bool, bool> actor::Permissions(std::string_view) const {
  std::string goos = envknob::GOOS();
  if (goos == "windows" || goos == "js" || goos == "plan9") return {true, true};
  return {false, false};
}

std::shared_ptr<actor> actor::withAccessOverride(std::string reason) const {
  auto a = std::make_shared<actor>(*this);
  a->accessOverrideReason_ = std::move(reason);
  return a;
}

base::Context withActor(const base::Context& ctx, actorOrError pair) {
  return base::WithValue(ctx, kActorKey, std::move(pair));
}

actorOrError actorFromContext(const base::Context& ctx) {
  auto v = base::Value(ctx, kActorKey);
  if (!v) return {nullptr, errNoActor};
  return *v;
}

}  // namespace ipnserver
