// Who a LocalAPI request acts for: an Actor, found from a pipe connection's identity, built
// from a Windows token, or the daemon itself (SelfActor); a user look-up that tolerates accounts
// the system cannot name; and the always-on policy that decides whether an actor may take the
// node offline.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "larkcfg/netlock.h"
#include "types/logger/logger.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/profiles.h"
#include "winapi/sid.h"
#include "winapi/token.h"

namespace vav::ipnauth {

// LocalSystem's SID.
inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";
// The audit action of taking the node offline.
inline const larkcfg::ClientAuditAction kAuditDisconnectNode = "DISCONNECT_NODE";

// An opaque client identifier holding one value of any JSON kind, or nothing.
class ClientID {
 public:
  ClientID() = default;
  // A client ID holding a process ID (what the VAV server uses).
  static ClientID FromPID(int pid);

  bool IsSet() const { return !raw_.empty(); }
  // "(none)" when empty, else the held value's text.
  std::string String() const;
  // The held value's JSON; null when empty.
  base::Result<std::string> MarshalJSON() const;
  // Stores the decoded value (numbers, text, lists or objects).
  base::Error UnmarshalJSON(std::string_view raw);
  friend bool operator==(const ClientID&, const ClientID&) = default;

 private:
  std::string raw_;  // the compact JSON of the value; empty for none
};

// Records a client audit entry before a guarded action; an error vetoes the action.
using AuditLogFunc =
    std::function<base::Error(const larkcfg::ClientAuditAction&, std::string_view details)>;

// Kinds of access to a login profile.
enum class ProfileAccess : uint32_t {
  // Taking the node offline while it runs.
  Disconnect = 1,
};

// The party behind a request.
class Actor {
 public:
  virtual ~Actor() = default;
  // Success means the access is allowed; audit may be null.
  virtual base::Error CheckProfileAccess(const LoginProfileView& profile, ProfileAccess access,
                                         const AuditLogFunc& audit) = 0;
  // The client program's identifier, if any.
  virtual std::pair<ipnauth::ClientID, bool> ClientID() const = 0;
  // Ends when the actor goes away.
  virtual base::Context Context() const = 0;
  virtual bool IsLocalAdmin(std::string_view operator_uid) const = 0;
  virtual bool IsLocalSystem() const = 0;
  // The user's SID, or empty.
  virtual WindowsUserID UserID() const = 0;
  // DOMAIN\user.
  virtual base::Result<std::string> Username() = 0;
};

// An actor that holds resources.
class ActorCloser {
 public:
  virtual ~ActorCloser() = default;
  virtual base::Error Close() = 0;
};

// A Windows access token.
class WindowsToken {
 public:
  virtual ~WindowsToken() = default;
  virtual base::Error Close() = 0;
  virtual bool IsElevated() const = 0;
  virtual bool IsLocalSystem() const = 0;
  virtual base::Result<WindowsUserID> UID() const = 0;
  virtual base::Result<std::string> Username() const = 0;
  // Whether both tokens belong to one user.
  virtual bool EqualUIDs(const WindowsToken& other) const = 0;
  // Whether the token holds BUILTIN\Administrators.
  virtual bool IsAdministrator() const = 0;
  virtual bool IsUID(const WindowsUserID& uid) const = 0;
  // The user's profile directory.
  virtual base::Result<std::string> UserDir() const = 0;
};

// A WindowsToken over a token handle; the handle is released by Close or destruction.
std::unique_ptr<WindowsToken> NewToken(winapi::Token handle);

// An actor for a Windows user.
class WindowsActor final : public Actor, public ActorCloser {
 public:
  ~WindowsActor() override;
  base::Error CheckProfileAccess(const LoginProfileView& profile, ProfileAccess access,
                                 const AuditLogFunc& audit) override;
  std::pair<ipnauth::ClientID, bool> ClientID() const override { return {}; }
  base::Context Context() const override { return ctx_; }
  // The token's elevation; operator_uid is not used.
  bool IsLocalAdmin(std::string_view operator_uid) const override;
  bool IsLocalSystem() const override { return uid_.String() == kLocalSystemSID; }
  WindowsUserID UserID() const override { return uid_; }
  // Looked up once; later calls return the first answer.
  base::Result<std::string> Username() override;
  // Closes the token, then ends the actor's context.
  base::Error Close() override;

 private:
  friend base::Result<std::unique_ptr<WindowsActor>> NewWindowsActorWithToken(winapi::Token);
  WindowsActor(std::unique_ptr<WindowsToken> token, WindowsUserID uid);

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;                        // guards token_
  std::unique_ptr<WindowsToken> token_;  // none after Close
  const WindowsUserID uid_;
  std::once_flag username_once_;
  std::optional<base::Result<std::string>> username_;
};

// An actor for the user of handle, which it takes over.
base::Result<std::unique_ptr<WindowsActor>> NewWindowsActorWithToken(winapi::Token handle);

// Wraps an actor without offering Close, so holders can never close it.
std::shared_ptr<Actor> WithoutClose(std::shared_ptr<Actor> a);

// The daemon's own, unrestricted actor.
Actor& SelfActor();

// Who is on a LocalAPI connection.
class ConnIdentity {
 public:
  int Pid() const { return pid_; }
  // A fresh token that the caller closes.
  base::Result<std::unique_ptr<ipnauth::WindowsToken>> WindowsToken() const;
  // The user's SID; empty when the token cannot be read or LK_DEBUG_FAKE_GOOS names another OS.
  vav::WindowsUserID WindowsUserID() const;
  base::net::Conn* conn() const { return conn_; }

 private:
  friend base::Result<ConnIdentity> GetConnIdentity(types::logger::Logf, base::net::Conn&);
  base::net::Conn* conn_ = nullptr;
  bool not_windows_ = false;
  int pid_ = 0;
};

// The identity of a connection accepted by the pipe endpoint.
base::Result<ConnIdentity> GetConnIdentity(types::logger::Logf logf, base::net::Conn& conn);

// The account of a SID: the user database, else a service account; a valid principal that
// neither names gives a made-up record (and a warning), anything else the look-up's error.
base::Result<winapi::User> LookupUserFromID(types::logger::Logf logf, std::string_view sid);

// Whether actor may disconnect profile under the always-on policy; audit records the override.
base::Error CheckDisconnectPolicy(Actor& actor, const LoginProfileView& profile,
                                  std::string_view reason, const AuditLogFunc& audit,
                                  util::syspolicy::policyclient::Client& polc);
// The same over the process's policy client.
base::Error CheckDisconnectPolicy(Actor& actor, const LoginProfileView& profile,
                                  std::string_view reason, const AuditLogFunc& audit);

}  // namespace vav::ipnauth
