// The LocalAPI's pipe endpoint on both sides: listening with one of two access policies,
// connections that tell the server the client's process and token, connecting with a retry
// that covers a daemon still starting, and, for per-user pipes, a client-side check that the
// pipe really belongs to the current user.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "feature/feature.h"
#include "winapi/token.h"
#include "winio/winio.h"

namespace safesocket {

// All local users: generic read and write for BUILTIN\Users and LocalSystem.
inline constexpr std::string_view kAllUsersSDDL = "D:P(A;;GWGR;;;BU)(A;;GWGR;;;SY)";
// The current user only, owner and sole grantee: formatted with the user's SID twice.
inline constexpr std::string_view kCurrentUserSDDLFormat = "O:%sD:P(A;;GWGR;;;%s)";
// The inbound and outbound buffer sizes of the daemon's pipe.
inline constexpr int32_t kPipeBufferSize = 0x40000;
// Access and impersonation level of the client's open.
inline constexpr uint32_t kClientAccess = 0xC0000000;
inline constexpr uint32_t kClientImpersonationLevel = 0x00010000;
// The prefix under which only administrators may create pipes.
inline constexpr std::string_view kProtectedPrefix =
    "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\";

// Listens on path with the all-users policy.
base::Result<std::unique_ptr<base::net::Listener>> Listen(std::string_view path);
// Listens on path with the current-user listen slot's policy (the all-users one when empty).
base::Result<std::unique_ptr<base::net::Listener>> ListenCurrentUser(std::string_view path);

// Connects to path, retrying every 250 ms while this process may have been started together
// with a daemon that is not listening yet (larkspiredStillStarting).
base::Result<std::unique_ptr<base::net::Conn>> ConnectContext(const base::Context& ctx,
                                                              std::string_view path);
// ConnectContext, then refuses (and closes) a pipe that is not owned by the current user or
// that grants access to anyone else.
base::Result<std::unique_ptr<base::net::Conn>> connectCurrentUser(const base::Context& ctx,
                                                                  std::string_view path);

// The two current-user slots the platform fills at program start.
using ListenFunc =
    std::function<base::Result<std::unique_ptr<base::net::Listener>>(std::string_view)>;
using ConnectFunc = std::function<base::Result<std::unique_ptr<base::net::Conn>>(
    const base::Context&, std::string_view)>;
ListenFunc& ListenCurrentUserSlot();
ConnectFunc& ConnectCurrentUserSlot();

// Whether a daemon process is running; set at program start to the process-list probe.
extern feature::Hook<bool()> HookDaemonProcessRunning;

// Whether a failed connect should be retried: this process is under 2 s old, or between 2 s
// and 5 s old while HookDaemonProcessRunning answers yes.
bool larkspiredStillStarting();
// larkspiredStillStarting's answer for a process of the given age; probe, when set, is asked
// only between 2 s and 5 s.
bool stillStartingAtAge(base::Duration age, const std::optional<std::function<bool()>>& probe);

// The process-list probe: whether a process whose executable name begins with the daemon's
// own, "ostreld" (any letter case), is running.
bool DaemonProcessRunning();

// An accepted connection: the client's process ID and token, taken once.
class WindowsClientConn final : public base::net::Conn {
 public:
  explicit WindowsClientConn(std::unique_ptr<winio::PipeConn> c) : c_(std::move(c)) {}
  ~WindowsClientConn() override { Close(); }

  // GetNamedPipeClientProcessId; -1 with "GetNamedPipeClientProcessId: %w" on failure.
  base::Result<int> ClientPID() const;
  // Takes the client's token (once) and reports whether that worked.
  base::Error CheckToken();
  // A duplicate of the client's token, owned by the caller.
  base::Result<winapi::Token> Token();
  // Releases the token and closes the connection; no token can be taken afterwards.
  base::Error Close() override;

  base::io::IoResult Read(std::span<uint8_t> p) override { return c_->Read(p); }
  base::io::IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  bool NotifyReadable(std::function<void()> fn) override {
    return c_->NotifyReadable(std::move(fn));
  }
  void SetReadPoll(base::Duration d) override { c_->SetReadPoll(d); }
  const winapi::PipeConn* Fd() const { return c_->Fd(); }

 private:
  void GetToken();

  const std::unique_ptr<winio::PipeConn> c_;
  std::once_flag token_once_;
  // Set once by token_once_: the token or the error of taking it.
  std::optional<winapi::Token> token_;
  base::Error token_err_;
  std::mutex close_mu_;  // guards token_ against a concurrent Close
};

namespace testing {
// Replaces the clock and the process start time that larkspiredStillStarting reads; null
// restores the real ones.
void SetClockForTest(base::Clock* clock, std::optional<base::Time> start);
}  // namespace testing

}  // namespace safesocket
