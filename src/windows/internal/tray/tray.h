// The notification-area icon and its menu: the icon follows the connection and the taskbar's
// theme, the tool-tip and the rows follow each view, and the rows' clicks drive the model.
//
//   Tray tray(ui);
//   tray.BindApp(app);
//   tray.CurrentView = [&] { return shownView; };
//   tray.TogglePanel = ...; tray.BeginSignIn = ...;
//   tray.Install();  // ui.Run starts it, lookChanged and new views re-apply it, Quit removes it
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/errors.h"
#include "winapi/shellnotify/shellnotify.h"
#include "windows/internal/core/app.h"
#include "windows/internal/winui/ui.h"

namespace windows::internal::tray {

using winui::UI;

// The icon names, in the order they are loaded.
inline constexpr const char* kTrayIcons[] = {"tray-light", "tray-light-off", "tray-dark",
                                             "tray-dark-off"};

class Tray {
 public:
  // ---- what the tray reaches beyond the window layer; set before start ----
  // The view the window layer shows now (a default view when unset).
  std::function<core::View()> CurrentView;
  // A left click on the icon, on the UI thread.
  std::function<void()> TogglePanel;
  // The sign-in row while not signed in, on the UI thread.
  std::function<void()> BeginSignIn;
  // The model's operations; each holds the UI thread until the daemon answers.
  std::function<base::Error(bool on)> SetConnected;
  std::function<base::Error(bool on)> SetAllowIncoming;
  std::function<base::Error()> SignOut;

  // Loads the four icons; one that cannot be read ends the process ("icon %s: %v").
  explicit Tray(UI& u);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Points the model operations at app's, with a background context that no quit cancels.
  void BindApp(core::App& app);
  // Sets u's StartTray, ApplyTray (update with the current view) and RemoveTray to this tray.
  void Install();

  // On the UI thread: registers the icon; the menu follows once the library is ready.
  void start();
  // On the UI thread: the icon, the tool-tip and (once the menu is built) the rows' states.
  void update(const core::View& v);
  // Removes the icon; the click task ends.
  void remove();

  // The library's icon (its bus name for tests).
  winapi::shellnotify::Icon& icon() { return icon_; }

 private:
  using Item = winapi::shellnotify::Item;
  struct Items {
    Item* open = nullptr;
    Item* connected = nullptr;
    Item* copyAddr = nullptr;
    Item* incoming = nullptr;
    Item* signInOut = nullptr;
    Item* checkUpdates = nullptr;
    Item* quitItem = nullptr;
  };

  void ready();
  void clicks(Items items);
  core::View view() const;
  // Runs op and shows its error in a message box on a task of its own.
  void reportOf(const std::function<base::Error()>& op);

  UI& u_;
  winapi::shellnotify::Icon icon_;
  std::map<std::string, std::string_view, std::less<>> icons_;
  std::string lastIcon_;  // UI thread
  Items items_;           // UI thread; set once the menu is built
  bool stored_ = false;   // UI thread
  std::jthread clickTask_;
};

// The tool-tip of a view.
std::string TrayTooltip(const core::View& v);
// Opens target with the shell only when it is an http or https URL; anything else is ignored.
void openWebURL(const types::logger::Logf& logf, std::string_view target);

}  // namespace windows::internal::tray
