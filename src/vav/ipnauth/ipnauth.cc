#include "vav/ipnauth/ipnauth.h"

#include "base/demangle.h"
#include "base/format.h"
#include "base/json/json.h"
#include "envknob/envknob.h"
#include "safesocket/safesocket.h"
#include "util/clientmetric/clientmetric.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/winutil/winutil.h"
#include "winapi/errors.h"

namespace vav::ipnauth {

namespace {

util::clientmetric::Metric* Issue869Metric() {
  static util::clientmetric::Metric* m =
      *util::clientmetric::GetOrNew("issue_869_workaround", util::clientmetric::Type::Counter);
  return m;
}

class Token final : public WindowsToken {
 public:
  explicit Token(winapi::Token t) : t_(std::move(t)) {}

  base::Error Close() override {
    std::lock_guard lock(mu_);
    t_.reset();  // releasing a stand-in token cannot fail
    return nullptr;
  }
  bool IsElevated() const override {
    std::lock_guard lock(mu_);
    return t_ && t_->IsElevated();
  }
  bool IsLocalSystem() const override {
    auto uid = UID();
    return uid && uid->String() == kLocalSystemSID;
  }
  base::Result<WindowsUserID> UID() const override {
    std::lock_guard lock(mu_);
    if (!t_) {
      return base::Unexpected(base::Errorf("failed to look up user from token: %w",
                                           winapi::MakeErrno(winapi::ERROR_INVALID_HANDLE)));
    }
    return WindowsUserID(t_->User().String());
  }
  base::Result<std::string> Username() const override {
    std::optional<winapi::SID> sid;
    {
      std::lock_guard lock(mu_);
      if (!t_) {
        return base::Unexpected(base::Errorf("failed to look up user from token: %w",
                                             winapi::MakeErrno(winapi::ERROR_INVALID_HANDLE)));
      }
      sid = t_->User();
    }
    auto acct = winapi::LookupAccountSid(*sid);
    if (!acct) {
      return base::Unexpected(
          base::Errorf("failed to look up username from SID: %w", acct.error()));
    }
    return base::Sprintf("%s\\%s", acct->domain, acct->name);
  }
  bool EqualUIDs(const WindowsToken& other) const override {
    auto a = UID();
    auto b = other.UID();
    return a && b && *a == *b;
  }
  bool IsAdministrator() const override {
    std::lock_guard lock(mu_);
    return t_ && t_->IsMember(winapi::WellKnownSID(winapi::kBuiltinAdministratorsSID));
  }
  bool IsUID(const WindowsUserID& uid) const override {
    auto mine = UID();
    return mine && *mine == uid;
  }
  base::Result<std::string> UserDir() const override {
    auto uid = UID();
    if (!uid) return base::Unexpected(uid.error());
    auto u = winapi::LookupUserBySID(uid->String());
    if (!u) return base::Unexpected(u.error());
    return u->HomeDir;
  }

 private:
  mutable std::mutex mu_;
  std::optional<winapi::Token> t_;  // guarded by mu_; none once closed
};

class Unrestricted final : public Actor {
 public:
  base::Error CheckProfileAccess(const LoginProfileView&, ProfileAccess,
                                 const AuditLogFunc&) override {
    return nullptr;
  }
  std::pair<ipnauth::ClientID, bool> ClientID() const override { return {}; }
  base::Context Context() const override { return base::Background(); }
  bool IsLocalAdmin(std::string_view) const override { return false; }
  bool IsLocalSystem() const override { return false; }
  WindowsUserID UserID() const override { return {}; }
  base::Result<std::string> Username() override { return std::string(); }
};

class WithoutCloseActor final : public Actor {
 public:
  explicit WithoutCloseActor(std::shared_ptr<Actor> a) : a_(std::move(a)) {}
  base::Error CheckProfileAccess(const LoginProfileView& p, ProfileAccess acc,
                                 const AuditLogFunc& audit) override {
    return a_->CheckProfileAccess(p, acc, audit);
  }
  std::pair<ipnauth::ClientID, bool> ClientID() const override { return a_->ClientID(); }
  base::Context Context() const override { return a_->Context(); }
  bool IsLocalAdmin(std::string_view op) const override { return a_->IsLocalAdmin(op); }
  bool IsLocalSystem() const override { return a_->IsLocalSystem(); }
  WindowsUserID UserID() const override { return a_->UserID(); }
  base::Result<std::string> Username() override { return a_->Username(); }

