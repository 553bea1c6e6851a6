/*
 * Turns several daemon reads into one View, stores it under mu_ and publishes it once that lock is
 * released. Refresh holds refreshMu_ throughout but takes mu_ only briefly, to merge in the
 * sign-in, switching and offer state; change updates that state without contacting the daemon.
 * build fills gaps in a stopped daemon's answer with data that recall returns and keep stores. The
 * preference setters and Watch go through Refresh, so the view follows what the daemon reports and
 * not what was requested.
 */
#include "windows/internal/core/app.h"
#include "windows/internal/core/text.h"

#include <mutex>

namespace windows::internal::core {
namespace {

// A list cut to its first five entries for an account that is not managed; the rest counted.
template <class T>
int64_t cut(std::vector<T>& v) {
  constexpr size_t kShown = 5;
  if (v.size() <= kShown) return 0;
  // With 7 entries this gives 2 and leaves 5 in v.
  const int64_t more = int64_t(v.size() - kShown);
  v.resize(kShown);
  return more;
}

}  // namespace

// Cancelling comes first so that Wait need not last until a sign-in ends by itself; the members
// are destroyed only after the tasks are done.
App::~App() {
  CancelSignIn();
  signTasks_.Wait();
}

std::string App::panelURL() const {
  if (!PanelURL.empty()) return text::TrimSlashes(PanelURL);
  return panel::bwconfig::PanelURL("");
}

std::shared_ptr<core::Accounts> App::accounts() const {
  std::lock_guard lock(mu_);
  if (noAccounts_) return nullptr;
  return Accounts;
}

void App::setNoAccounts() {
  std::lock_guard lock(mu_);
  noAccounts_ = true;
}

core::View App::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

void App::publish(const core::View& v) {
  if (OnChange) OnChange(v);
}

// mutation runs with mu_ held, so it should touch only the fields and not call methods that lock
// mu_. The copy v lets OnChange run without the lock.
void App::change(const std::function<void()>& mutation) {
  core::View v;
  {
    std::lock_guard lock(mu_);
    mutation();
    view_.SignIn = signIn_;
    view_.Switching = switching_;
    view_.Offer = offer_;
    v = view_;
  }
  publish(v);
}

void App::DismissOffer() {
  change([this] { offer_.reset(); });
}

core::View App::Refresh(const base::Context& ctx) {
  std::lock_guard whole(refreshMu_);
  core::View v = build(ctx);
  {
    // Read after build, because change may have altered these fields during the daemon calls; an
    // earlier copy would bring old sign-in state back.
    std::lock_guard lock(mu_);
    v.SignIn = signIn_;
    v.Switching = switching_;
    v.Offer = offer_;
    view_ = v;
  }
  publish(v);
  return v;
}

core::View App::build(const base::Context& ctx) {
  core::View v;
  v.Version = Version;
  auto st = Daemon->Status(ctx);
  // This failure and the two below leave Phase at its default, NoService, with Error set.
  if (!st) {
    v.Error = std::string(kServiceNotRunning);
    return v;
  }
  auto dev = Daemon->Device(ctx);
  if (!dev) {
    v.Error = Rebrand(dev.error().String());
    return v;
  }
  std::string console =
      (dev->panel_url.empty() ? panelURL() : text::TrimSlashes(dev->panel_url)) + "/app";
  // The console goes to the shell's open verb, which also runs files: only a web address.
  if (!WebURL(console)) console.clear();
  auto prefs = Daemon->Prefs(ctx);
  if (!prefs) {
    v.Error = Rebrand(prefs.error().String());
    return v;
  }
  panel::bwstatus::StatusSummary sum =
      panel::bwstatus::Build(*st, dev->signed_in, !prefs->ShieldsUp, base::Now());
  v.State = sum.BackendState;
  v.AllowIncoming = sum.AllowIncoming;

  std::string current;
  if (auto acc = accounts()) {
    auto ps = acc->Profiles(ctx);
    if (!ps) {
      // Only the one-account answer is remembered; after any other error the next refresh asks
      // again.
      if (ps.error() == ErrOneAccount) setNoAccounts();
    } else {
      v.CanSwitch = true;
      v.Accounts = accountViews(ps->current, ps->profiles);
      for (const auto& a : v.Accounts)
        if (a.Active) v.Account = a;
      current = ps->current;
    }
  }

  if (dev->signed_in && (v.State == "NoState" || v.State.empty())) {
    v.Phase = Phase::Starting;
    return v;
  }
  if (!dev->signed_in || v.State == "NeedsLogin") {
    v.Phase = Phase::SignedOut;
    // The list in v.Accounts stays, but no account counts as the current one.
    v.Account.reset();
    return v;
  }
  v.Phase = Phase::SignedIn;
  v.Connected = v.State == "Running";
  v.Connecting = prefs->WantRunning && !v.Connected;
  v.NetworkDomain = sum.NetworkDomain;

  // New non-empty values replace remembered ones and empty ones erase nothing, so a stopped daemon
  // still shows the last member, address and device name.
  Remembered r = recall(current);
  bool changed = false;
  if (sum.Member && (!r.Member || *r.Member != *sum.Member)) {
    r.Member = sum.Member;
    changed = true;
  }
  if (sum.Self && !sum.Self->Address.empty() && sum.Self->Address != r.Address) {
    r.Address = sum.Self->Address;
    changed = true;
  }
  if (sum.Self && !sum.Self->Name.empty() && sum.Self->Name != r.DeviceName) {
    r.DeviceName = sum.Self->Name;
    changed = true;
  }
  if (!sum.NetworkDomain.empty() && sum.NetworkDomain != r.Network) {
    r.Network = sum.NetworkDomain;
    changed = true;
  }
  if (changed) keep(r);
  v.Member = r.Member;
  v.Address = r.Address;
  v.DeviceName = r.DeviceName;
  if (v.NetworkDomain.empty()) v.NetworkDomain = r.Network;
  if (v.Member) v.Initials = initials(v.Member->Name);

  // Without an active profile, one is made from the network: "acme.os.internal" gives the title
  // "acme" and the initial "A".
  if (!v.Account) {
    AccountView a;
    a.Title = NetworkTitle(v.NetworkDomain);
    a.Initial = firstLetter(a.Title);
    a.Active = true;
    if (v.Member) a.Subtitle = v.Member->Email;
    v.Account = a;
    if (!v.CanSwitch) v.Accounts = {a};
  }
  if (!v.Account->Managed) v.Console = console;
  if (v.Connected) {
    // Counted before the move and the cut, so 7 devices give a total of 7 even when 5 are shown.
    v.DevicesTotal = int64_t(sum.Devices.size());
    for (const auto& d : sum.Devices) v.DevicesOnline += d.Online ? 1 : 0;
    v.Devices = std::move(sum.Devices);
    v.Services = std::move(sum.Services);
    if (!v.Account->Managed) {
      v.MoreDevices = cut(v.Devices);
      v.MoreServices = cut(v.Services);
    }
  }
  return v;
}

Remembered App::recall(const std::string& profile) {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    loaded_ = true;
    if (Memory) remember_ = Memory->Load();
  }
  // Data of another profile is not handed out; remember_ keeps it until keep replaces it.
  if (remember_.Profile == profile) return remember_;
  Remembered fresh;
  fresh.Profile = profile;
  return fresh;
}

