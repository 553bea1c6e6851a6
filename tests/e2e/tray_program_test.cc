// The real Brackwood on a private X display and session bus (python3-dbusmock as the item
// watcher) against a signed-in daemon in a namespace: the tray item registers, its menu shows
// the daemon's state and "Connected" switches the daemon's WantRunning with the icon following;
// Activate at the pointer opens the panel where the flyout placement says and losing focus hides
// it, at 96, 120 and 144 dpi, and the sign-in window opens at its scaled size; the real panel
// page paints white in the light theme and #1b1f20 in the dark one; and no secret reaches the
// program's log or its remembered state.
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
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/defer.h"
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
#include "windows/internal/update/testutil_test.h"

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
  explicit Program(const std::string& log, std::string path = kProgram)
      : log_(log), path_(std::move(path)) {
    pid_ = Start({}, log_, path_);
  }
  ~Program() {
    if (pid_ <= 0) return;
    (void)Wait(Start({"--quit"}, log_ + ".quit", path_), 10s);
    if (Wait(pid_, 5s) < 0) ADD_FAILURE() << "Brackwood did not end on --quit";
  }
  // Waits for this run to end by itself: its exit status, or -1 after killing it at the limit.
  int End(std::chrono::milliseconds limit) {
    int code = Wait(pid_, limit);
    pid_ = -1;
    return code;
  }

  static pid_t Start(std::vector<std::string> args, const std::string& log,
                     const std::string& path = kProgram) {
    args.insert(args.begin(), path);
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
  std::string log_, path_;
  pid_t pid_ = -1;
};

// The X id of the visible window with that title, or "".
std::string VisibleWindow(const std::string& title) {
  std::string out = XOut("xdotool search --onlyvisible --name '^" + title + "$'");
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}
std::string VisiblePanel() { return VisibleWindow("Ostrel"); }

// A window's outer rectangle on the screen, the window manager's frame included.
core::Rect Geometry(const std::string& id) {
  auto r = testing::XDisplay::OuterRect(id);
  return {r.left, r.top, r.right, r.bottom};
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
  // The item's menu row with that label, or "".
  std::string Row(const std::string& item, const std::string& label) {
    for (auto& r : Layout(item))
      if (r.find("|label=" + label + "|") != std::string::npos) return r;
    return "";
  }
  std::string ConnectedRow(const std::string& item) { return Row(item, "Connected"); }
  // Sends "clicked" for the menu row whose id leads row.
  void Click(const std::string& item, const std::string& row) {
    auto [rc, out] = testing::TrayBus::Shell(
        base::Sprintf("gdbus call --session --dest %s --object-path /MenuBar --method "
                      "com.canonical.dbusmenu.Event %d clicked '<0>' 0 2>&1",
                      item, std::atoi(row.c_str())));
    EXPECT_EQ(rc, 0) << out;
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
    auto click = [&] { Click(item, ConnectedRow(item)); };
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

  // The device token, read while A is still signed in.
  const std::string token =
      Sh("cat " + a.Root() + "/state/ostrel-devices/*.json | jq -r .device_token | head -1");
  ASSERT_FALSE(token.empty());

  // 120 dpi, scale 1.25: the panel is 400 wide with a 15 px margin. Signed out, "Sign in…"
  // opens the sign-in window at the work area's bottom-right corner, 450 wide (360 × 1.25,
  // truncated) and 15 px from the edges.
  ASSERT_FALSE(theme->SetDWordValue("AppsUseLightTheme", 1));
  ASSERT_TRUE(testing::XDisplay::SetXftDpi(120));
  // The sign-in's page address goes to an opener that only records it.
  const std::string opener = dir_ + "/opener.sh";
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << dir_ << "/opened'\n";
  ASSERT_EQ(::chmod(opener.c_str(), 0700), 0);
  env_.Set("LK_WINAPI_OPENER", opener);
  {
    Program p(dir_ + "/scaled.log");
    const std::string item = Item(3);
    ASSERT_FALSE(item.empty()) << "no tray item registered";
    ExpectPanelPlaced(item, 1500, 1060, 1.25);
    ExpectPanelPlaced(item, 300, 200, 1.25);

    (void)a.API("POST", "logout");
    std::string row;
    ASSERT_TRUE(Eventually([&] {
      row = Row(item, "Sign in…");
      return row.find("enabled=false") == std::string::npos && !row.empty();
    })) << Layout(item).size();
    Click(item, row);
    std::string id;
    ASSERT_TRUE(Eventually([&] { return !(id = VisibleWindow("Sign in to Ostrel")).empty(); }));
    core::Rect got;
    EXPECT_TRUE(Eventually(
        [&] {
          got = Geometry(id);
          // Its outside, frame included, 15 px in from the work area's right and bottom edges;
          // its height follows the page's content.
          return got.Left == 1920 - 15 - 450 && got.Right == 1920 - 15 &&
                 got.Bottom == 1080 - 48 - 15 && got.Top >= 1080 / 2;
        },
        5s))
        << "got " << got.Left << "," << got.Top << " to " << got.Right << "," << got.Bottom;
  }

  // No secret in what the program wrote.
  std::string log = ReadAll(appData + "/tray.log");
  std::string state = ReadAll(appData + "/tray.json");
  EXPECT_FALSE(log.empty());
  for (const auto& [name, text] : {std::pair{"tray.log", log}, {"tray.json", state}}) {
    EXPECT_EQ(text.find(authKey), std::string::npos) << name << " holds the auth key";
    EXPECT_EQ(text.find(token), std::string::npos) << name << " holds the device token";
  }
}

// A CONNECT proxy that takes tunnels to the built-in feed host only, and leads them to the test
// update server at port argv[1]; it writes its own port to argv[2] once it listens.
constexpr char kFeedProxy[] = R"PY(
import os, socket, sys, threading
target = ('127.0.0.1', int(sys.argv[1]))
host = sys.argv[3].encode() + b':443'
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(16)
open(sys.argv[2] + '.tmp', 'w').write(str(srv.getsockname()[1]))
os.rename(sys.argv[2] + '.tmp', sys.argv[2])
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def handle(c):
    head = b''
    while b'\r\n\r\n' not in head and len(head) < 8192:
        d = c.recv(4096)
        if not d:
            c.close()
            return
        head += d
    line = head.split(b'\r\n')[0].split()
    if len(line) < 2 or line[0] != b'CONNECT' or line[1] != host:
        c.sendall(b'HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n')
        c.close()
        return
    u = socket.create_connection(target)
    c.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
    rest = head.split(b'\r\n\r\n', 1)[1]
    if rest:
        u.sendall(rest)
    threading.Thread(target=pipe, args=(u, c), daemon=True).start()
    pipe(c, u)
while True:
    c, _ = srv.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)PY";

