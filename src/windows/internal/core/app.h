// The tray program's model: App builds the View that the panel page, the sign-in page and the
// tray icon show from four reads of the daemon, publishes it through OnChange after every bus
// message, poll and user action, and carries the user's actions to the daemon. It knows nothing
// of windows.
//
//   core::App app;
//   app.Daemon = daemon; app.Accounts = daemon; app.OnChange = show;
//   std::jthread watch([&] { app.Watch(ctx, bus, 2 * base::Second); });
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/url.h"
#include "base/reflect.h"
#include "base/sync.h"
#include "base/time.h"
#include "panel/bwstatus/bwstatus.h"
#include "windows/internal/core/adapters.h"
#include "windows/internal/core/services.h"

namespace windows::internal::core {

// One account as the page shows it.
struct AccountView {
  std::string ID;  // empty for the one synthesized account of a one-account daemon
  std::string Title;
  std::string Subtitle;
  std::string Initial;
  bool Managed = false;
  bool Active = false;
  std::string Shortcut;  // "Ctrl+1" .. "Ctrl+9"
  friend bool operator==(const AccountView&, const AccountView&) = default;
  LK_RECORD(AccountView, LK_FIELD(ID, "id"), LK_FIELD(Title, "title"),
            LK_FIELD(Subtitle, "subtitle"), LK_FIELD(Initial, "initial"),
            LK_FIELD(Managed, "managed"), LK_FIELD(Active, "active"),
            LK_FIELD(Shortcut, "shortcut,omitempty"));
};

// Where the tray program stands with the daemon.
enum class Phase : uint8_t { NoService, Starting, SignedOut, SignedIn };
// Where a sign-in stands; None until the first sign-in of this run.
enum class SignInStage : uint8_t { None, Idle, Starting, Code, Connecting, Failed };
// Their text in the pages' JSON: "no-service", "starting", "signed-out", "signed-in"; and "",
// "idle", "starting", "code", "connecting", "failed". Any other text is refused.
std::string MarshalText(Phase p);
base::Error UnmarshalText(Phase& p, std::string_view text);
std::string MarshalText(SignInStage s);
base::Error UnmarshalText(SignInStage& s, std::string_view text);

// The sign-in state as the pages see it.
struct SignInView {
  SignInStage State = SignInStage::None;
  std::string Code;
  std::string URL;
  std::string Host;
  std::string Message;
  std::string Partner;
  std::string Client;
  bool Prefilled = false;
  friend bool operator==(const SignInView&, const SignInView&) = default;
  LK_RECORD(SignInView, LK_FIELD(State, "state"), LK_FIELD(Code, "code,omitempty"),
            LK_FIELD(URL, "url,omitempty"), LK_FIELD(Host, "host,omitempty"),
            LK_FIELD(Message, "message,omitempty"), LK_FIELD(Partner, "partner,omitempty"),
            LK_FIELD(Client, "client,omitempty"), LK_FIELD(Prefilled, "prefilled,omitempty"));
};

// A sign-in that a link asked for.
struct Offer {
  std::string Client;
  std::string Partner;
  bool SignOutFirst = false;
  friend bool operator==(const Offer&, const Offer&) = default;
  LK_RECORD(Offer, LK_FIELD(Client, "client"), LK_FIELD(Partner, "partner"),
            LK_FIELD(SignOutFirst, "sign_out_first,omitempty"));
};

// Everything the tray program shows; sent to the pages as JSON, lists always arrays.
struct View {
  core::Phase Phase = core::Phase::NoService;
  std::string State;
  bool Connected = false;
  bool Connecting = false;
  std::optional<panel::bwstatus::Member> Member;
  std::string Initials;
  std::string Address;
  std::string DeviceName;
  std::string NetworkDomain;
  std::vector<panel::bwstatus::Device> Devices;
  int64_t MoreDevices = 0;
  int64_t DevicesOnline = 0;
  int64_t DevicesTotal = 0;
  std::vector<panel::bwstatus::Service> Services;
  int64_t MoreServices = 0;
  bool AllowIncoming = false;
  std::string Error;
  SignInView SignIn;
  std::string Console;
  std::string Version;
  std::optional<AccountView> Account;
  std::vector<AccountView> Accounts;
  bool CanSwitch = false;
  std::string Switching;
  std::optional<core::Offer> Offer;
  LK_RECORD(View, LK_FIELD(Phase, "phase"), LK_FIELD(State, "state"),
            LK_FIELD(Connected, "connected"), LK_FIELD(Connecting, "connecting"),
            LK_FIELD(Member, "member,omitempty"), LK_FIELD(Initials, "initials"),
            LK_FIELD(Address, "address"), LK_FIELD(DeviceName, "device_name"),
            LK_FIELD(NetworkDomain, "network_domain"), LK_FIELD(Devices, "devices"),
            LK_FIELD(MoreDevices, "more_devices"), LK_FIELD(DevicesOnline, "devices_online"),
            LK_FIELD(DevicesTotal, "devices_total"), LK_FIELD(Services, "services"),
            LK_FIELD(MoreServices, "more_services"), LK_FIELD(AllowIncoming, "allow_incoming"),
            LK_FIELD(Error, "error,omitempty"), LK_FIELD(SignIn, "sign_in"),
            LK_FIELD(Console, "console"), LK_FIELD(Version, "version"),
            LK_FIELD(Account, "account,omitempty"), LK_FIELD(Accounts, "accounts"),
            LK_FIELD(CanSwitch, "can_switch"), LK_FIELD(Switching, "switching,omitempty"),
            LK_FIELD(Offer, "offer,omitempty"));
};

// The shown text when the daemon cannot be reached.
inline constexpr std::string_view kServiceNotRunning =
    "The Ostrel service is not running. Start Ostrel in Services, or reinstall Ostrel.";

class App {
 public:
  App() = default;
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- settings, fixed before first use ----
  std::shared_ptr<core::Daemon> Daemon;
  std::shared_ptr<core::Accounts> Accounts;  // optional
  // Makes the Panel client of a direct sign-in; null: a PanelClient for that address.
  std::function<std::shared_ptr<Panel>(const std::string& panelURL)> NewPanel;
  std::string PanelURL;  // empty: the Panel address of the build and its knob
  std::string Version;
  std::function<void(const std::string& link)> OpenURL;  // optional
  std::function<void(const core::View&)> OnChange;       // optional; must not block
  std::optional<FileMemory> Memory;
  base::Duration PollInterval;  // the daemon road's sign-in polling; <= 0 means 1 s

