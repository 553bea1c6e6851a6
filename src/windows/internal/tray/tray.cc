/*
 * Keeps a notification-area icon, its tool-tip and its menu in step with the current view, and
 * turns clicks into model calls. Install hooks the tray into the UI, whose start registers the
 * icon; ready then builds the menu, and update re-applies the view from there on. A task of its
 * own waits for menu clicks and posts most of the work to the UI thread, where the view is read
 * and the item states are kept.
 */
#include "windows/internal/tray/tray.h"

#include "base/context.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/workerpool.h"
#include "windows/assets/assets.h"

namespace windows::internal::tray {

// The map holds views of the icon bytes and no copies, so the asset data must outlive the tray.
Tray::Tray(UI& u) : u_(u), icon_("ostrel", u.Logf) {
  for (const char* name : kTrayIcons) {
    auto data = windows::assets::Read(std::string(name) + ".ico");
    if (!data.has_value()) base::Fatal(base::Sprintf("icon %s: %v", name, data.error()));
    icons_.emplace(name, *data);
  }
}

Tray::~Tray() { remove(); }

void Tray::BindApp(core::App& app) {
  // Holds app by reference, so app must live for as long as a click can still arrive.
  SetConnected = [&app](bool on) { return app.SetConnected(base::Background(), on); };
  SetAllowIncoming = [&app](bool on) { return app.SetAllowIncoming(base::Background(), on); };
  SignOut = [&app] { return app.SignOut(base::Background()); };
}

void Tray::Install() {
  u_.StartTray = [this](UI&) { start(); };
  u_.ApplyTray = [this](UI&) { update(view()); };
  u_.RemoveTray = [this](UI&) { remove(); };
}

core::View Tray::view() const { return CurrentView ? CurrentView() : core::View{}; }

void Tray::start() {
  icon_.SetOnLeftClick([this] {
    u_.Do([this] {
      if (TogglePanel) TogglePanel();
    });
  });
  // A failed registration is logged and the program runs on without an icon.
  if (base::Error err = icon_.Register([this] { ready(); })) {
    u_.Logf("tray: %v", err);
    return;
  }
  // Until the menu is built, the icon and the tool-tip follow the views alone.
  update(view());
}

void Tray::ready() {
  Items it;
  it.open = icon_.AddItem("Open console", "Open the console in your browser");
  icon_.AddSeparator();
  it.connected = icon_.AddCheckbox("Connected", "Connect this PC to your Network", false);
  it.copyAddr = icon_.AddItem("Copy this PC's address", "");
  it.incoming = icon_.AddCheckbox("Allow incoming connections",
                                  "Let other Devices open connections to this PC", false);
  icon_.AddSeparator();
  it.signInOut = icon_.AddItem("Sign in…", "");
  icon_.AddSeparator();
  it.checkUpdates = icon_.AddItem("Check for updates…", "");
  it.quitItem = icon_.AddItem("Quit Ostrel", "");
  // The rows are handed over by value: items_ and stored_ belong to the UI thread, while the click
  // task works on its own copy.
  u_.Do([this, it] {
    items_ = it;
    stored_ = true;
    if (!u_.Updater) items_.checkUpdates->Hide();
    update(view());
  });
  clickTask_ = std::jthread([this, it] { clicks(it); });
}

std::string TrayTooltip(const core::View& v) {
  std::string title = v.Account ? v.Account->Title : "";
  if (v.Phase == core::Phase::NoService) return "Ostrel: the service is not running";
  if (v.Phase == core::Phase::SignedOut) return "Ostrel: not signed in";
  // Tested before Connected, because a view can be connected and switching at once and the switch
  // is what should show.
  if (!v.Switching.empty()) return "Ostrel: switching to " + v.Switching;
  if (v.Connected) return "Ostrel: connected to " + title + " as " + v.Address;
  if (v.Connecting) return "Ostrel: connecting to " + title;
  return "Ostrel: not connected";
}

void Tray::update(const core::View& v) {
  // The name is built from two choices: a dark taskbar without a connection gives "tray-dark-off".
  std::string name = u_.look().darkTaskbar ? "tray-dark" : "tray-light";
  if (!v.Connected) name += "-off";
  // Setting the same icon again would signal the desktop for nothing.
  if (name != lastIcon_) {
    icon_.SetIcon(icons_.find(name)->second);
    lastIcon_ = name;
  }
  icon_.SetTooltip(TrayTooltip(v));
  // Until ready's work has run here, the row pointers are null.
  if (!stored_) return;

  bool signedIn = v.Phase == core::Phase::SignedIn;
  auto enable = [](Item* item, bool on) { on ? item->Enable() : item->Disable(); };
  auto check = [](Item* item, bool on) { on ? item->Check() : item->Uncheck(); };
  enable(items_.connected, signedIn);
  // Connecting counts as on, so a click during that time turns the connection off.
  check(items_.connected, v.Connected || v.Connecting);
  enable(items_.incoming, signedIn);
  check(items_.incoming, v.AllowIncoming);
  enable(items_.copyAddr, signedIn && !v.Address.empty());
  items_.copyAddr->SetTitle(v.Address.empty() ? "Copy this PC's address"
                                              : "Copy this PC's address (" + v.Address + ")");
  enable(items_.signInOut, signedIn || v.Phase == core::Phase::SignedOut);
  items_.signInOut->SetTitle(signedIn ? "Sign out" : "Sign in…");
  enable(items_.open, signedIn && !v.Console.empty());
}

void Tray::reportOf(const std::function<base::Error()>& op) {
  if (!op) return;
  base::Error err = op();
  if (!err) return;
  // The report goes to a worker so that the UI thread doesn't wait on the message box.
  base::WorkerPool::Shared().Submit([this, err] { u_.report(err); });
}

void Tray::clicks(Items it) {
  bool open = true;
  auto on = [&](Item* item, std::function<void()> fn) {
    // A closed channel arrives with ok false, and that is what ends the loop.
    return base::Recv(item->Clicked(), [&open, fn = std::move(fn)](bool, bool ok) {
      if (ok) {
        fn();
      } else {
        open = false;
      }
    });
  };
  while (open) {
    base::Select(
        on(it.open, [this] { u_.Do([this] { openWebURL(u_.Logf, view().Console); }); }),
        on(it.connected,
           [this] {
             u_.Do([this] {
               // Read when the work runs, so the switch inverts the state of that moment and not
               // the one at the click.
               core::View v = view();
               reportOf([&] { return SetConnected(!(v.Connected || v.Connecting)); });
             });
           }),
        on(it.copyAddr, [this] { u_.Do([this] { winui::copy(u_.Logf, view().Address); }); }),
        on(it.incoming,
           [this] {
             u_.Do([this] {
               core::View v = view();
               reportOf([&] { return SetAllowIncoming(!v.AllowIncoming); });
             });
           }),
        on(it.signInOut,
           [this] {
             u_.Do([this] {
               if (view().Phase == core::Phase::SignedIn) {
                 reportOf([&] { return SignOut ? SignOut() : nullptr; });
               } else if (BeginSignIn) {
                 BeginSignIn();
               }
             });
           }),
        on(it.checkUpdates,
           [this] {
             if (auto* up = u_.Updater) {
               base::WorkerPool::Shared().Submit([up] { up->Check(base::Background(), true); });
             }
           }),
        on(it.quitItem, [this] { u_.Do([this] { u_.Quit(); }); }));
  }
}

void Tray::remove() {
  // Comes before the join, which waits for the click task to see its channels closed. Both
  // RemoveTray and the destructor may call this, hence the joinable check.
  icon_.Remove();
  if (clickTask_.joinable()) clickTask_.join();
}

void openWebURL(const types::logger::Logf& logf, std::string_view target) {
  if (!core::ParseWebLink(target)) return;
  winui::openURL(logf, target);
}

}  // namespace windows::internal::tray
