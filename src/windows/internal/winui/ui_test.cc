#include "windows/internal/winui/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "testing/tmpdir.h"
#include "testing/xdisplay.h"
#include "testing/xdisplay_env.h"
#include "winapi/registry.h"

extern "C" const char* __lsan_default_suppressions() {
  // GTK, GLib and fontconfig keep process-lifetime caches.
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libfontconfig\n"
         "leak:libX11\nleak:libcairo\nleak:libpango\nleak:libgio-2\nleak:libwebkit2gtk\n"
         "leak:libjavascriptcoregtk\nleak:libsoup-3\nleak:libdbus-1\n";
}
extern "C" const char* __tsan_default_suppressions() {
  // fontconfig's loader thread (a dialog's first text) shares its cache with GLib through
  // synchronisation ThreadSanitizer does not see; so do WebKit's threads and its allocator.
  return "race:libfontconfig.so.1\ncalled_from_lib:libfontconfig.so.1\n"
         "race:libwebkit2gtk-4.1.so.0\ncalled_from_lib:libwebkit2gtk-4.1.so.0\n"
         "race:libjavascriptcoregtk-4.1.so.0\ncalled_from_lib:libjavascriptcoregtk-4.1.so.0\n"
         // GLib's own threads (D-Bus, pools) that WebKit starts share GLib's allocator and type
         // system with the UI thread, all inside the uninstrumented library.
         "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\nmutex:libglib-2.0.so.0\ndeadlock:libglib-2.0.so.0\n"
         "mutex:libgdk-3.so.0\nmutex:libgtk-3.so.0\n";
}

namespace windows::internal::winui {
namespace {

using namespace std::chrono_literals;
namespace wu = winapi::winuser;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::XDisplayEnv);

winapi::Key Personalize() {
  auto k = winapi::Key::Create(winapi::HKEY::kCurrentUser, testing::XDisplayEnv::kPersonalize,
                               winapi::KEY_ALL_ACCESS);
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

// Sets the three theme values (a negative value deletes it).
void SetTheme(int64_t apps, int64_t sys, int64_t transparency) {
  winapi::Key k = Personalize();
  auto set = [&](const char* name, int64_t v) {
    if (v < 0) {
      (void)k.DeleteValue(name);
    } else {
      ASSERT_FALSE(k.SetDWordValue(name, static_cast<uint32_t>(v)));
    }
  };
  set("AppsUseLightTheme", apps);
  set("SystemUsesLightTheme", sys);
  set("EnableTransparency", transparency);
}

// Runs the UI's loop on this (the first) thread while scenario runs on another; the scenario
// ends the loop by queuing Quit, also when it fails.
class WinUI : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::XDisplayEnv::Ok()) GTEST_SKIP() << testing::XDisplayEnv::Why();
    ASSERT_TRUE(wu::DisplayAvailable());
    ui_.Logf = types::logger::Logf([this](std::string_view format, auto) {
      std::lock_guard l(mu_);
      logs_.emplace_back(format);
    });
  }
  template <typename F>
  int RunWith(F scenario, bool show = false) {
    std::thread t([&] {
      base::Defer quit([&] { ui_.Do([&] { ui_.Quit(); }); });
      for (int i = 0; i < 500 && ui_.PanelHandle() == 0; i++) std::this_thread::sleep_for(10ms);
      ASSERT_NE(ui_.PanelHandle(), 0u);
      scenario();
    });
    int code = ui_.Run(show);
    t.join();
    return code;
  }
  // Runs fn on the UI thread through the work queue and waits for its result.
  template <typename F>
  auto OnUI(F fn) -> decltype(fn()) {
    auto p = std::make_shared<std::promise<decltype(fn())>>();
    auto f = p->get_future();
    ui_.Do([p, fn] {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        p->set_value();
      } else {
        p->set_value(fn());
      }
    });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  // Polls cond on the UI thread until it holds or the time is up.
  template <typename F>
  bool Eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (OnUI(cond)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> Logs() {
    std::lock_guard l(mu_);
    return logs_;
  }

  UI ui_;
  std::mutex mu_;
  std::vector<std::string> logs_;  // guarded by mu_
};