  // ---- the view ----
  // Rebuilds the view from the daemon, stores and publishes it, and returns it.
  core::View Refresh(const base::Context& ctx);
  // A copy of the last stored view.
  core::View View() const;
  // Runs mutation on the internal state under the lock, then publishes the stored view with the
  // new sign-in, switching and offer state, without asking the daemon.
  void change(const std::function<void()>& mutation);
  // Removes the pending offer (the page's "dismiss-offer").
  void DismissOffer();

  // ---- connection (errors are for a message box) ----
  base::Error SetConnected(const base::Context& ctx, bool on);
  base::Error SetAllowIncoming(const base::Context& ctx, bool on);
  // Refreshes after every bus message; after a broken stream, once more, then subscribes again
  // after delay. Runs until ctx ends.
  void Watch(const base::Context& ctx, Bus& bus, base::Duration delay);

  // ---- accounts ----
  base::Error SwitchAccount(const base::Context& ctx, const std::string& id);
  base::Error SwitchToIndex(const base::Context& ctx, int n);
  base::Error RemoveAccount(const base::Context& ctx, const std::string& id);
  base::Error SignOut(const base::Context& ctx);
  // In one-account mode and signed in: a new network needs a sign-out first.
  bool oneNetworkOnly() const;
  void setNoAccounts();

  // ---- sign-in, offers ----
  // Starts a sign-in (after the running one has ended) and returns without waiting for it.
  void BeginSignInFor(const std::string& client);
  void BeginSignIn() { BeginSignInFor(""); }
  void CancelSignIn();
  // Blocks until the running sign-in task, if any, has ended.
  void WaitSignIn();
  void OfferSignIn(const std::string& action, const std::string& client);
  void AcceptOffer();

  // ---- remembered account data ----
  Remembered recall(const std::string& profile);
  void keep(const Remembered& r);

  // The App's Panel address: PanelURL without trailing "/", else the build's.
  std::string panelURL() const;

 private:
  core::View build(const base::Context& ctx);
  std::shared_ptr<core::Accounts> accounts() const;
  void publish(const core::View& v);
  void setSignIn(SignInView v);
  // The sign-in roads.
  base::Error runSignIn(const base::Context& ctx, const std::string& client);
  base::Error runEngineSignIn(const base::Context& ctx, core::Accounts& acc,
                              const std::string& client);
  base::Error runPanelSignIn(const base::Context& ctx, const std::string& client);
  void showCode(const std::string& code, const std::string& link, const std::string& plain,
                const std::string& client);

  base::Mutex refreshMu_;   // serialises whole refreshes; taken before mu_
  mutable base::Mutex mu_;  // guards everything below
  core::View view_;
  SignInView signIn_;
  std::string switching_;
  std::optional<core::Offer> offer_;
  bool noAccounts_ = false;
  base::CancelFunc cancel_;
  std::shared_future<void> signDone_;
  Remembered remember_;
  bool loaded_ = false;

  base::Mutex saveMu_;         // orders the memory file's writes: the last kept record lands last
  base::Mutex beginMu_;        // orders whole BeginSignInFor calls; taken before mu_
  base::WaitGroup signTasks_;  // the sign-in tasks on the pool; the destructor waits for them
};

// ---- accounts: the texts a profile becomes ----

// The display name of a sign-in client: the partner table's, else the name capitalised.
std::string PartnerName(std::string_view client);
// The network's domain as a title: trimmed, less the Panel's network suffix; "Network" if empty.
std::string NetworkTitle(std::string_view domain);
// The first letter or digit of t, upper-cased; "?" when there is none.
std::string firstLetter(std::string_view t);
// One or two capital letters for a person's name; "?" when blank.
std::string initials(std::string_view name);
// The account views of the listed profiles that are signed in or active.
std::vector<AccountView> accountViews(const std::string& current,
                                      const std::vector<bwconfig::Profile>& profiles);

// The suffix the Panel gives every network's domain.
inline constexpr std::string_view kNetworkSuffix = ".os.internal";

// ---- sign-in and links ----

// A sign-in link: (action, client, accepted). Refused links give ("", "", false).
std::tuple<std::string, std::string, bool> ParseLink(std::string_view link);
// The link to open: complete when openable and on the plain link's host, else plain when
// openable, else empty.
std::string SafeLink(std::string_view complete, std::string_view plain);
// https with a host and no user information, or http to a loopback name.
bool openable(std::string_view link);
// An http or https URL with a host and no user information: the only links the console and the
// link opener hand to the shell.
bool WebURL(std::string_view link);
// The link parsed, when it parses and its scheme (which the parser lower-cases) is http or
// https, whatever its host; nullopt otherwise.
std::optional<base::http::URL> ParseWebLink(std::string_view link);
// The text a failed sign-in shows.
std::string signInMessage(const base::Error& err);

inline const base::Error& ErrServiceRestarted = base::Sentinel(
    "The Ostrel service restarted during the sign-in. Get a new code and try again.");

}  // namespace windows::internal::core
