// The tray program's entry: its flags, handing a request to the instance that already runs, the
// data directory and its log, the web-control runtime check, and building and running the model,
// the window layer and the updater.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "types/logger/logger.h"

namespace windows::internal::core {
class App;
}
namespace windows::internal::update {
class Updater;
}
namespace windows::internal::winui {
class UI;
}

namespace windows {

// The program version and build number; "dev" marks a development build (no updater).
extern const char* const kVersion;
extern const char* const kBuild;

inline constexpr char kMutexName[] = "Local\\BrackwoodTray";
// The page that offers the web-control runtime for download.
inline constexpr char kWebView2DownloadURL[] =
    "https://developer.microsoft.com/microsoft-edge/webview2/";
inline constexpr char kNeedWebView2Text[] =
    "Ostrel needs the Microsoft Edge WebView2 Runtime, which is not installed. Its download page "
    "opens now; install it and start Ostrel again.";
// A tray.log above this size is deleted at start.
inline constexpr int64_t kMaxLogSize = 1 << 20;

struct Flags {
  bool show = false;
  bool quit = false;
  std::string url;
};

// Parses the flags ("-name", "--name", "-name=value", "-name value"; booleans take no separate
// value). Parsing stops at the first argument that is not a flag, or after "--". Returns the
// exit status when the program ends here: 0 after -h/-help, 2 for a bad flag; the text for
// standard error is in *errText.
std::optional<int> ParseFlags(const std::vector<std::string>& args, Flags* f, std::string* errText);
// The flag list as the help prints it.
std::string Usage();

// Sends the link to the running instance's panel window and waits until it was handled. False
// when there is no such window; true without sending for an empty link or one over 1024 bytes.
bool SendLink(std::string_view link);
// Posts "quit" (then waits up to 10 s for the window to go) or "show" to the running instance.
// False when there is none.
bool Signal(bool quit);

// Deletes path when larger than kMaxLogSize, then opens it for appending (0600) as the process
// log. A file that cannot be opened leaves the log discarding.
void logTo(const std::string& path);
// The process log: each line led by the local date and time ("2006/01/02 15:04:05 ").
types::logger::Logf ProcessLog();

// What the entry takes from the window layers: the runtime check, and the wiring of the parts
// built on the window layer (the tray, the web controls, the views' rendering).
struct Hooks {
  // Whether an X display can be opened; unset counts as yes. Called on the process's first
  // thread, which then runs the UI.
  std::function<bool()> DisplayAvailable;
  // The installed web-control runtime's version; an error or "" when it is missing.
  std::function<base::Result<std::string>()> WebView2Version;
  // The message box and the URL opener of the window layer.
  std::function<void(std::string_view title, std::string_view text)> MessageBox;
  std::function<void(std::string_view target)> OpenURL;
  // Called once the model, the window layer and the updater (when there is one) are built and
  // wired to each other, before the UI thread runs: sets the views' rendering (App OnChange,
  // Updater OnChange) and the window layer's parts.
  std::function<void(internal::winui::UI&, internal::core::App&, internal::update::Updater*)> Wire;
};

// Shows the runtime's message box and, once it is closed, opens the download page.
void NeedWebView2(const Hooks& h);

// The program: the start-up of the tray program, on the process's first thread. Returns the exit
// status.
int Main(const std::vector<std::string>& args, const Hooks& hooks);

}  // namespace windows