TEST_F(WinUI, WorkQueuedBeforeAndDuringRunRunsInOrderOnTheUIThread) {
  std::thread::id uiThread = std::this_thread::get_id();
  std::mutex mu;
  std::vector<int> order;  // guarded by mu
  std::atomic<int> offUI{0};
  for (int i = 0; i < 5; i++) {
    ui_.Do([&, i] {
      if (std::this_thread::get_id() != uiThread) offUI++;
      std::lock_guard l(mu);
      order.push_back(i);
    });
  }
  std::atomic<int> ready{0}, trayStarted{0}, trayRemoved{0}, cancelled{0};
  ui_.OnReady = [&] {
    std::lock_guard l(mu);
    EXPECT_TRUE(order.empty()) << "work ran before Run's first wake";
    ready++;
  };
  ui_.StartTray = [&](UI&) { trayStarted++; };
  ui_.RemoveTray = [&](UI&) { trayRemoved++; };
  ui_.Cancel = [&] { cancelled++; };

  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);  // each thread's items, written on the UI thread
  int code = RunWith([&] {
    EXPECT_TRUE(Eventually([&] { return ready.load() == 1; }));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          ui_.Do([&, t, i] {
            if (std::this_thread::get_id() != uiThread) offUI++;
            seen[t].push_back(i);
          });
        }
      });
    }
    for (auto& t : ts) t.join();
    // Quit twice: the loop ends at the first WM_QUIT, the tray goes once.
    OnUI([&] {
      ui_.Quit();
      ui_.Quit();
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (int t = 0; t < kThreads; t++) {
    ASSERT_EQ(seen[t].size(), size_t{kEach}) << "thread " << t;
    for (int i = 0; i < kEach; i++) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  EXPECT_EQ(offUI.load(), 0);
  EXPECT_EQ(trayStarted.load(), 1);
  EXPECT_EQ(trayRemoved.load(), 1);
  EXPECT_GE(cancelled.load(), 2);
}

TEST_F(WinUI, CopyDataAcceptsOnlyTaggedLinksUpTo1024Bytes) {
  std::mutex mu;
  std::vector<std::string> parsed;  // guarded by mu
  std::atomic<int> offers{0}, shownAtCorner{0};
  ui_.ParseLink = [&](std::string_view link) {
    std::lock_guard l(mu);
    parsed.emplace_back(link);
    return Link{"sign-in", "client", link.starts_with("ostrel://sign-in")};
  };
  ui_.OfferSignIn = [&](std::string_view action, std::string_view client) {
    EXPECT_EQ(action, "sign-in");
    EXPECT_EQ(client, "client");
    offers++;
  };
  ui_.ShowPanel = [&](UI&, bool corner) {
    if (corner) shownAtCorner++;
  };
  std::string big = "ostrel://sign-in?" + std::string(1024 - 17, 'a');
  ASSERT_EQ(big.size(), 1024u);
  std::string tooBig = big + "a";
  struct Case {
    const char* name;
    uintptr_t tag;
    std::string data;
    bool nullData;
    bool nullRecord;
    LRESULT want;
  } cases[] = {
      {"1024 bytes", kCopyDataTag, big, false, false, 1},
      {"1 byte", kCopyDataTag, "x", false, false, 1},
      {"1025 bytes", kCopyDataTag, tooBig, false, false, 0},
      {"0 bytes", kCopyDataTag, "", false, false, 0},
      {"another tag", 0x6F737473, "ostrel://sign-in", false, false, 0},
      {"no data pointer", kCopyDataTag, "ostrel://sign-in", true, false, 0},
      {"no record", kCopyDataTag, "", false, true, 0},
  };
  RunWith([&] {
    HWND panel = ui_.PanelHandle();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      wu::COPYDATASTRUCT cd{c.tag, static_cast<uint32_t>(c.data.size()),
                            c.nullData ? nullptr : c.data.data()};
      EXPECT_EQ(wu::SendMessage(panel, wu::WM_COPYDATA, 0,
                                c.nullRecord ? 0 : reinterpret_cast<LPARAM>(&cd)),
                c.want);
    }
    // The two accepted links reach the parser on tasks; the sign-in one is offered.
    // Both tasks are done once the offer's show has run and the other link was logged.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end && (shownAtCorner.load() < 1 || Logs().empty())) {
      std::this_thread::sleep_for(10ms);
    }
    // Any further task would show up here.
    std::this_thread::sleep_for(100ms);
  });
  std::lock_guard l(mu);
  ASSERT_EQ(parsed.size(), 2u) << "only accepted records start a task";
  EXPECT_TRUE(std::find(parsed.begin(), parsed.end(), big) != parsed.end());
  EXPECT_TRUE(std::find(parsed.begin(), parsed.end(), "x") != parsed.end());
  EXPECT_EQ(offers.load(), 1);
  EXPECT_EQ(shownAtCorner.load(), 1);
  auto logs = Logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "ignored a link that is not ostrel://sign-in"), 1);
}

