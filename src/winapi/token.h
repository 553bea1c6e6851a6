// Access tokens: who a process or thread acts as.
//
// A token is the Unix credentials of a process (uid, gid, supplementary groups) seen through the
// Windows model: its user SID, primary group SID, group SIDs and elevation. A token is elevated
// when its uid is 0 or it belongs to the administrators group named by the setting
// LK_WINAPI_ADMIN_GROUP (default "sudo"); an elevated token holds BUILTIN\Administrators.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "base/errors.h"
#include "winapi/sid.h"

namespace winapi {

class Token {
 public:
  // A token for the given credentials.
  Token(uid_t uid, gid_t gid, std::vector<gid_t> groups);

  // The process's own token (effective uid, gid and groups).
  static Token Process();
  // The token the calling thread acts as: the impersonated one while impersonating, else the
  // process's (OpenThreadToken with a fallback to OpenProcessToken).
  static Token Current();
  // A token for a user of the account database, with the groups getgrouplist gives.
  static base::Result<Token> ForUser(uid_t uid);

  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  const std::vector<gid_t>& UnixGroups() const { return groups_; }

  // TokenUser: LocalSystem for uid 0, else the user's SID.
  SID User() const;
  // TokenPrimaryGroup: LocalSystem for uid 0, else the SID of the primary gid.
  SID PrimaryGroup() const;
  // TokenGroups: Everyone, Authenticated Users, BUILTIN\Users (not for LocalSystem),
  // BUILTIN\Administrators when elevated, and the SID of each Unix group.
  std::vector<SID> Groups() const;
  // TokenElevation.
  bool IsElevated() const;
  // Whether sid is the token's user or one of its groups (CheckTokenMembership).
  bool IsMember(const SID& sid) const;
  bool IsLocalSystem() const { return uid_ == 0; }

  friend bool operator==(const Token&, const Token&) = default;

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
};

// Impersonation: a thread acting as another token. It is a seam, so that tests can observe or
// refuse it; the default keeps the token per thread and makes Token::Current() return it, which
// the registry consults for HKEY_CURRENT_USER and for its access checks.
class Impersonator {
 public:
  virtual ~Impersonator() = default;
  // ImpersonateLoggedOnUser: the calling thread acts as token until Revert.
  virtual base::Error Impersonate(const Token& token) = 0;
  // RevertToSelf: the calling thread acts as the process again.
  virtual base::Error Revert() = 0;
  // The calling thread's impersonation token, if any.
  virtual const Token* ThreadToken() = 0;
};

// The process's impersonator.
Impersonator& CurrentImpersonator();
// Replaces the impersonator (null restores the default) and returns the previous one. Set it
// before other threads use it; tests only.
Impersonator* SetImpersonatorForTest(Impersonator* imp);

// Shorthands through CurrentImpersonator(). Only a process running as LocalSystem may
// impersonate a user other than its own (ERROR_ACCESS_DENIED otherwise).
base::Error ImpersonateLoggedOnUser(const Token& token);
base::Error RevertToSelf();

// The administrators group name (setting LK_WINAPI_ADMIN_GROUP).
std::string AdminGroupName();
// The gid of that group, if the group exists.
std::optional<gid_t> AdminGroupGID();

}  // namespace winapi
