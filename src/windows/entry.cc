/*
 * Starts the tray program, or passes the request on to the instance already running. Main parses
 * the flags, and a named mutex decides which of the two it is: a later start hands over its link
 * or asks for the panel through the window messages of SendLink and Signal, then exits. The first
 * instance opens its log, checks for a display and WebView2, fills a Parts object and blocks in
 * the UI's Run. OnReady, set before Run, publishes the panel window and starts the background
 * threads. Log lines from any thread meet in one LogSink, under its mutex.
 */
#include "windows/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/logtime.h"
#include "base/workerpool.h"
#include "client/local/local.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/winmsg/winmsg.h"
#include "windows/internal/core/adapters.h"
#include "windows/internal/core/app.h"
#include "windows/internal/core/services.h"
#include "windows/internal/update/feed.h"
#include "windows/internal/update/install.h"
#include "windows/internal/update/updater.h"
#include "windows/internal/winui/ui.h"

namespace windows {

const char* const kVersion = LK_TRAY_VERSION;
const char* const kBuild = LK_TRAY_BUILD;

namespace core = internal::core;
namespace update = internal::update;
namespace winui = internal::winui;
namespace wm = winapi::winmsg;
namespace wu = winapi::winuser;

namespace {

// A boolean flag takes a value only in the form -name=value; the others also take the next
// argument. ParseFlags picks the field to set by hand, so a new entry in kFlags needs a change
// there too.
struct FlagDef {
  const char* name;
  bool boolean;
  const char* usage;
};
// In name order, as the help lists them.
constexpr FlagDef kFlags[] = {
    {"quit", true, "ask a running Ostrel to exit (the installer, before replacing files)"},
    {"show", true, "open the panel (the Start menu shortcut and the installer pass it)"},
    {"url", false,
     "a ostrel:// link (the URL protocol passes it): open the panel with what it asks for"},
};

// Only these twelve spellings count. Others, such as "yes" or "tRUE", give nullopt, which
// ParseFlags reports as a usage error.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// The process log's file; -1 discards.
struct LogSink {
  std::mutex mu;  // guards fd and orders whole lines
  int fd = -1;
};
// Never destroyed, so threads that still log while the process exits have a valid mutex and
// descriptor.
LogSink& sink() {
  static auto* s = new LogSink;
  return *s;
}

// The line is built before the lock is taken, and the lock is held over all of its writes, so
// lines from different threads do not mix.
void writeLine(std::string_view format, std::span<const types::logger::Arg> args) {
  std::string line = base::LocalLogTime() + " " + types::logger::FormatLine(format, args);
  if (line.empty() || line.back() != '\n') line += '\n';
  LogSink& s = sink();
  std::lock_guard l(s.mu);
  if (s.fd < 0) return;
  size_t off = 0;
  // write may take only part of the line, so the rest is tried again; an error drops what is left,
  // as there is nowhere to report it.
  while (off < line.size()) {
    ssize_t n = write(s.fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
}

// The directory of the running executable.
std::string exeDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.parent_path().string();
}

// What the first instance builds; it lives until the process ends, and the tasks that still run
// then end with it.
struct Parts {
  client::local::Client client;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<core::LocalDaemon> daemon;
  core::App app;
  std::unique_ptr<update::Updater> updater;
  winui::UI ui;
  std::unique_ptr<core::LocalBus> bus;
  std::unique_ptr<wm::Publication> panelPublication;
  std::jthread watch;
  std::jthread updates;
};

}  // namespace

std::string Usage() {
  std::string out = "Usage of Brackwood:\n";
  for (const auto& f : kFlags) {
    out += base::Sprintf("  -%s%s\n    \t%s\n", f.name, f.boolean ? "" : " string", f.usage);
  }
  return out;
}

// nullopt means go on; a number is the exit code, with the text to print in errText. For
// {"-show=false", "--url", "a", "x", "-quit"} it sets show to false and url to "a", then stops at
// "x", so quit is not looked at.
std::optional<int> ParseFlags(const std::vector<std::string>& args, Flags* f,
                              std::string* errText) {
  auto fail = [&](std::string msg) {
    *errText = msg + "\n" + Usage();
    return 2;
  };
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is not a flag
    int dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string_view name = a.substr(dashes);
    // Rejects "---x" and "--=x", whose names would start with a dash or be empty.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + args[i]);
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = nullptr;
    for (const auto& d : kFlags) {
      if (name == d.name) def = &d;
    }
    if (!def) {
      // Reached only when kFlags has no such name. Help exits with 0, whereas the errors exit with
      // 2.
      if (name == "h" || name == "help") {
        *errText = Usage();
        return 0;
      }
      return fail(base::Sprintf("flag provided but not defined: -%s", name));
    }
    if (def->boolean) {
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return fail(base::Sprintf("invalid boolean value %q for -%s: parse error", *value, name));
        }
        v = *b;
      }
      (name == "quit" ? f->quit : f->show) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(base::Sprintf("flag needs an argument: -%s", name));
      // The next argument is taken as it is, even if it starts with a dash, and i moves past it so
      // that it is not parsed as a flag.
      value = args[++i];
    }
    // url is the only flag in kFlags that is not boolean, so no name check is made here.
    f->url = std::string(*value);
  }
  return std::nullopt;
}