void App::keep(const Remembered& r) {
  {
    std::lock_guard lock(mu_);
    remember_ = r;
  }
  if (!Memory) return;
  // remember_ is read again under saveMu_: if A and then B are stored but B's thread saves first,
  // A's thread writes B too.
  std::lock_guard order(saveMu_);
  Remembered latest;
  {
    std::lock_guard lock(mu_);
    latest = remember_;
  }
  Memory->Save(latest);
}

base::Error App::SetConnected(const base::Context& ctx, bool on) {
  vav::MaskedPrefs mp;
  mp.WantRunning = on;
  mp.WantRunningSet = true;
  base::Error err = Daemon->EditPrefs(ctx, mp);
  Refresh(ctx);
  return rebrandErr(err);
}

base::Error App::SetAllowIncoming(const base::Context& ctx, bool on) {
  vav::MaskedPrefs mp;
  mp.ShieldsUp = !on;
  mp.ShieldsUpSet = true;
  base::Error err = Daemon->EditPrefs(ctx, mp);
  Refresh(ctx);
  return rebrandErr(err);
}

void App::Watch(const base::Context& ctx, Bus& bus, base::Duration delay) {
  while (!ctx.Err()) {
    if (auto w = bus.Watch(ctx)) {
      while ((*w)->Next()) Refresh(ctx);
    }
    if (ctx.Err()) return;
    // Reached after a failed subscription as well as after a broken stream.
    Refresh(ctx);
    if (ctx.WaitFor(delay)) return;
  }
}

}  // namespace windows::internal::core
