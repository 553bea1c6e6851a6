// The tray model's four ways out: the daemon (Daemon, Accounts), its VAV bus (Bus) and the Panel
// (Panel), with their production forms over the LocalAPI client and HTTPS. The model is built and
// tested against other implementations of the same interfaces.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/reflect.h"
#include "client/local/local.h"
#include "panel/bwconfig/bwconfig.h"
#include "panel/bwconfig/tokens.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/notify.h"
#include "vav/prefs.h"

namespace base::http {
class Client;
}  // namespace base::http

namespace windows::internal::core {

namespace bwconfig = ::panel::bwconfig;

// The daemon has no Panel profiles routes: it keeps one account. Compared by identity.
inline const base::Error& ErrOneAccount = base::Sentinel("this engine has one account only");
// The daemon has no Panel device route.
inline const base::Error& ErrNotBrackwoodd =
    base::Sentinel("the running service is not brackwoodd");
// A 404 without "no such profile": the daemon lacks the route. Replaced before anyone sees it.
inline const base::Error& ErrRouteMissing = base::Sentinel("not found");

// The daemon's answer to a Panel sign-out.
struct SignOut {
  bool was_signed_in = false;
  bool removed = false;
  std::string error;
  LK_RECORD(SignOut, LK_FIELD(was_signed_in), LK_FIELD(removed), LK_FIELD(error, ",omitempty"));
};

// The Panel's answer to a sign-in start. The complete verification link is held here only: the
// embedded start's copy stays empty.
struct PanelStart : bwconfig::SignInStart {
  std::string VerificationURIComplete;
  base::Error UnmarshalJSON(std::string_view raw);
};

// Status, preferences, the Panel device token, start, login and logout.
class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual base::Result<bwconfig::DeviceStatus> Device(const base::Context& ctx) = 0;
  virtual base::Error EditPrefs(const base::Context& ctx, const vav::MaskedPrefs& mp) = 0;
  virtual base::Error Logout(const base::Context& ctx) = 0;
  virtual base::Result<vav::Prefs> Prefs(const base::Context& ctx) = 0;
  virtual base::Result<SignOut> RemoveDevice(const base::Context& ctx) = 0;
  virtual base::Error Start(const base::Context& ctx, const vav::Options& opts) = 0;
  virtual base::Error StartLoginInteractive(const base::Context& ctx) = 0;
  virtual base::Result<vav::ipnstate::Status> Status(const base::Context& ctx) = 0;
  virtual base::Error StoreDevice(const base::Context& ctx, const bwconfig::Stored& s) = 0;
};

// The daemon's login profiles and its own Panel sign-in.
class Accounts {
 public:
  virtual ~Accounts() = default;
  virtual base::Result<bwconfig::SignInState> CancelSignIn(const base::Context& ctx) = 0;
  virtual base::Result<bwconfig::Profiles> Profiles(const base::Context& ctx) = 0;
  virtual base::Result<SignOut> RemoveProfile(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<bwconfig::SignInState> SignInState(const base::Context& ctx) = 0;
  virtual base::Result<bwconfig::SignInState> StartSignIn(const base::Context& ctx,
                                                          const bwconfig::SignInRequest& req) = 0;
  virtual base::Result<bwconfig::Profiles> SwitchProfile(const base::Context& ctx,
                                                         const std::string& id) = 0;
};

// An open bus stream; Next blocks until the next message or the stream's end.
class BusWatcher {
 public:
  virtual ~BusWatcher() = default;
  virtual base::Result<vav::Notify> Next() = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // A stream that ends when ctx ends.
  virtual base::Result<std::unique_ptr<BusWatcher>> Watch(const base::Context& ctx) = 0;
};

class Panel {
 public:
  virtual ~Panel() = default;
  virtual base::Result<PanelStart> StartSignIn(const base::Context& ctx,
                                               const bwconfig::DeviceInfo& info) = 0;
  virtual base::Result<bwconfig::Credentials> WaitSignIn(const base::Context& ctx,
                                                         const bwconfig::SignInStart& start) = 0;
};

// Daemon and Accounts over the LocalAPI; each operation is one exchange.
class LocalDaemon final : public Daemon, public Accounts {
 public:
  explicit LocalDaemon(client::local::Client* lc) : LC(lc) {}
  client::local::Client* LC;

  base::Result<bwconfig::DeviceStatus> Device(const base::Context& ctx) override;
  base::Error EditPrefs(const base::Context& ctx, const vav::MaskedPrefs& mp) override;
  base::Error Logout(const base::Context& ctx) override;
  base::Result<vav::Prefs> Prefs(const base::Context& ctx) override;
  base::Result<SignOut> RemoveDevice(const base::Context& ctx) override;
  base::Error Start(const base::Context& ctx, const vav::Options& opts) override;
  base::Error StartLoginInteractive(const base::Context& ctx) override;
  base::Result<vav::ipnstate::Status> Status(const base::Context& ctx) override;
  base::Error StoreDevice(const base::Context& ctx, const bwconfig::Stored& s) override;

  base::Result<bwconfig::SignInState> CancelSignIn(const base::Context& ctx) override;
  base::Result<bwconfig::Profiles> Profiles(const base::Context& ctx) override;
  base::Result<SignOut> RemoveProfile(const base::Context& ctx, const std::string& id) override;
  base::Result<bwconfig::SignInState> SignInState(const base::Context& ctx) override;
  base::Result<bwconfig::SignInState> StartSignIn(const base::Context& ctx,
                                                  const bwconfig::SignInRequest& req) override;
  base::Result<bwconfig::Profiles> SwitchProfile(const base::Context& ctx,
                                                 const std::string& id) override;

  // One exchange: method and route under /localapi/v0/ with an optional JSON body; the body of
  // a 2xx answer (at most kMaxAnswer bytes). ErrRouteMissing for a 404 that does not say "no
  // such profile", "brackwoodd: <status>: <body>" for other failures.
  base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                 std::string_view route, const std::string* body);
};

// Bus over the VAV-bus stream: initial state, no network maps.
class LocalBus final : public Bus {
 public:
  explicit LocalBus(client::local::Client* lc) : LC(lc) {}
  client::local::Client* LC;
  base::Result<std::unique_ptr<BusWatcher>> Watch(const base::Context& ctx) override;
};

// Panel over HTTPS to the Panel's device sign-in resource.
class PanelClient final : public Panel {
 public:
  std::string URL;
  // Null: a fresh client with a 30 s overall limit for each sign-in start.
  std::shared_ptr<base::http::Client> HTTP;

  base::Result<PanelStart> StartSignIn(const base::Context& ctx,
                                       const bwconfig::DeviceInfo& info) override;
  base::Result<bwconfig::Credentials> WaitSignIn(const base::Context& ctx,
                                                 const bwconfig::SignInStart& start) override;
};

// The largest LocalAPI or Panel answer read.
inline constexpr size_t kMaxAnswer = 1 << 20;

}  // namespace windows::internal::core