// False means only that no panel window was found. An empty or overlong link returns true without
// being sent, so Main does not go on to open the panel for it.
bool SendLink(std::string_view link) {
  wm::HWND h = wm::FindWindow(winui::kPanelClass);
  if (h == 0) return false;
  if (link.empty() || link.size() > winui::kMaxCopyData) return true;
  wu::COPYDATASTRUCT cd;
  cd.dwData = winui::kCopyDataTag;
  cd.cbData = uint32_t(link.size());
  cd.lpData = link.data();
  // Its answer is not read: the running instance decides what the link is worth.
  (void)wm::SendMessage(h, wu::WM_COPYDATA, 0, reinterpret_cast<wm::LPARAM>(&cd));
  return true;
}

// With quit it also waits for the window to disappear, checking every 50 ms up to 200 times, about
// 10 seconds. It returns true even when that time runs out, so true says that a window was found,
// not that it has gone.
bool Signal(bool quit) {
  wm::HWND h = wm::FindWindow(winui::kPanelClass);
  if (h == 0) return false;
  (void)wm::PostMessage(h, quit ? winui::kMsgQuit : winui::kMsgShow, 0, 0);
  if (quit) {
    for (int i = 0; i < 200 && wm::FindWindow(winui::kPanelClass) != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return true;
}

void logTo(const std::string& path) {
  struct stat st;
  // The size is checked only when the log is opened, so a log may grow past the limit during a run
  // and is deleted at the next start.
  if (stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogSize) unlink(path.c_str());
  // O_NOFOLLOW makes the open fail if the log's name is a symbolic link, and 0600 keeps a new log
  // readable by its owner alone.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  LogSink& s = sink();
  std::lock_guard l(s.mu);
  // Closed under the lock, so writeLine cannot be using the old descriptor, or its reused number,
  // at that moment.
  if (s.fd >= 0) close(s.fd);
  s.fd = fd;  // -1: the log goes nowhere
}

types::logger::Logf ProcessLog() {
  static const types::logger::Logf logf(writeLine);
  return logf;
}

void NeedWebView2(const Hooks& h) {
  if (h.MessageBox) h.MessageBox("Ostrel", kNeedWebView2Text);
  if (h.OpenURL) h.OpenURL(kWebView2DownloadURL);
}

int Main(const std::vector<std::string>& args, const Hooks& hooks) {
  Flags flags;
  std::string errText;
  if (auto code = ParseFlags(args, &flags, &errText)) {
    (void)!write(STDERR_FILENO, errText.data(), errText.size());
    return *code;
  }
  // Handled before the mutex, so a start with --quit never becomes the first instance. It exits
  // with 0 even when nothing was running.
  if (flags.quit) {
    (void)Signal(true);
    return 0;
  }
  auto [mutex, merr] = wm::CreateMutex(kMutexName);
  if (winapi::ErrnoOf(merr) == wm::ERROR_ALREADY_EXISTS) {
    // SendLink fails while the first instance has no panel window yet. Signal(false) asks for the
    // panel whether or not --show was given, so a plain second start opens it too.
    if (!flags.url.empty() && SendLink(flags.url)) return 0;
    (void)Signal(false);
    return 0;
  }
  // Held until the process ends; any other failure of the mutex is no reason not to run.
  static auto* held = new wm::Mutex(std::move(mutex));
  (void)held;

  // Stays empty when the folder is unknown. The program still runs, but without a log file,
  // remembered state or update state on disk.
  std::string dataDir;
  if (std::string local = winapi::KnownFolder("LocalAppData"); !local.empty()) {
    dataDir = local + "/Brackwood";
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    logTo(dataDir + "/tray.log");
  }
  types::logger::Logf logf = ProcessLog();
  logf("Ostrel %s (%s) starting", kVersion, kBuild);

  if (hooks.DisplayAvailable && !hooks.DisplayAvailable()) {
    const char* display = std::getenv("DISPLAY");
    std::string line =
        display && *display
            ? base::Sprintf("Brackwood: no X display is available at DISPLAY=%s", display)
            : std::string("Brackwood: no X display is available (DISPLAY is not set)");
    logf("%s", line);
    line += '\n';
    (void)!write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }

  // A missing hook gives an empty version, which is treated like an absent WebView2: the user is
  // told and the process exits with 0.
  auto version =
      hooks.WebView2Version ? hooks.WebView2Version() : base::Result<std::string>(std::string());
  if (!version || version->empty()) {
    NeedWebView2(hooks);
    return 0;
  }

  auto* p = new Parts;  // never freed: see Parts
  std::tie(p->ctx, p->cancel) = base::WithCancel(base::Background());
  winui::UI& ui = p->ui;
  core::App& app = p->app;
  ui.DataDir = dataDir;
  ui.Licenses = exeDir() + "/Licenses.txt";
  ui.Cancel = p->cancel;
  ui.Logf = logf;
  ui.ParseLink = [](std::string_view link) {
    auto [action, client, accepted] = core::ParseLink(link);
    return winui::Link{action, client, accepted};
  };
  ui.OfferSignIn = [&app](std::string_view action, std::string_view client) {
    app.OfferSignIn(std::string(action), std::string(client));
  };

  p->daemon = std::make_shared<core::LocalDaemon>(&p->client);
  app.Daemon = p->daemon;
  app.Accounts = p->daemon;
  app.Version = kVersion;
  if (!dataDir.empty()) app.Memory = core::FileMemory{dataDir + "/tray.json"};
  app.OpenURL = [open = hooks.OpenURL](const std::string& link) {
    if (open) open(link);
  };

  update::CleanTemp();
  auto key = update::Key(update::builtInKey);
  // Without a usable key, or for a "dev" build, p->updater stays null, so hooks.Wire and OnReady
  // must allow for that.
  if (key && std::string_view(kVersion) != "dev") {
    auto u = std::make_unique<update::Updater>();
    // Joins version and build: 1.1.0 and 3 give "1.1.0-3".
    u->Current = base::Sprintf("%s-%s", kVersion, kBuild);
    u->Arch = "amd64";
    u->FeedURL = update::defaultFeedURL;
    u->PublicKey = *key;
    u->StatePath = dataDir.empty() ? "" : dataDir + "/update.json";
    std::string installLog = dataDir.empty() ? "" : dataDir + "/update-install.log";
    // installLog is captured by value because the callback outlives this block.
    u->Install = [installLog](std::span<const uint8_t> bytes, std::string_view name) {
      return update::InstallMSI(bytes, name, installLog);
    };
    u->Logf = logf;
    p->updater = std::move(u);
    ui.Updater = p->updater.get();
  }
  // Runs after the defaults are set and before Run, so a hook can still replace any of them.
  if (hooks.Wire) hooks.Wire(ui, app, p->updater.get());

  const std::string link = flags.url;
  ui.OnReady = [p, link, logf] {
    // The panel window becomes reachable from the logon's later starts.
    auto pub = wm::Publication::Publish(p->ui.PanelHandle(), winui::kPanelClass);
    // A failed publication is only logged; this instance goes on without being reachable from
    // later starts.
    if (pub) {
      p->panelPublication = std::move(*pub);
    } else {
      logf("panel window: %v", pub.error());
    }
    p->bus = std::make_unique<core::LocalBus>(&p->client);
    p->watch = std::jthread([p] { p->app.Watch(p->ctx, *p->bus, base::Second * 2); });
    if (!link.empty()) {
      // Runs on the shared pool, so OnReady does not wait for the link to be handled.
      base::WorkerPool::Shared().Submit([p, link] { p->ui.HandleLink(link); });
    }
    if (p->updater) {
      p->updates =
          std::jthread([p] { p->updater->Run(p->ctx, base::Second * 15, base::Hour * 6); });
    }
  };

  (void)ui.Run(flags.show);
  // The panel window is gone for the logon's later starts from here on.
  p->panelPublication.reset();
  // The watch and update threads may still be running here. As Parts is never destroyed, their
  // jthread destructors do not run and returning does not wait for them.
  logf("Ostrel exiting");
  return 0;
}

}  // namespace windows
