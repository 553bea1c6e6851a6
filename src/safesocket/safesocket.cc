#include "safesocket/safesocket.h"

#include <cctype>

#include "base/chan.h"
#include "base/demangle.h"
#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/pipe.h"
#include "winapi/process.h"
#include "winapi/security.h"

namespace safesocket {

namespace {

// The daemon's executable name, which the probe looks for.
constexpr std::string_view kDaemonExe = "ostreld";

struct StartInfo {
  std::mutex mu;
  // Guarded by mu.
  base::Clock* clock = &base::RealClock();
  base::Time start = base::Now();
};

StartInfo& Start() {
  static auto* s = new StartInfo();
  return *s;
}

// The process start time is recorded at program start, not on first use.
[[maybe_unused]] const bool kStartRecorded = (Start(), true);

base::Result<std::unique_ptr<base::net::Listener>> ListenSDDL(std::string_view path,
                                                              const std::string& sddl) {
  winio::PipeConfig cfg;
  cfg.SecurityDescriptor = sddl;
  cfg.InputBufferSize = kPipeBufferSize;
  cfg.OutputBufferSize = kPipeBufferSize;
  auto l = winio::ListenPipe(path, &cfg);
  if (!l) {
    std::string lower(path);
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (base::Is(l.error(), winapi::ErrAccessDenied) &&
        lower.starts_with("\\\\.\\pipe\\protectedprefix\\administrators\\")) {
      return base::Unexpected(base::Errorf(
          "namedpipe.Listen: %w; creating a pipe under "
          "\\\\.\\pipe\\ProtectedPrefix\\Administrators "
          "requires running as an administrator; run elevated or pass --socket with another pipe "
          "name",
          l.error()));
    }
    return base::Unexpected(base::Errorf("namedpipe.Listen: %w", l.error()));
  }
  struct Wrapped final : base::net::Listener {
    explicit Wrapped(std::unique_ptr<base::net::Listener> l) : inner(std::move(l)) {}
    base::Result<std::unique_ptr<base::net::Conn>> Accept() override {
      auto c = inner->Accept();
      if (!c) return base::Unexpected(c.error());
      auto* pc = dynamic_cast<winio::PipeConn*>(c->get());
      if (!pc) {
        base::Error err =
            base::Errorf("unexpected type %s from winio.ListenPipe listener (itself a %s)",
                         base::DynamicTypeName(**c), base::DynamicTypeName(*inner));
        (void)(*c)->Close();
        return base::Unexpected(err);
      }
      c->release();
      return std::unique_ptr<base::net::Conn>(
          new WindowsClientConn(std::unique_ptr<winio::PipeConn>(pc)));
    }
    base::Error Close() override { return inner->Close(); }
    base::net::Addr LocalAddr() const override { return inner->LocalAddr(); }
    std::unique_ptr<base::net::Listener> inner;
  };
  return std::unique_ptr<base::net::Listener>(new Wrapped(std::move(*l)));
}

base::Result<winapi::SID> CurrentUserSID() { return winapi::Token::Process().User(); }

base::Result<std::unique_ptr<base::net::Listener>> listenCurrentUser(std::string_view path) {
  auto sid = CurrentUserSID();
  if (!sid) return base::Unexpected(sid.error());
  std::string s = sid->String();
  return ListenSDDL(path, base::Sprintf(std::string(kCurrentUserSDDLFormat), s, s));
}

base::Result<std::unique_ptr<winio::PipeConn>> connect(const base::Context& ctx,
                                                       std::string_view path) {
  auto [cctx, cancel] = base::WithTimeout(ctx, 20 * base::Second);
  auto c = winio::DialPipeAccessImpLevel(cctx, path, kClientAccess, kClientImpersonationLevel);
  cancel();
  return c;
}

base::Error CheckPipeExclusiveToCurrentUser(const base::net::Conn& conn) {
  auto* pc = dynamic_cast<const winio::PipeConn*>(&conn);
  if (!pc || !pc->Fd()) {
    return base::Errorf("unexpected pipe conn type %s", base::DynamicTypeName(conn));
  }
  auto me = CurrentUserSID();
  if (!me) return base::Errorf("getting the current user's SID: %w", me.error());
  auto sd = pc->Fd()->SecurityInfo();
  if (!sd) return base::Errorf("getting the pipe's security descriptor: %w", sd.error());
  if (!sd->owner) {
    return base::Errorf("getting the pipe's owner: %w",
                        winapi::MakeErrno(winapi::ERROR_INVALID_SECURITY_DESCR));
  }
  if (*sd->owner != *me) {
    return base::Errorf(
        "named pipe is owned by %v, not by the current user %v; refusing to talk to it",
        sd->owner->String(), me->String());
  }
  if (!sd->DaclPresent()) {
    return base::Errorf("getting the pipe's DACL: %w", winapi::MakeErrno(4312));
  }
  if (!sd->dacl) {
    return base::NewError(
        "named pipe has no DACL, so any user may serve it; refusing to talk to it");
  }
  for (const winapi::Ace& ace : *sd->dacl) {
    if (ace.type != winapi::ACCESS_ALLOWED_ACE_TYPE) continue;
    if (ace.sid != *me) {
      return base::Errorf(
          "named pipe grants access to %v, not only to the current user %v, so another user "
          "could serve it; refusing to talk to it",
          ace.sid.String(), me->String());
    }
  }
  return nullptr;
}

}  // namespace

feature::Hook<bool()> HookDaemonProcessRunning;

[[maybe_unused]] const bool kHookSet = [] {
  HookDaemonProcessRunning.Set(DaemonProcessRunning);
  ListenCurrentUserSlot() = listenCurrentUser;
  ConnectCurrentUserSlot() = connectCurrentUser;
  return true;
}();

ListenFunc& ListenCurrentUserSlot() {
  static auto* f = new ListenFunc();
  return *f;
}

ConnectFunc& ConnectCurrentUserSlot() {
  static auto* f = new ConnectFunc();
  return *f;
}

base::Result<std::unique_ptr<base::net::Listener>> Listen(std::string_view path) {
  return ListenSDDL(path, std::string(kAllUsersSDDL));
}

base::Result<std::unique_ptr<base::net::Listener>> ListenCurrentUser(std::string_view path) {
  if (const ListenFunc& f = ListenCurrentUserSlot()) return f(path);
  return Listen(path);
}

bool DaemonProcessRunning() {
  auto procs = winapi::ProcessSnapshot();
  if (!procs) return false;
  for (const auto& p : *procs) {
    if (p.exe_file.size() < kDaemonExe.size()) continue;
    bool match = true;
    for (size_t i = 0; i < kDaemonExe.size() && match; i++) {
      match = std::tolower(static_cast<unsigned char>(p.exe_file[i])) == kDaemonExe[i];
    }
    if (match) return true;
  }
  return false;
}

bool larkspiredStillStarting() {
  base::Duration age;
  {
    auto& s = Start();
    std::lock_guard lock(s.mu);
    age = s.clock->Since(s.start);
  }
  return stillStartingAtAge(age, HookDaemonProcessRunning.GetOk());
}

bool stillStartingAtAge(base::Duration age, const std::optional<std::function<bool()>>& probe) {
  if (age < 2 * base::Second) return true;
  if (age > 5 * base::Second) return false;
  return probe && (*probe)();
}

base::Result<std::unique_ptr<base::net::Conn>> ConnectContext(const base::Context& ctx,
                                                              std::string_view path) {
  for (;;) {
    auto c = connect(ctx, path);
    if (c) return std::unique_ptr<base::net::Conn>(std::move(*c));
    if (!larkspiredStillStarting()) return base::Unexpected(c.error());
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    base::Clock* clock;
    {
      auto& s = Start();
      std::lock_guard lock(s.mu);
      clock = s.clock;
    }
    base::Timer t = clock->NewTimer(250 * base::Millisecond);
    bool done = false;
    base::Select(base::Recv(t.C()), base::OnDone(ctx, [&] { done = true; }));
    t.Stop();
    if (done) return base::Unexpected(ctx.Err());
  }
}

base::Result<std::unique_ptr<base::net::Conn>> connectCurrentUser(const base::Context& ctx,
                                                                  std::string_view path) {
  auto c = ConnectContext(ctx, path);
  if (!c) return c;
  if (base::Error err = CheckPipeExclusiveToCurrentUser(**c)) {
    (void)(*c)->Close();
    return base::Unexpected(base::Errorf("%s: %w", path, err));
  }
  return c;
}

void WindowsClientConn::GetToken() {
  std::call_once(token_once_, [&] {
    const winapi::PipeConn* h = c_->Fd();
    if (!h) {
      token_err_ = base::Errorf("clientUserAccessToken failed to get handle from pipeConn %s",
                                base::DynamicTypeName(*c_));
      return;
    }
    // Impersonation is per thread; this thread acts as the client only until the revert.
    if (base::Error err = winapi::ImpersonateNamedPipeClient(*h)) {
      token_err_ = err;
      return;
    }
    winapi::Token t = winapi::Token::Current();
    if (base::Error err = winapi::RevertToSelf()) {
      base::Fatal(base::Sprintf("could not revert impersonation: %v", err));
    }
    std::lock_guard lock(close_mu_);
    token_ = std::move(t);
  });
}

base::Error WindowsClientConn::CheckToken() {
  GetToken();
  return token_err_;
}

base::Result<winapi::Token> WindowsClientConn::Token() {
  GetToken();
  if (token_err_) return base::Unexpected(token_err_);
  std::lock_guard lock(close_mu_);
  if (!token_) return base::Unexpected(base::net::ErrClosed);
  return *token_;  // a duplicate: the caller's copy
}

base::Result<int> WindowsClientConn::ClientPID() const {
  const winapi::PipeConn* h = c_->Fd();
  if (!h) {
    return base::Unexpected(base::Errorf("GetNamedPipeClientProcessId: %w",
                                         winapi::MakeErrno(winapi::ERROR_INVALID_HANDLE)));
  }
  return int(h->ClientProcessId());
}

base::Error WindowsClientConn::Close() {
  std::call_once(token_once_, [&] { token_err_ = base::net::ErrClosed; });
  {
    std::lock_guard lock(close_mu_);
    token_.reset();
  }
  return c_->Close();
}

namespace testing {
void SetClockForTest(base::Clock* clock, std::optional<base::Time> start) {
  auto& s = Start();
  std::lock_guard lock(s.mu);
  s.clock = clock ? clock : &base::RealClock();
  if (start) s.start = *start;
}
}  // namespace testing

}  // namespace safesocket
