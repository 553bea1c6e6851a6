// Brackwood: the tray program.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "winapi/webview2/webview2.h"
#include "winapi/winuser/winuser.h"
#include "windows/entry.h"
#include "windows/internal/core/app.h"
#include "windows/internal/tray/tray.h"
#include "windows/internal/update/updater.h"
#include "windows/internal/winui/bridge.h"
#include "windows/internal/winui/ui.h"
#include "windows/ui/ui.h"

namespace {

namespace core = windows::internal::core;
namespace update = windows::internal::update;
namespace winui = windows::internal::winui;

// The embedded pages by their path under the asset host.
winui::Files embeddedPages() {
  winui::Files files;
  for (std::string_view name : windows::ui::Names()) {
    if (auto f = windows::ui::Find(name)) files.emplace("ui/" + std::string(name), f->Data);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  windows::Hooks hooks;
  hooks.DisplayAvailable = winapi::winuser::DisplayAvailable;
  hooks.WebView2Version = winapi::webview2::GetAvailableBrowserVersionString;
  hooks.MessageBox = [](std::string_view title, std::string_view text) {
    winui::messageBox(title, text);
  };
  hooks.OpenURL = [](std::string_view target) { winui::openURL(windows::ProcessLog(), target); };
  // The window parts on the window layer: the pages' bridge with the windows' placement, and the
  // tray icon with its menu. They live as long as the process.
  hooks.Wire = [](winui::UI& ui, core::App& app, update::Updater* updater) {
    auto* bridge = new winui::Bridge(ui, app, embeddedPages());
    auto* tray = new windows::internal::tray::Tray(ui);
    tray->BindApp(app);
    tray->CurrentView = [bridge] { return bridge->view(); };
    tray->TogglePanel = [bridge] { bridge->togglePanel(); };
    tray->BeginSignIn = [bridge] { bridge->beginSignIn(); };
    bridge->UpdateTray = [tray](const core::View& v) { tray->update(v); };
    bridge->Install();
    tray->Install();
    app.OnChange = [bridge](const core::View& v) { bridge->Show(v); };
    if (updater) {
      updater->OnChange = [bridge](const update::View& v, bool show) {
        bridge->ShowUpdate(v, show);
      };
    }
  };
  int code = windows::Main(std::vector<std::string>(argv + 1, argv + argc), hooks);
  // Tasks that still run end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}
