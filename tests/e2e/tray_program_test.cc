// The real Brackwood on a private X display and session bus (python3-dbusmock as the item
// watcher) against a signed-in daemon in a namespace: the tray item registers, its menu shows
// the daemon's state and "Connected" switches the daemon's WantRunning with the icon following;
// Activate at the pointer opens the panel where the flyout placement says and losing focus hides
// it, at 96 and 144 dpi; the real panel page paints white in the light theme and #1b1f20 in the
// dark one; and no secret reaches the program's log or its remembered state.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "mesh_fixture.h"
#include "panel_fixture.h"
#include "testing/child.h"
#include "testing/savedenv.h"
#include "testing/tmpdir.h"
#include "testing/traybus.h"
#include "testing/xdisplay.h"
#include "winapi/registry.h"
#include "windows/internal/core/services.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace core = windows::internal::core;

const std::string kProgram = std::string(LK_BINDIR) + "/Brackwood";
constexpr char kPersonalize[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// Polls pred every 50 ms for up to limit.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string XOut(const std::string& cmd) { return testing::XDisplay::Output(cmd + " 2>/dev/null"); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of the program, its output in log; ended with --quit or, failing that, killed.
class Program {
 public:
  explicit Program(const std::string& log) : log_(log) { pid_ = Start({}, log_); }
  ~Program() {
    if (pid_ <= 0) return;
    (void)Wait(Start({"--quit"}, log_ + ".quit"), 10s);
    if (Wait(pid_, 5s) < 0) ADD_FAILURE() << "Brackwood did not end on --quit";
  }

  static pid_t Start(std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), kProgram);
    return testing::SpawnLogged(args, log);
  }
  // Its exit status, or -1 after killing it at the limit.
  static int Wait(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// The X id of the visible panel window, or "".
std::string VisiblePanel() {
  std::string out = XOut("xdotool search --onlyvisible --name '^Ostrel$'");
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

// A window's place on the screen from xwininfo.
core::Rect Geometry(const std::string& id) {
  std::string info = XOut("xwininfo -id " + id);
  auto num = [&](const std::string& label) {
    auto at = info.find(label);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
  };
  int x = num("Absolute upper-left X:"), y = num("Absolute upper-left Y:");
  return {x, y, x + num("Width:"), y + num("Height:")};
}

class TrayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_MESH_REQUIRE("curl", "jq");
    if (std::system("command -v xdotool xwininfo xmessage import convert >/dev/null") != 0) {
      GTEST_SKIP() << "needs xdotool, xwininfo, xmessage (x11-utils) and imagemagick";
    }
    if (!bus_.ok()) GTEST_SKIP() << bus_.why();
    if (!x_.ok()) GTEST_SKIP() << x_.why();
    ::testing::TmpName t("trayprog-XXXXXX");
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t.str();
    for (auto [var, sub] : {std::pair{"XDG_CACHE_HOME", "/cache"},
                            {"XDG_DATA_HOME", "/data"},
                            {"XDG_RUNTIME_DIR", "/run"}}) {
      ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0700), 0);
      env_.Set(var, dir_ + sub);
    }
    ASSERT_TRUE(bus_.StartWatcher());
  }
  void TearDown() override {
    env_.Restore();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The item's bus name once the watcher has it registered (the newest registration).
  std::string Item(size_t registrations) {
    if (!bus_.WaitRegistrations(registrations)) return "";
    return bus_.Registrations().back();
  }
  std::vector<std::string> Layout(const std::string& item) {
    auto [rc, out] = bus_.Client("layout " + item);
    std::vector<std::string> rows;
    for (size_t at = 0, nl; rc == 0 && (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      rows.push_back(out.substr(at, nl - at));
    return rows;
  }
  // The "Connected" row of the item's menu, or "".
  std::string ConnectedRow(const std::string& item) {
    for (auto& r : Layout(item))
      if (r.find("|label=Connected|") != std::string::npos) return r;
    return "";
  }
  bool WantRunning(Node& n) { return Jq(n.API("GET", "prefs"), ".WantRunning") == "true"; }

  // Activate at the pointer; the panel shows where the flyout placement puts it for the
  // screen (1920x1080, a 48 px taskbar at the foot) at scale, then hides on losing focus.
  void ExpectPanelPlaced(const std::string& item, int px, int py, double scale) {
    XOut(base::Sprintf("xdotool mousemove %d %d", px, py));
    auto [rc, out] = testing::TrayBus::Shell(
        base::Sprintf("gdbus call --session --dest %s --object-path /StatusNotifierItem --method "
                      "org.kde.StatusNotifierItem.Activate %d %d 2>&1",
                      item, px, py));
    ASSERT_EQ(rc, 0) << out;
    std::string id;
    ASSERT_TRUE(Eventually([&] { return !(id = VisiblePanel()).empty(); }))
        << "no panel shown: " << XOut("xdotool search --onlyvisible --name '.*' getwindowname %@");
    core::Rect got;
    // The page reports its height after the first layout; the window settles on it.
    const int w = int(std::lround(320 * scale));
    const int margin = int(std::lround(12 * scale));
    core::Rect want;
    EXPECT_TRUE(Eventually(
        [&] {
          got = Geometry(id);
          want = core::FlyoutRect(px, py, 0, 0, 1920, 1080, w, got.Bottom - got.Top, margin, 0, 0,
                                  1920, 1080 - 48);
          return got == want && got.Right - got.Left == w;
        },
        5s))
        << "got " << got.Left << "," << got.Top << " " << got.Right << "x" << got.Bottom << " want "
        << want.Left << "," << want.Top << " " << want.Right << "x" << want.Bottom;

    // Another window takes the focus: the panel hides.
    pid_t other = testing::SpawnLogged(
        {"xmessage", "-name", "lkother", "-geometry", "+40+40", "another window"},
        dir_ + "/xmessage.log");
    std::string otherId;
    EXPECT_TRUE(Eventually([&] {
      otherId = XOut("xdotool search --onlyvisible --classname '^lkother$'");
      return !otherId.empty();
    }));
    if (auto nl = otherId.find('\n'); nl != std::string::npos) otherId.resize(nl);
    XOut("xdotool windowactivate --sync " + otherId);
    EXPECT_TRUE(Eventually([&] { return VisiblePanel().empty(); }, 5s)) << "panel still shown";
    testing::StopChild(other);
    // A tray click within 300 ms of that hide is the click that caused it, and is dropped.
    std::this_thread::sleep_for(400ms);
  }

  // Opens the panel and reads the page's background in a screenshot of it.
  std::string PanelBackground(const std::string& item) {
    std::string id;
    if (VisiblePanel().empty()) {
      (void)testing::TrayBus::Shell("gdbus call --session --dest " + item +
                                    " --object-path /StatusNotifierItem --method "
                                    "org.kde.StatusNotifierItem.Activate 960 1000 2>&1");
    }
    if (!Eventually([&] { return !(id = VisiblePanel()).empty(); })) return "no panel";
    std::string shot = dir_ + "/shot.png";
    std::string got;
    // The page paints once its view arrives; the left edge below the top is plain background.
    Eventually(
        [&] {
          XOut("import -window " + id + " " + shot);
          got = XOut("convert " + shot + " -format '%[pixel:p{2,40}]' info:");
          return got == "srgb(255,255,255)" || got == "srgb(27,31,32)";
        },
        10s);
    return got;
  }

  testing::TrayBus bus_;
  testing::XDisplay x_;
  std::string dir_;
  ::testing::SavedEnv env_;
};

TEST_F(TrayProgram, AgainstASignedInDaemon) {
  // A signed in at the test Panel and Running, with B as its peer.
  PanelMesh pm({.Tag = "tr1", .Net = "10.120.0"});
  ASSERT_TRUE(pm.m.Setup());
  pm.AddPanelAndNodes();
  ASSERT_TRUE(pm.Up());
  Node& a = *pm.a;
  const std::string authKey = pm.authKey;
  // The program's update checks go to a dead loopback proxy; the daemons are running already.
  env_.Set("HTTPS_PROXY", "http://127.0.0.1:9");
  env_.Set("https_proxy", "http://127.0.0.1:9");
  ClientRoot root(a.Root());
  auto theme =
      winapi::Key::Create(winapi::HKEY::kCurrentUser, kPersonalize, winapi::KEY_ALL_ACCESS);
  ASSERT_TRUE(theme.has_value());
  ASSERT_FALSE(theme->SetDWordValue("AppsUseLightTheme", 1));
  ASSERT_TRUE(testing::XDisplay::SetXftDpi(96));
  const std::string appData =
      a.Root() + "/Users/" + getpwuid(geteuid())->pw_name + "/AppData/Local/Brackwood";

  {
    bus_.StartMonitor();
    Program p(dir_ + "/light.log");
    // The item registers; its menu shows the running daemon as connected.
    const std::string item = Item(1);
    ASSERT_FALSE(item.empty()) << "no tray item registered";
    ASSERT_TRUE(Eventually([&] {
      return ConnectedRow(item).find("toggle-state=1") != std::string::npos;
    })) << bus_.Client("tooltip " + item).second
        << ReadAll(appData + "/tray.log");
    auto icons = [&] {
      std::string all = bus_.Monitored();
      size_t n = 0;
      for (size_t at = all.find("member=NewIcon"); at != std::string::npos;
           at = all.find("member=NewIcon", at + 1))
        n++;
      return n;
    };
    const size_t iconsConnected = icons();

    // "Connected" clicked: the daemon stops wanting to run, the row and the icon follow; again,
    // and it runs once more.
    auto click = [&] {
      auto [rc, out] = testing::TrayBus::Shell(
          base::Sprintf("gdbus call --session --dest %s --object-path /MenuBar --method "
                        "com.canonical.dbusmenu.Event 3 clicked '<0>' 0 2>&1",
                        item));
      EXPECT_EQ(rc, 0) << out;
    };
    click();
    EXPECT_TRUE(Eventually([&] { return !WantRunning(a); })) << a.API("GET", "prefs");
    EXPECT_TRUE(Eventually([&] {
      return ConnectedRow(item).find("toggle-state=0") != std::string::npos;
    })) << ConnectedRow(item);
    EXPECT_TRUE(Eventually([&] { return icons() > iconsConnected; })) << bus_.Monitored();
    const size_t iconsOff = icons();
    click();
    EXPECT_TRUE(Eventually([&] { return WantRunning(a); })) << ConnectedRow(item) << "\n"
                                                            << ReadAll(appData + "/tray.log");
    EXPECT_TRUE(Eventually([&] { return a.Status(".BackendState") == "Running"; }, 60s));
    EXPECT_TRUE(Eventually([&] {
      return ConnectedRow(item).find("toggle-state=1") != std::string::npos;
    })) << ConnectedRow(item);
    EXPECT_TRUE(Eventually([&] { return icons() > iconsOff; })) << bus_.Monitored();
    bus_.StopMonitor();

    // The panel at the pointer, near the taskbar and in the screen's middle.
    ExpectPanelPlaced(item, 1500, 1060, 1.0);
    ExpectPanelPlaced(item, 700, 500, 1.0);

    // The light page is white.
    EXPECT_EQ(PanelBackground(item), "srgb(255,255,255)");
  }

  // Dark apps at 144 dpi: the page is #1b1f20 and the panel scales with the display.
  ASSERT_FALSE(theme->SetDWordValue("AppsUseLightTheme", 0));
  ASSERT_TRUE(testing::XDisplay::SetXftDpi(144));
  {
    Program p(dir_ + "/dark.log");
    const std::string item = Item(2);
    ASSERT_FALSE(item.empty()) << "no tray item registered";
    ExpectPanelPlaced(item, 1500, 1060, 1.5);
    EXPECT_EQ(PanelBackground(item), "srgb(27,31,32)");
  }

  // No secret in what the program wrote.
  const std::string token =
      Sh("cat " + a.Root() + "/state/ostrel-devices/*.json | jq -r .device_token | head -1");
  ASSERT_FALSE(token.empty());
  std::string log = ReadAll(appData + "/tray.log");
  std::string state = ReadAll(appData + "/tray.json");
  EXPECT_FALSE(log.empty());
  for (const auto& [name, text] : {std::pair{"tray.log", log}, {"tray.json", state}}) {
    EXPECT_EQ(text.find(authKey), std::string::npos) << name << " holds the auth key";
    EXPECT_EQ(text.find(token), std::string::npos) << name << " holds the device token";
  }
}

}  // namespace
}  // namespace e2e