 private:
  std::shared_ptr<Actor> a_;
};

const base::Error& kErrNotOwner = base::Sentinel("the target profile does not belong to the user");
const base::Error& kErrAlwaysOn =
    base::Sentinel("disconnect not allowed: always-on mode is enabled");
const base::Error& kErrReasonRequired = base::Sentinel("disconnect not allowed: reason required");

}  // namespace

ClientID ClientID::FromPID(int pid) {
  ClientID c;
  c.raw_ = std::to_string(pid);
  return c;
}

std::string ClientID::String() const {
  if (raw_.empty()) return "(none)";
  base::json::Value v;
  if (base::json::Unmarshal(raw_, v)) return raw_;
  if (v.kind() == base::json::Value::Kind::kString) return v.AsString();
  if (v.kind() == base::json::Value::Kind::kNumber) return v.AsNumber().text;
  return raw_;
}

base::Result<std::string> ClientID::MarshalJSON() const {
  return raw_.empty() ? std::string("null") : raw_;
}

base::Error ClientID::UnmarshalJSON(std::string_view raw) {
  base::json::Value v;
  if (base::Error err = base::json::Unmarshal(raw, v)) return err;
  if (v.IsNull()) {
    raw_.clear();
    return nullptr;
  }
  std::string compact;
  if (base::Error err = base::json::Compact(compact, raw)) return err;
  raw_ = std::move(compact);
  return nullptr;
}

std::unique_ptr<WindowsToken> NewToken(winapi::Token handle) {
  return std::make_unique<Token>(std::move(handle));
}

WindowsActor::WindowsActor(std::unique_ptr<WindowsToken> token, WindowsUserID uid)
    : token_(std::move(token)), uid_(std::move(uid)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

WindowsActor::~WindowsActor() { Close(); }

base::Result<std::unique_ptr<WindowsActor>> NewWindowsActorWithToken(winapi::Token handle) {
  auto t = NewToken(std::move(handle));
  auto uid = t->UID();
  if (!uid) {
    t->Close();
    return base::Unexpected(uid.error());
  }
  return std::unique_ptr<WindowsActor>(new WindowsActor(std::move(t), *uid));
}

base::Error WindowsActor::CheckProfileAccess(const LoginProfileView& profile, ProfileAccess,
                                             const AuditLogFunc&) {
  if (profile.Valid() && profile.LocalUserID() == uid_) return nullptr;
  return kErrNotOwner;
}

bool WindowsActor::IsLocalAdmin(std::string_view) const {
  std::lock_guard lock(const_cast<std::mutex&>(mu_));
  return token_ && token_->IsElevated();
}

base::Result<std::string> WindowsActor::Username() {
  std::call_once(username_once_, [&] {
    std::lock_guard lock(mu_);
    if (!token_) {
      username_ = base::Unexpected(base::net::ErrClosed);
    } else {
      username_ = token_->Username();
    }
  });
  return *username_;
}

base::Error WindowsActor::Close() {
  std::lock_guard lock(mu_);
  if (token_) {
    if (base::Error err = token_->Close()) return err;
    token_.reset();
  }
  if (cancel_) cancel_();
  return nullptr;
}

std::shared_ptr<Actor> WithoutClose(std::shared_ptr<Actor> a) {
  return std::make_shared<WithoutCloseActor>(std::move(a));
}

Actor& SelfActor() {
  static Unrestricted* self = new Unrestricted();
  return *self;
}

base::Result<ConnIdentity> GetConnIdentity(types::logger::Logf, base::net::Conn& conn) {
  auto* wc = dynamic_cast<safesocket::WindowsClientConn*>(&conn);
  if (!wc) {
    return base::Unexpected(
        base::Errorf("not a WindowsClientConn: %s", base::DynamicTypeName(conn)));
  }
  if (base::Error err = wc->CheckToken()) {
    return base::Unexpected(base::Errorf("authentication failed: %w", err));
  }
  auto pid = wc->ClientPID();
  if (!pid) return base::Unexpected(pid.error());
  ConnIdentity ci;
  ci.conn_ = &conn;
  ci.pid_ = *pid;
  return ci;
}

base::Result<std::unique_ptr<ipnauth::WindowsToken>> ConnIdentity::WindowsToken() const {
  auto* wc = dynamic_cast<safesocket::WindowsClientConn*>(conn_);
  if (!wc) {
    return base::Unexpected(
        base::Errorf("not a WindowsClientConn: %s", conn_ ? base::DynamicTypeName(*conn_) : "nil"));
  }
  auto t = wc->Token();
  if (!t) return base::Unexpected(t.error());
  return NewToken(std::move(*t));
}

vav::WindowsUserID ConnIdentity::WindowsUserID() const {
  if (envknob::GOOS() != "windows") return {};
  auto t = WindowsToken();
  if (!t) return {};
  auto uid = (*t)->UID();
  (*t)->Close();
  return uid ? *uid : vav::WindowsUserID();
}

base::Result<winapi::User> LookupUserFromID(types::logger::Logf logf, std::string_view sid) {
  auto u = winapi::LookupUserBySID(sid);
  if (u) return u;
  if (auto p = util::winutil::LookupPseudoUser(sid)) return p;
  if (!util::winutil::IsSIDValidPrincipal(sid)) return base::Unexpected(u.error());
  Issue869Metric()->Add(1);
  logf("[warning] issue 869: os/user.LookupId failed; ignoring");
  winapi::User made_up;
  made_up.Uid = std::string(sid);
  made_up.Username = "unknown-user-" + std::string(sid);
  made_up.Name = "unknown user " + std::string(sid);
  return made_up;
}

base::Error CheckDisconnectPolicy(Actor& actor, const LoginProfileView& profile,
                                  std::string_view reason, const AuditLogFunc& audit,
                                  util::syspolicy::policyclient::Client& polc) {
  namespace pk = util::syspolicy::pkey;
  if (auto [on, err] = polc.GetBoolean(pk::AlwaysOn, false); err || !on) return nullptr;
  if (auto [ovr, err] = polc.GetBoolean(pk::AlwaysOnOverrideWithReason, false); err || !ovr) {
    return kErrAlwaysOn;
  }
  if (reason.empty()) return kErrReasonRequired;
  if (audit) {
    std::string name = actor.Username().value_or("");
    std::string pname = profile.Valid() ? profile.Name() : std::string();
    std::string details =
        name.empty() ? base::Sprintf("%q is being disconnected: %v", pname, reason)
                     : base::Sprintf("%q is being disconnected by %q: %v", pname, name, reason);
    if (base::Error err = audit(kAuditDisconnectNode, details)) return err;
  }
  return nullptr;
}

base::Error CheckDisconnectPolicy(Actor& actor, const LoginProfileView& profile,
                                  std::string_view reason, const AuditLogFunc& audit) {
  return CheckDisconnectPolicy(actor, profile, reason, audit, util::syspolicy::policyclient::Get());
}

}  // namespace vav::ipnauth
