// Brackwood: the tray program.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "windows/entry.h"
#include "windows/internal/winui/ui.h"

int main(int argc, char** argv) {
  windows::Hooks hooks;
  // The web-control runtime's presence, and the window parts built on the window layer (the
  // tray, the web controls and the views' rendering) through hooks.Wire.
  hooks.WebView2Version = windows::InstalledWebView2Version;
  hooks.MessageBox = [](std::string_view title, std::string_view text) {
    windows::internal::winui::messageBox(title, text);
  };
  hooks.OpenURL = [](std::string_view target) {
    windows::internal::winui::openURL(windows::ProcessLog(), target);
  };
  int code = windows::Main(std::vector<std::string>(argv + 1, argv + argc), hooks);
  // Tasks that still run end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}