// The pids of the processes running the program file at path.
std::vector<pid_t> RunningFrom(const std::string& path) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
    if (!ec && exe == path) out.push_back(pid_t(std::atol(e.path().filename().c_str())));
  }
  return out;
}

// Release 1.1.0 build 3, installed, finds 1.2.0-1 in the signed feed of the built-in host
// (reached through the environment's proxy), offers it in the update window, downloads and
// verifies the package from an address with a query, and has the installer stand-in replace the
// program between --quit and --show: the new program logs its version. At 120 dpi the update
// window is 650 x 675 (520 x 540 × 1.25) in the middle of the work area.
TEST_F(TrayProgram, InstallsANewerRelease) {
  namespace ut = windows::internal::update::testutil;
  if (std::system("command -v wixl msiextract strip >/dev/null") != 0) {
    GTEST_SKIP() << "needs wixl and msiextract (msitools) and strip (binutils)";
  }
  ut::Machine machine;  // the stand-in root: msiexec in its System32
  const std::string installed = machine.Installed();
  std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
  std::filesystem::copy_file(kProgram, installed);
  ASSERT_EQ(::chmod(installed.c_str(), 0755), 0);
  // Whatever happens, no program of this test outlives it.
  base::Defer reap([&] {
    for (pid_t pid : RunningFrom(installed)) kill(pid, SIGKILL);
  });
  auto theme =
      winapi::Key::Create(winapi::HKEY::kCurrentUser, kPersonalize, winapi::KEY_ALL_ACCESS);
  ASSERT_TRUE(theme.has_value());
  ASSERT_FALSE(theme->SetDWordValue("AppsUseLightTheme", 1));
  ASSERT_TRUE(testing::XDisplay::SetXftDpi(120));

  // The new release: the program built as 1.2.0-1, without its debug sections.
  const std::string newer = dir_ + "/Brackwood-new";
  ASSERT_EQ(
      std::system(
          ("strip --strip-debug -o '" + newer + "' '" + LK_BINDIR + "/Brackwood-1.2.0'").c_str()),
      0);
  const std::string msi = machine.MakeMSIOf("1.2.0", newer);
  ASSERT_FALSE(msi.empty()) << "wixl failed";

  const std::string feedHost = LK_UPDATE_FEED_HOST;
  const std::string srvDir = dir_ + "/update-server";
  ASSERT_EQ(mkdir(srvDir.c_str(), 0700), 0);
  auto srv = testing::updateserver::Server::Start(
      srvDir, testing::updateserver::Server::TestKeyFile(), "127.0.0.1:0", {feedHost});
  ASSERT_TRUE(srv.has_value()) << srv.error().String();
  testing::updateserver::Server& s = **srv;
  s.Publish("/pkg/Ostrel-1.2.0.msi", msi);
  // The query stays out of the installer's file name.
  const std::string pkgURL = "https://" + feedHost + "/pkg/Ostrel-1.2.0.msi?sig=abc&exp=1";
  s.Publish("/updates/windows/feed.json",
            s.Feed(testing::updateserver::Server::Release(
                "1.2.0-1", {"Faster start"}, {{"amd64", s.PackageJSON(pkgURL, msi)}})));
  const std::string port = s.URL().substr(s.URL().rfind(':') + 1);
  std::ofstream(dir_ + "/proxy.py") << kFeedProxy;
  pid_t proxy = testing::SpawnLogged(
      {"/usr/bin/python3", dir_ + "/proxy.py", port, dir_ + "/proxy.port", feedHost},
      dir_ + "/proxy.log");
  base::Defer stopProxy([&] { testing::StopChild(proxy); });
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir_ + "/proxy.port"); }))
      << ReadAll(dir_ + "/proxy.log");
  env_.Set("HTTPS_PROXY", "http://127.0.0.1:" + ReadAll(dir_ + "/proxy.port"));
  env_.Set("https_proxy", "http://127.0.0.1:" + ReadAll(dir_ + "/proxy.port"));
  env_.Set("SSL_CERT_FILE", s.CAFile());
  const std::string appData =
      machine.Root() + "/Users/" + getpwuid(geteuid())->pw_name + "/AppData/Local/Brackwood";
  auto feedSeen = [&](const std::string& path) {
    for (const auto& r : s.Requests())
      if (r.path == path) return true;
    return false;
  };

  Program p(dir_ + "/old.log", installed);
  ASSERT_FALSE(Item(1).empty()) << "no tray item registered";
  // The first scheduled check comes 15 s after the start and offers the release.
  std::string id;
  ASSERT_TRUE(Eventually([&] { return !(id = VisibleWindow("Ostrel update")).empty(); }, 40s))
      << ReadAll(appData + "/tray.log") << ReadAll(dir_ + "/proxy.log");
  EXPECT_TRUE(feedSeen("/updates/windows/feed.json"));
  core::Rect got;
  EXPECT_TRUE(Eventually(
      [&] {
        got = Geometry(id);
        // Its outside, frame included.
        const int left = (1920 - 650) / 2, top = (1080 - 48 - 675) / 2;
        return got == core::Rect{left, top, left + 650, top + 675};
      },
      5s))
      << "got " << got.Left << "," << got.Top << " to " << got.Right << "," << got.Bottom;

  // "Update now", the page's first button, from the keyboard.
  EXPECT_TRUE(Eventually(
      [&] {
        if (feedSeen("/pkg/Ostrel-1.2.0.msi")) return true;
        XOut("xdotool windowactivate --sync " + id + " key Tab Return");
        return Eventually([&] { return feedSeen("/pkg/Ostrel-1.2.0.msi"); }, 2s);
      },
      10s))
      << "no download";

  // The installer asks the running program to quit, replaces it, and starts the new one.
  ASSERT_TRUE(Eventually(
      [&] {
        return ReadAll(appData + "/tray.log").find("Ostrel 1.2.0 (1) starting") !=
               std::string::npos;
      },
      90s))
      << ReadAll(appData + "/tray.log") << ReadAll(appData + "/update-install.log");
  std::string log = ReadAll(appData + "/tray.log");
  EXPECT_LT(log.find("Ostrel 1.1.0 (3) starting"), log.find("Ostrel 1.2.0 (1) starting"));
  // The old program ended during the installation; the installer's log tells the rest.
  const std::string installLog = ReadAll(appData + "/update-install.log");
  EXPECT_NE(installLog.find("/Ostrel-1.2.0.msi\n"), std::string::npos) << installLog;
  EXPECT_NE(installLog.find("Installation completed successfully"), std::string::npos)
      << installLog;
  EXPECT_EQ(p.End(10s), 0) << "the old program did not end";
  EXPECT_EQ(std::system(("cmp -s '" + installed + "' '" + newer + "'").c_str()), 0)
      << "the installed program is not the new one";
  // The new program runs, and its start removed the folder the old one's held handle left.
  EXPECT_FALSE(Item(2).empty()) << "the new program registered no tray item";
  EXPECT_TRUE(Eventually([&] { return machine.TempEntries().empty(); }))
      << machine.TempEntries().size();
  EXPECT_EQ(Program::Wait(Program::Start({"--quit"}, dir_ + "/quit.log", installed), 15s), 0);
  EXPECT_TRUE(Eventually([&] { return RunningFrom(installed).empty(); }, 10s));
}