TEST_F(WinUI, PanelHidesOnCloseAndOnLosingActivation) {
  RunWith([&] {
    HWND panel = ui_.PanelHandle();
    EXPECT_TRUE(OnUI([&] { return ui_.toggle().hiddenAt.IsZero(); }));
    // The panel's window is the one the window manager sees with the panel's styles.
    OnUI([&] { wu::ShowWindow(panel, wu::SW_SHOW); });
    uint64_t xid = 0;
    ASSERT_TRUE(Eventually([&] {
      xid = wu::X11WindowId(panel);
      return xid != 0 && wu::IsWindowVisible(panel);
    }));
    std::string id = std::to_string(xid);
    std::string state;
    for (int i = 0; i < 100 && state.find("_NET_WM_STATE_ABOVE") == std::string::npos; i++) {
      state = testing::XDisplay::Output("xprop -id " + id + " _NET_WM_STATE");
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    EXPECT_NE(
        testing::XDisplay::Output("xprop -id " + id + " _MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"),
        std::string::npos)
        << "the panel is decorated";
    EXPECT_EQ(wu::DwmAttribute(panel, wu::DWMWA_WINDOW_CORNER_PREFERENCE), 2u);

    // Alt+F4 is WM_CLOSE: the panel hides and lives on.
    testing::XDisplay::Output("xdotool windowactivate --sync " + id +
                              " key --clearmodifiers alt+F4");
    EXPECT_TRUE(Eventually([&] { return !wu::IsWindowVisible(panel); }));
    EXPECT_TRUE(wu::IsWindow(panel));

    // Losing activation hides it and notes when.
    OnUI([&] { wu::ShowWindow(panel, wu::SW_SHOW); });
    // The window manager takes the mapped window on its own time (on a loaded machine after
    // the first activation request, which then fails): ask again until it is active.
    bool active = false;
    for (int i = 0; i < 10 && !active; i++) {
      testing::XDisplay::Output("xdotool windowactivate --sync " + id);
      active = Eventually([&] { return wu::GetForegroundWindow() == panel; }, 1000ms);
    }
    EXPECT_TRUE(active);
    base::Time before = base::RealClock().Now();
    OnUI([&] { wu::SendMessage(panel, wu::WM_ACTIVATE, wu::WA_INACTIVE, 0); });
    EXPECT_TRUE(Eventually([&] { return !wu::IsWindowVisible(panel); }));
    EXPECT_TRUE(OnUI([&] { return !ui_.toggle().hiddenAt.Before(before); }));

    // Hit tests and frame sizes make the whole window client area.
    EXPECT_EQ(wu::SendMessage(panel, wu::WM_NCHITTEST, 0, 0), wu::HTCLIENT);
    // A posted show request opens it again.
    ASSERT_FALSE(wu::PostMessage(panel, kMsgShow, 0, 0));
    EXPECT_TRUE(Eventually([&] { return wu::IsWindowVisible(panel); }));
  });
}

// Work queued before Run runs at Run's own first wake, with nothing else posted; a posted quit
// ends the loop; the show flag opens the panel at the corner.
TEST_F(WinUI, FirstWakeAndPostedQuit) {
  for (bool show : {false, true}) {
    SCOPED_TRACE(show);
    UI ui;
    std::atomic<bool> early{false}, shown{false};
    ui.ShowPanel = [&](UI&, bool corner) { shown = corner; };
    ui.Do([&] { early = true; });
    std::thread t([&] {
      HWND h = 0;
      for (int i = 0; i < 500 && (h = ui.PanelHandle()) == 0; i++) {
        std::this_thread::sleep_for(10ms);
      }
      for (int i = 0; i < 300 && !(early.load() && shown.load() == show); i++) {
        std::this_thread::sleep_for(10ms);
      }
      (void)wu::PostMessage(h, kMsgQuit, 0, 0);
    });
    EXPECT_EQ(ui.Run(show), 0);
    t.join();
    EXPECT_TRUE(early.load()) << "work queued before Run never ran";
    EXPECT_EQ(shown.load(), show);
  }
}

TEST(Look, FromThePersonalizeKeyAndTheBuild) {
  struct Case {
    const char* name;
    bool keyMissing;
    int64_t apps, sys, transparency;  // -1: value absent
    const char* build;
    Look want;
  } cases[] = {
      {"missing key", true, -1, -1, -1, "10.0.22631.1", {false, true, true}},
      {"missing key, old build", true, -1, -1, -1, "10.0.19045.1", {false, true, false}},
      {"light everything", false, 1, 1, 1, "10.0.22621.1", {false, false, true}},
      {"dark apps", false, 0, 1, 1, "10.0.22621.1", {true, false, true}},
      {"no values", false, -1, -1, -1, "10.0.22621.1", {false, true, true}},
      {"transparency off", false, 0, 0, 0, "10.0.26100.1", {true, true, false}},
      {"below 22621", false, 0, 0, 1, "10.0.22000.1", {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("LK_WINAPI_OS_VERSION", c.build, 1);
    if (c.keyMissing) {
      (void)winapi::DeleteKey(winapi::HKEY::kCurrentUser, testing::XDisplayEnv::kPersonalize);
    } else {
      SetTheme(c.apps, c.sys, c.transparency);
    }
    EXPECT_EQ(currentLook(), c.want);
  }
  // A value of another type counts as unreadable.
  ASSERT_FALSE(Personalize().SetStringValue("AppsUseLightTheme", "0"));
  ASSERT_FALSE(Personalize().SetStringValue("SystemUsesLightTheme", "1"));
  EXPECT_FALSE(currentLook().darkApps);
  EXPECT_TRUE(currentLook().darkTaskbar);
  unsetenv("LK_WINAPI_OS_VERSION");
}

TEST_F(WinUI, ThemeChangeRestylesThePanelAndTheTray) {
  setenv("LK_WINAPI_OS_VERSION", "10.0.22631.1", 1);
  base::Defer restore([] { unsetenv("LK_WINAPI_OS_VERSION"); });
  SetTheme(1, 1, 0);
  std::atomic<int> applied{0};
  ui_.ApplyTray = [&](UI&) { applied++; };
  RunWith([&] {
    HWND panel = ui_.PanelHandle();
    EXPECT_EQ(wu::DwmAttribute(panel, wu::DWMWA_USE_IMMERSIVE_DARK_MODE), 0u);
    EXPECT_EQ(wu::DwmAttribute(panel, wu::DWMWA_SYSTEMBACKDROP_TYPE), std::nullopt)
        << "no backdrop with transparency off";
    SetTheme(0, 1, 1);
    // The registry watcher's WM_SETTINGCHANGE re-reads the theme.
    EXPECT_TRUE(Eventually([&] { return ui_.look().darkApps && ui_.look().backdrop; }));
    EXPECT_EQ(wu::DwmAttribute(panel, wu::DWMWA_USE_IMMERSIVE_DARK_MODE), 1u);
    EXPECT_EQ(wu::DwmAttribute(panel, wu::DWMWA_SYSTEMBACKDROP_TYPE), 3u);
    EXPECT_EQ(wu::DwmFrameMargins(panel), (wu::MARGINS{-1, -1, -1, -1}));
    // Each value written is a change of its own; the tray follows each new look.
    int n = OnUI([&] { return applied.load(); });
    EXPECT_GE(n, 1);
    // A change that leaves the three flags as they are restyles nothing.
    ASSERT_FALSE(Personalize().SetDWordValue("Unrelated", 7));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(OnUI([&] { return applied.load(); }), n);
  });
}

TEST_F(WinUI, MonitorScaleFollowsXftDpi) {
  RunWith([&] {
    for (int dpi : {96, 120, 144, 96}) {
      SCOPED_TRACE(dpi);
      ASSERT_TRUE(testing::XDisplay::SetXftDpi(dpi));
      MonitorGeometry g;
      EXPECT_TRUE(Eventually([&] {
        g = monitorAt(10, 10);
        return g.scale == dpi / 96.0;
      }));
      EXPECT_EQ(g.monitor, (RECT{0, 0, 1920, 1080}));
      EXPECT_EQ(g.work, (RECT{0, 0, 1920, 1032}));
    }
  });
}

TEST_F(WinUI, OpenURLHandsTheTargetOverAsOneArgument) {
  std::string dir = testing::XDisplayEnv::Root() + "/opener";
  std::filesystem::create_directories(dir);
  std::string script = dir + "/open.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " << dir << "/calls\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  setenv("LK_WINAPI_OPENER", script.c_str(), 1);
  base::Defer restore([] { unsetenv("LK_WINAPI_OPENER"); });
  openURL(ui_.Logf, "");
  openURL(ui_.Logf, std::string_view("https://a\0b", 11));
  openURL(ui_.Logf, "https://example.com/a b?c=d;e");
  std::string calls;
  for (int i = 0; i < 200 && calls.empty(); i++) {
    std::ifstream f(dir + "/calls");
    calls.assign(std::istreambuf_iterator<char>(f), {});
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(calls, "1|https://example.com/a b?c=d;e\n");
  setenv("LK_WINAPI_OPENER", (dir + "/missing").c_str(), 1);
  openURL(ui_.Logf, "https://example.com/");
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "open %s: %v");
}

TEST_F(WinUI, CopyPutsTextOnTheClipboardOnTheUIThreadOnly) {
  if (std::system("command -v xsel >/dev/null") != 0) GTEST_SKIP() << "xsel is not installed";
  RunWith([&] {
    OnUI([&] {
      copy(ui_.Logf, "");
      copy(ui_.Logf, "100.64.0.7");
    });
    EXPECT_EQ(testing::XDisplay::Output("xsel --clipboard --output"), "100.64.0.7");
    copy(ui_.Logf, "from a task");  // not the UI thread: refused and logged
  });
  EXPECT_EQ(Logs(), std::vector<std::string>{"copy: %v"});
}

}  // namespace
}  // namespace windows::internal::winui
