#include "winapi/token.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "winapi/errors.h"

namespace winapi {

namespace {

class ThreadImpersonator final : public Impersonator {
 public:
  base::Error Impersonate(const Token& token) override {
    uid_t self = geteuid();
    if (self != 0 && token.Uid() != self) return MakeErrno(ERROR_ACCESS_DENIED);
    token_ = token;
    return nullptr;
  }
  base::Error Revert() override {
    token_.reset();
    return nullptr;
  }
  const Token* ThreadToken() override { return token_ ? &*token_ : nullptr; }

 private:
  static thread_local std::optional<Token> token_;
};

thread_local std::optional<Token> ThreadImpersonator::token_;

ThreadImpersonator default_impersonator;
Impersonator* impersonator = &default_impersonator;

}  // namespace

std::string AdminGroupName() {
  const char* g = std::getenv("LK_WINAPI_ADMIN_GROUP");
  return g != nullptr && *g != '\0' ? g : "sudo";
}

std::optional<gid_t> AdminGroupGID() {
  std::string name = AdminGroupName();
  std::vector<char> buf(4096);
  for (;;) {
    struct group gr, *res = nullptr;
    int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return std::nullopt;
    return gr.gr_gid;
  }
}

Token::Token(uid_t uid, gid_t gid, std::vector<gid_t> groups)
    : uid_(uid), gid_(gid), groups_(std::move(groups)) {
  std::sort(groups_.begin(), groups_.end());
  groups_.erase(std::unique(groups_.begin(), groups_.end()), groups_.end());
}

Token Token::Process() {
  std::vector<gid_t> groups;
  int n = getgroups(0, nullptr);
  if (n > 0) {
    groups.resize(n);
    n = getgroups(n, groups.data());
    groups.resize(n > 0 ? n : 0);
  }
  return Token(geteuid(), getegid(), std::move(groups));
}

Token Token::Current() {
  if (const Token* t = CurrentImpersonator().ThreadToken()) return *t;
  return Process();
}

base::Result<Token> Token::ForUser(uid_t uid) {
  std::vector<char> buf(4096);
  struct passwd pw, *res = nullptr;
  for (;;) {
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return base::Unexpected(MakeErrno(ERROR_NONE_MAPPED));
    break;
  }
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(n);
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(n);
  return Token(uid, pw.pw_gid, std::move(groups));
}

SID Token::User() const { return UserSID(uid_); }

SID Token::PrimaryGroup() const {
  if (uid_ == 0) return WellKnownSID(kLocalSystemSID);
  return GroupSID(gid_);
}

bool Token::IsElevated() const {
  if (uid_ == 0) return true;
  auto admin = AdminGroupGID();
  if (!admin) return false;
  return *admin == gid_ || std::binary_search(groups_.begin(), groups_.end(), *admin);
}

std::vector<SID> Token::Groups() const {
  static const SID everyone = WellKnownSID(kEveryoneSID);
  static const SID authenticated = WellKnownSID(kAuthenticatedUsersSID);
  static const SID users = WellKnownSID(kBuiltinUsersSID);
  static const SID admins = WellKnownSID(kBuiltinAdministratorsSID);
  std::vector<SID> out{everyone, authenticated};
  if (uid_ != 0) out.push_back(users);
  if (IsElevated()) out.push_back(admins);
  out.push_back(GroupSID(gid_));
  for (gid_t g : groups_) {
    if (g != gid_) out.push_back(GroupSID(g));
  }
  return out;
}

bool Token::IsMember(const SID& sid) const {
  if (sid == User()) return true;
  for (const SID& g : Groups()) {
    if (g == sid) return true;
  }
  return false;
}

Impersonator& CurrentImpersonator() { return *impersonator; }

Impersonator* SetImpersonatorForTest(Impersonator* imp) {
  Impersonator* prev = impersonator;
  impersonator = imp != nullptr ? imp : &default_impersonator;
  return prev;
}

base::Error ImpersonateLoggedOnUser(const Token& token) {
  return CurrentImpersonator().Impersonate(token);
}

base::Error RevertToSelf() { return CurrentImpersonator().Revert(); }

}  // namespace winapi