// Without an X display the program says so in one line and ends with status 1, whether DISPLAY
// is unset or names a display that no server answers.
TEST(TrayStart, WithoutADisplaySaysSoAndEnds) {
  ::testing::TmpName t("traynox-XXXXXX");
  ASSERT_NE(mkdtemp(t), nullptr);
  const std::string dir = t.str();
  base::Defer clean([&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
  // A display number no test server uses: no socket, nothing listening on its port.
  const struct {
    std::string env, want;
  } cases[] = {
      {"-u DISPLAY", "Brackwood: no X display is available (DISPLAY is not set)\n"},
      {"DISPLAY=:4242", "Brackwood: no X display is available at DISPLAY=:4242\n"},
  };
  for (const auto& c : cases) {
    auto [rc, out] = testing::ShellRun(
        base::Sprintf("env -u WAYLAND_DISPLAY %s XDG_RUNTIME_DIR=%s/run HOME=%s %s 2>&1 </dev/null",
                      c.env, dir, dir, kProgram));
    EXPECT_EQ(rc, 1) << c.env << ": " << out.substr(0, 400);
    EXPECT_EQ(out, c.want) << c.env;
  }
}

// The panel's "Open-source licences" opens Licenses.txt beside the program: it is there, and it
// holds the copyright file of the package of every library that the three programs link.
TEST(TrayFiles, LicencesNameEveryLinkedLibrary) {
  const std::string licences = ReadAll(std::string(LK_BINDIR) + "/Licenses.txt");
  ASSERT_FALSE(licences.empty()) << LK_BINDIR << "/Licenses.txt is missing or empty";
  if (std::system("command -v objdump dpkg >/dev/null") != 0)
    GTEST_SKIP() << "needs objdump (binutils) and dpkg";
  std::set<std::string> libraries, packages;
  for (const char* program : {"ostreld", "ostrel", "Brackwood"}) {
    auto [rc, needed] = testing::ShellRun(base::Sprintf(
        "objdump -p %s/%s | awk '$1 == \"NEEDED\" { print $2 }'", LK_BINDIR, program));
    ASSERT_EQ(rc, 0) << program;
    ASSERT_FALSE(needed.empty()) << program;
    std::istringstream in(needed);
    for (std::string so; std::getline(in, so);) libraries.insert(so);
  }
  // One dpkg run for all: lines "package[:arch][, ...]: path"; a library of the programs'
  // architecture wins over one of the same name elsewhere.
  std::string patterns;
  for (const std::string& so : libraries) patterns += " '*/" + so + "'";
  auto [rc, owners] = testing::ShellRun("dpkg -S" + patterns + " 2>/dev/null");
  std::map<std::string, std::string> ownerOf;
  std::istringstream lines(owners);
  for (std::string l; std::getline(lines, l);) {
    const size_t sep = l.find(": ");
    if (sep == std::string::npos) continue;
    const std::string path = l.substr(sep + 2), so = path.substr(path.rfind('/') + 1);
    if (!libraries.contains(so)) continue;
    if (ownerOf.contains(so) && path.find("/x86_64-linux-gnu/") == std::string::npos) continue;
    ownerOf[so] = l.substr(0, l.find_first_of(":,"));
  }
  for (const std::string& so : libraries) {
    ASSERT_TRUE(ownerOf.contains(so)) << "the programs link " << so << ", which no package holds";
    packages.insert(ownerOf[so]);
  }
  for (const std::string& pkg : packages) {
    const std::string copyright = ReadAll("/usr/share/doc/" + pkg + "/copyright");
    EXPECT_NE(licences.find("\nPackage: " + pkg + "\n"), std::string::npos) << pkg;
    if (!copyright.empty()) EXPECT_NE(licences.find(copyright), std::string::npos) << pkg;
  }
}

}  // namespace
}  // namespace e2e
