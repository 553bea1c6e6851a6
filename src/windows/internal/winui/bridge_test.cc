#include "windows/internal/winui/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/http/client.h"
#include "testing/webkit.h"
#include "testing/xdisplay.h"
#include "testing/xdisplay_env.h"
#include "windows/internal/core/fake_test_util.h"
#include "windows/internal/update/testutil_test.h"
#include "windows/internal/update/updater.h"
#include "windows/ui/ui.h"

namespace windows::internal::winui {
namespace {

using namespace std::chrono_literals;
namespace wu = winapi::winuser;

TEST(Serve, PathsStayUnderUI) {
  const Files files = {{"ui/panel.html", "<p>panel"}, {"ui/app.js", "js"},
                       {"ui/app.css", "css"},         {"ui/fonts/a.ttf", "ttf"},
                       {"ui/README", "plain"},        {"assets/tray-dark.ico", "ico"}};
  struct Case {
    std::string uri;
    int status;
    std::string type, body;
  } cases[] = {
      {"http://brackwood.localhost/panel.html?backdrop=1", 200, "text/html; charset=utf-8",
       "<p>panel"},
      {"http://brackwood.localhost/app.js#x", 200, "text/javascript; charset=utf-8", "js"},
      {"http://brackwood.localhost/app.css", 200, "text/css; charset=utf-8", "css"},
      {"http://brackwood.localhost/fonts/./a.ttf", 200, "font/ttf", "ttf"},
      {"http://brackwood.localhost//fonts//a.ttf", 200, "font/ttf", "ttf"},
      {"http://brackwood.localhost/README", 200, "", "plain"},
      {"http://brackwood.localhost/", 404, "", ""},
      {"http://brackwood.localhost/fonts/", 404, "", ""},
      {"http://brackwood.localhost/fonts", 404, "", ""},
      {"http://brackwood.localhost/../assets/tray-dark.ico", 404, "image/vnd.microsoft.icon", ""},
      {"http://brackwood.localhost/..%2Fassets/tray-dark.ico", 404, "image/vnd.microsoft.icon", ""},
      {"http://brackwood.localhost/fonts/../../panel.html", 200, "text/html; charset=utf-8",
       "<p>panel"},
      {"http://brackwood.localhost/missing.html", 404, "text/html; charset=utf-8", ""},
      {"http://brackwood.localhost/a.d/b", 404, "", ""},
      {"http://elsewhere.localhost/panel.html", 404, "text/html; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    Served s = serveFile(files, c.uri);
    EXPECT_EQ(s.status, c.status) << c.uri;
    EXPECT_EQ(s.reason, c.status == 200 ? "OK" : "Not Found") << c.uri;
    EXPECT_EQ(s.headers, "Content-Type: " + c.type + "\r\nCache-Control: no-store") << c.uri;
    EXPECT_EQ(s.body, c.body) << c.uri;
  }
}

TEST(PageMessage, ShapeIsChecked) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"cmd":"connect","on":true})", true},
      {R"({"cmd":"size","height":410,"extra":[1,{"a":2}]})", true},
      {R"({"cmd":"connect","on":"yes"})", false},
      {R"({"cmd":"size","height":"410"})", false},
      {R"({"cmd":"switch-index","n":1.5})", false},
      {R"({"cmd":7})", false},
      {R"(["cmd"])", false},
      {R"("ready")", false},
      {R"({"cmd":"ready")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePageMessage(c.text).has_value(), c.ok) << c.text;
  auto m = parsePageMessage(R"({"cmd":"switch","id":"p2","n":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd, "switch");
  EXPECT_EQ(m->id, "p2");
  EXPECT_EQ(m->n, 3);
}

// The test pages: render answers with a size that carries the view's device total, so the
// test sees what reached the page (a height once per change); the panel connects once loaded.
constexpr char kPanel[] =
    "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'self'; style-src 'self'; script-src 'self'\">"
    "<script src=\"app.js\"></script></head><body data-page=\"panel\"></body></html>";
constexpr char kScript[] = R"JS(
  const post = (m) => chrome.webview.postMessage(JSON.stringify(m));
  window.bw = {
    render(v) {
      const height = 100 + (v.devices_total || 0);
      if (height !== window.lastHeight) post({cmd: 'size', height});
      window.lastHeight = height;
    },
    update(u) {},
    reset() {},
  };
  post({cmd: 'ready'});
  post({cmd: 'connect', on: true});
)JS";

std::string Show(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " +
         std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::XDisplayEnv::Ok()) GTEST_SKIP() << testing::XDisplayEnv::Why();
    ASSERT_TRUE(wu::DisplayAvailable());
    ASSERT_TRUE(testing::XDisplay::SetXftDpi(96));
    daemon_ = std::make_shared<core::testutil::FakeDaemon>();
    app_.Daemon = daemon_;
    app_.Accounts = daemon_;
    ui_.DataDir = testing::XDisplayEnv::Root() + "/Brackwood";
    ui_.Logf = types::logger::Logf([](std::string_view, auto) {});
    bridge_ = std::make_unique<Bridge>(ui_, app_, PageFiles());
    bridge_->WebOptions.sandbox = testing::WebKitSandboxWorks();
    bridge_->Report = [this](const base::Error& e) {
      std::lock_guard l(mu_);
      reports_.push_back(e.String());
    };
    bridge_->Install();
    // The bridge itself, not bridge_: resetting bridge_ nulls it before ~Bridge ends the
    // refresh poll, which may still publish through OnChange meanwhile.
    app_.OnChange = [b = bridge_.get()](const core::View& v) { b->Show(v); };
  }
  void TearDown() override {
    // The bridge's refresh poll publishes through OnChange: it ends with the bridge first.
    bridge_.reset();
    app_.OnChange = nullptr;
  }

  // Runs the UI loop here while scenario runs on another thread; the loop ends after it.
  template <typename F>
  void Run(F scenario) {
    std::thread t([&] {
      base::Defer quit([&] { ui_.Do([&] { ui_.Quit(); }); });
      for (int i = 0; i < 500 && ui_.PanelHandle() == 0; i++) std::this_thread::sleep_for(10ms);
      ASSERT_NE(ui_.PanelHandle(), 0u);
      scenario();
    });
    ui_.Run(false);
    t.join();
  }
  template <typename F>
  auto OnUI(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto f = task.get_future();
    ui_.Do([&task] { task(); });
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }
  template <typename F>
  bool Eventually(F cond, std::chrono::milliseconds limit = 15s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (OnUI(cond)) return true;
    }
    return false;
  }
  size_t Calls(const std::string& name) {
    std::lock_guard l(daemon_->mu);
    return std::count(daemon_->calls.begin(), daemon_->calls.end(), name);
  }
  // A window's outer rectangle on the screen, frame included (xwininfo and _NET_FRAME_EXTENTS).
  RECT Geometry(HWND h) {
    uint64_t xid = wu::X11WindowId(h);  // on the UI thread: Eventually runs its condition there
    if (xid == 0) return {};
    auto r = testing::XDisplay::OuterRect(std::to_string(xid));
    return {r.left, r.top, r.right, r.bottom};
  }
  // Waits until the window's outer rectangle is want; false with the last one in got.
  bool PlacedAt(HWND h, const RECT& want, RECT* got) {
    return Eventually([&] { return (*got = Geometry(h)) == want; }, 5s);
  }

  void ExpectBackground(uint32_t appsUseLight, const std::string& want);
  // The pages the bridge serves: the test page unless a fixture serves others.
  virtual Files PageFiles() const { return {{"ui/panel.html", kPanel}, {"ui/app.js", kScript}}; }

  std::shared_ptr<core::testutil::FakeDaemon> daemon_;
  core::App app_;
  UI ui_;
  std::unique_ptr<Bridge> bridge_;
  std::mutex mu_;
  std::vector<std::string> reports_;  // guarded by mu_
};

TEST_F(Pages, CommandsReachTheModelAndViewsReachThePage) {
  std::string dir = testing::XDisplayEnv::Root() + "/bridge-opener";
  std::filesystem::create_directories(dir);
  base::Defer rmdir([&] { std::filesystem::remove_all(dir); });
  std::string script = dir + "/open.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << dir << "/calls\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  setenv("LK_WINAPI_OPENER", script.c_str(), 1);
  base::Defer restore([] { unsetenv("LK_WINAPI_OPENER"); });
  ui_.Licenses = dir + "/Licenses.txt";
  // The model's views carry a console that is no web address either: whichever view the page
  // last got, open-console opens nothing.
  {
    std::lock_guard l(daemon_->mu);
    daemon_->device->panel_url = "file:///etc";
  }

  Run([&] {
    // The page loaded, said ready (and got the empty view: height 100) and connected.
    ASSERT_TRUE(Eventually([&] { return ui_.panelHeight == 100; }));
    ASSERT_TRUE(Eventually([&] { return Calls("EditPrefs") == 1; }));
    {
      std::lock_guard l(daemon_->mu);
      ASSERT_EQ(daemon_->edits.size(), 1u);
      EXPECT_TRUE(daemon_->edits[0].WantRunningSet);
      EXPECT_TRUE(daemon_->edits[0].WantRunning);
    }
    // A new view reaches the page. The model's own refreshes (the poll's, the connect's, which
    // runs off the UI thread) publish views too and may land after this one: it is shown again
    // until the page has it.
    core::View v;
    v.DevicesTotal = 42;
    v.Console = "file:///etc/passwd";
    bridge_->Show(v);
    ASSERT_TRUE(Eventually([&] {
      if (ui_.panelHeight == 142) return true;
      bridge_->Show(v);
      return false;
    }));

    OnUI([&] {
      Window& p = ui_.panel();
      bridge_->command(p, R"({"cmd":"size","height":0})");
      EXPECT_EQ(ui_.panelHeight, 142);
      bridge_->command(p, R"({"cmd":"open-url","url":"HTTPS://example.com/a"})");
      bridge_->command(p, R"({"cmd":"open-url","url":"file:///bin/sh"})");
      bridge_->command(p, R"J({"cmd":"open-url","url":"javascript:alert(1)"})J");
      bridge_->command(p, R"({"cmd":"open-url","url":"C:\\Windows\\calc.exe"})");
      bridge_->command(p, R"({"cmd":"open-console"})");  // a file console is not opened
      bridge_->command(p, R"({"cmd":"licenses"})");
      bridge_->command(p, R"({"cmd":"no-such-command"})");
      bridge_->command(p, R"({"cmd":"switch","id":"p2"})");
      bridge_->command(p, R"({"cmd":"update-now"})");  // no updater: nothing
    });
    std::string calls;
    for (int i = 0; i < 300 && std::count(calls.begin(), calls.end(), '\n') < 2; i++) {
      std::this_thread::sleep_for(10ms);
      std::ifstream f(dir + "/calls");
      calls.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::this_thread::sleep_for(200ms);
    std::ifstream f(dir + "/calls");
    calls.assign(std::istreambuf_iterator<char>(f), {});
    // Each open runs its own opener process, so the two may append in either order.
    std::vector<std::string> opened;
    for (size_t at = 0, nl; (nl = calls.find('\n', at)) != std::string::npos; at = nl + 1) {
      opened.push_back(calls.substr(at, nl - at));
    }
    std::sort(opened.begin(), opened.end());
    std::vector<std::string> want{"HTTPS://example.com/a", ui_.Licenses};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(opened, want) << calls;
    // The switch failed in the fake (one-account daemon) and went to the user.
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard l(mu_);
      return reports_.size() == 1;
    }));
  });
}

// Gates a fake daemon's call: the first Hold() calls wait there until Open (or the gate's end).
struct Gate {
  std::shared_ptr<std::promise<void>> open = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = open->get_future().share();
  std::shared_ptr<std::atomic<int>> held = std::make_shared<std::atomic<int>>(0);
  ~Gate() { Open(); }
  std::function<void()> Hold(int first = 1) {
    return [opened = opened, held = held, first] {
      if (held->fetch_add(1) < first) opened.wait();
    };
  }
  void Open() {
    if (opened.wait_for(0s) != std::future_status::ready) open->set_value();
  }
  bool Held(int n = 1) {
    for (int i = 0; i < 500 && *held < n; i++) std::this_thread::sleep_for(10ms);
    return *held >= n;
  }
};

// Whether the UI thread runs a queued function within limit.
bool Answers(UI& ui, std::chrono::milliseconds limit = 2s) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  ui.Do([done] { done->set_value(); });
  return f.wait_for(limit) == std::future_status::ready;
}

// A daemon that holds a preference edit keeps the model's commands waiting, in their order,
// but not the windows.
TEST_F(Pages, ModelCommandsLeaveTheUIThreadFree) {
  Run([&] {
    ASSERT_TRUE(Eventually([&] { return Calls("EditPrefs") == 1 && ui_.panelHeight == 100; }));
    Gate gate;
    {
      std::lock_guard l(daemon_->mu);
      daemon_->onEditPrefs = gate.Hold();
    }
    ui_.Do([&] {
      bridge_->command(ui_.panel(), R"({"cmd":"connect","on":false})");
      bridge_->command(ui_.panel(), R"({"cmd":"allow-incoming","on":true})");
      bridge_->command(ui_.panel(), R"({"cmd":"switch","id":"p2"})");
    });
    ASSERT_TRUE(gate.Held());
    EXPECT_TRUE(Answers(ui_)) << "the UI thread waited for the daemon";
    {
      std::lock_guard l(mu_);
      EXPECT_TRUE(reports_.empty()) << "the switch ran ahead of the held edit";
    }
    gate.Open();
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu_);
      return reports_.size() == 1;
    }));
    std::lock_guard l(daemon_->mu);
    ASSERT_EQ(daemon_->edits.size(), 3u);
    EXPECT_TRUE(daemon_->edits[1].WantRunningSet && !daemon_->edits[1].WantRunning);
    EXPECT_TRUE(daemon_->edits[2].ShieldsUpSet && !daemon_->edits[2].ShieldsUp);
    daemon_->onEditPrefs = nullptr;
  });
}

// A refresh poll held by the daemon after the panel hid does not hold the panel's next opening,
// and the poll goes on once the daemon answers.
TEST_F(Pages, AHeldPollDoesNotHoldTheNextOpening) {
  Run([&] {
    ASSERT_TRUE(Eventually([&] { return ui_.panelHeight == 100; }));
    Gate gate;
    {
      std::lock_guard l(daemon_->mu);
      daemon_->onStatus = gate.Hold();
    }
    OnUI([&] { bridge_->showPanel(true); });
    ASSERT_TRUE(gate.Held());
    OnUI([&] { bridge_->hidePanel(); });
    ui_.Do([&] { bridge_->showPanel(true); });
    EXPECT_TRUE(Answers(ui_)) << "the opening waited for the held poll";
    const size_t before = Calls("Status");
    gate.Open();
    EXPECT_TRUE(Eventually([&] { return Calls("Status") > before + 1; }, 5s));
    OnUI([&] { bridge_->hidePanel(); });
    std::lock_guard l(daemon_->mu);
    daemon_->onStatus = nullptr;
  });
}

// A document from another origin in the control is not heard, even with chrome.webview.
TEST_F(Pages, OnlyTheEmbeddedPagesGiveCommands) {
  Run([&] {
    ASSERT_TRUE(Eventually([&] { return Calls("EditPrefs") == 1; }));
    bool loaded = false;
    OnUI([&] {
      auto& wv = static_cast<WebHost*>(ui_.panel().web.get())->controller().CoreWebView2();
      wv.OnNavigationCompleted([&](bool) { loaded = true; });
      (void)wv.Navigate("about:blank");
    });
    ASSERT_TRUE(Eventually([&] { return loaded; }));
    OnUI([&] {
      static_cast<WebHost*>(ui_.panel().web.get())
          ->controller()
          .CoreWebView2()
          .ExecuteScript(
              "window.webkit.messageHandlers.webview2.postMessage("
              "JSON.stringify(JSON.stringify({cmd: 'connect', on: false})))");
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Calls("EditPrefs"), 1u);
    OnUI([&] {
      static_cast<WebHost*>(ui_.panel().web.get())
          ->controller()
          .CoreWebView2()
          .OnNavigationCompleted(nullptr);
    });
  });
}

TEST_F(Pages, WindowsSizeAndPlaceAtEachScale) {
  Run([&] {
    ASSERT_TRUE(Eventually([&] { return ui_.panelHeight == 100; }));
    for (int dpi : {96, 120, 144}) {
      SCOPED_TRACE(dpi);
      ASSERT_TRUE(testing::XDisplay::SetXftDpi(dpi));
      ASSERT_TRUE(Eventually([&] { return monitorAt(0, 0).scale == dpi / 96.0; }));
      const double s = dpi / 96.0;
      const int w = static_cast<int>(std::lround(320 * s)),
                h = static_cast<int>(std::lround(100 * s));
      const int margin = static_cast<int>(std::lround(12 * s));
      // The corner form anchors at the work area's bottom right.
      OnUI([&] { bridge_->showPanel(true); });
      core::Rect want =
          core::FlyoutRect(1920, 1032, 0, 0, 1920, 1080, w, h, margin, 0, 0, 1920, 1032);
      HWND panel = ui_.PanelHandle();
      RECT got;
      EXPECT_TRUE(Eventually(
          [&] {
            got = Geometry(panel);
            return got == RECT{want.Left, want.Top, want.Right, want.Bottom};
          },
          5s))
          << got.left << "," << got.top << " " << got.right - got.left << "x"
          << got.bottom - got.top;
      // A taller page makes the panel at most 560 high; the same height again moves nothing.
      OnUI([&] { bridge_->command(ui_.panel(), R"({"cmd":"size","height":900})"); });
      const int tall = static_cast<int>(std::lround(560 * s));
      want = core::FlyoutRect(1920, 1032, 0, 0, 1920, 1080, w, tall, margin, 0, 0, 1920, 1032);
      EXPECT_TRUE(Eventually(
          [&] {
            got = Geometry(panel);
            return got == RECT{want.Left, want.Top, want.Right, want.Bottom};
          },
          5s));
      OnUI([&] {
        (void)wu::SetWindowPos(panel, 0, 10, 10, 0, 0, wu::SWP_NOSIZE | wu::SWP_NOZORDER);
      });
      EXPECT_TRUE(Eventually([&] { return Geometry(panel).left == 10; }, 5s));
      OnUI([&] { bridge_->command(ui_.panel(), R"({"cmd":"size","height":900})"); });
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(OnUI([&] { return Geometry(panel).left; }), 10);
      OnUI([&] { bridge_->command(ui_.panel(), R"({"cmd":"size","height":100})"); });

      // The tray's click anchors at the cursor.
      OnUI([&] { bridge_->hidePanel(); });
      testing::XDisplay::Output("xdotool mousemove 1500 1060");
      OnUI([&] { bridge_->showPanel(false); });
      want = core::FlyoutRect(1500, 1060, 0, 0, 1920, 1080, w, h, margin, 0, 0, 1920, 1032);
      EXPECT_TRUE(Eventually(
          [&] {
            got = Geometry(panel);
            return got == RECT{want.Left, want.Top, want.Right, want.Bottom};
          },
          5s))
          << got.left << "," << got.top << " want " << want.Left << "," << want.Top << " anchor "
          << OnUI([&] { return ui_.anchor.X; }) << "," << OnUI([&] { return ui_.anchor.Y; });
      OnUI([&] { bridge_->hidePanel(); });

      // The sign-in window at the work area's corner, 360 x 320 scaled and its margin 12 scaled,
      // all truncated: its outside, frame included.
      OnUI([&] { bridge_->showSignIn(); });
      const int sw = static_cast<int>(360 * s), sh = static_cast<int>(320 * s);
      const int sm = static_cast<int>(12 * s);
      const RECT corner{1920 - sm - sw, 1032 - sm - sh, 1920 - sm, 1032 - sm};
      EXPECT_TRUE(PlacedAt(ui_.signIn->hwnd, corner, &got)) << Show(got);
      EXPECT_TRUE(OnUI([&] { return ui_.signInTop; }));
      // Its page's content height, rounded up, plus the frame.
      const int frameH = OnUI([&] {
        RECT outer = wu::GetWindowRect(ui_.signIn->hwnd).value_or(RECT{});
        RECT inner = wu::GetClientRect(ui_.signIn->hwnd).value_or(RECT{});
        return (outer.bottom - outer.top) - inner.bottom;
      });
      EXPECT_GT(frameH, 0) << "the window manager gave the sign-in window no frame";
      OnUI([&] {
        ui_.signInContent = 201;
        bridge_->placeSignIn(0);
      });
      const int ch = static_cast<int>(std::ceil(201 * s)) + frameH;
      EXPECT_TRUE(PlacedAt(ui_.signIn->hwnd,
                           RECT{corner.left, corner.bottom - ch, corner.right, corner.bottom},
                           &got))
          << Show(got);
      OnUI([&] {
        ui_.signInContent = 0;
        bridge_->hideSignIn();
      });
      EXPECT_FALSE(OnUI([&] { return ui_.signInTop || wu::IsWindowVisible(ui_.signIn->hwnd); }));

      // The update window, made at 96 dpi in the middle of the work area, 520 x 540 scaled and
      // truncated; a later DPI resizes it in place. Where it no longer fits below its top, the
      // window manager may lift it when it is shown again.
      OnUI([&] { bridge_->showUpdate(); });
      const int uw = static_cast<int>(520 * s), uh = static_cast<int>(540 * s);
      const int ul = (1920 - 520) / 2, ut = (1032 - 540) / 2;
      EXPECT_TRUE(Eventually(
          [&] {
            got = Geometry(ui_.upd->hwnd);
            return got.left == ul && got.right - got.left == uw && got.bottom - got.top == uh &&
                   (got.top == ut || (ut + uh > 1032 && got.top < ut));
          },
          5s))
          << Show(got);
      OnUI([&] { wu::ShowWindow(ui_.upd->hwnd, wu::SW_HIDE); });
    }
    ASSERT_TRUE(testing::XDisplay::SetXftDpi(96));
  });
}

TEST_F(Pages, FocusLossHidesAndTheClickBehindItKeepsItHidden) {
  Run([&] {
    ASSERT_TRUE(Eventually([&] { return ui_.panelHeight == 100; }));
    HWND panel = ui_.PanelHandle();
    size_t before = Calls("Status");
    OnUI([&] { bridge_->showPanel(true); });
    ASSERT_TRUE(Eventually([&] { return wu::GetForegroundWindow() == panel; }));
    // The refresh poll runs at once and every 2 s while open.
    EXPECT_TRUE(Eventually([&] { return Calls("Status") > before; }, 1500ms));
    EXPECT_TRUE(Eventually([&] { return Calls("Status") > before + 1; }, 3s));
    // Another window takes activation: the panel hides; the click that did it (within 300 ms)
    // leaves it hidden.
    OnUI([&] { bridge_->showUpdate(); });
    ASSERT_TRUE(Eventually([&] { return !wu::IsWindowVisible(panel); }, 5s));
    OnUI([&] { bridge_->togglePanel(); });
    EXPECT_FALSE(OnUI([&] { return wu::IsWindowVisible(panel); }));
    EXPECT_FALSE(OnUI([&] { return static_cast<bool>(ui_.polling); }));
    size_t stopped = Calls("Status");
    std::this_thread::sleep_for(2500ms);
    EXPECT_LE(Calls("Status"), stopped + 1) << "the poll went on after the panel hid";
    // A later click opens it again.
    OnUI([&] { bridge_->togglePanel(); });
    EXPECT_TRUE(OnUI([&] { return wu::IsWindowVisible(panel); }));
    OnUI([&] { bridge_->togglePanel(); });
    EXPECT_FALSE(OnUI([&] { return wu::IsWindowVisible(panel); }));
  });
}

TEST_F(Pages, SignInAndUpdateWindowsFollowTheirViews) {
  Run([&] {
    ASSERT_TRUE(Eventually([&] { return ui_.panelHeight == 100; }));
    using Stage = core::SignInStage;
    auto show = [&](Stage state) {
      core::View v;
      v.SignIn.State = state;
      bridge_->Show(v);
      OnUI([] {});  // the queued render has run
    };
    auto visible = [&](const std::unique_ptr<Window>& w) {
      return OnUI([&] { return w && wu::IsWindowVisible(w->hwnd); });
    };
    OnUI([&] { bridge_->showSignIn(); });
    EXPECT_TRUE(visible(ui_.signIn));
    show(Stage::Code);
    show(Stage::Idle);  // the sign-in ended
    EXPECT_FALSE(visible(ui_.signIn));
    OnUI([&] { bridge_->showSignIn(); });
    show(Stage::None);
    show(Stage::Idle);  // from nothing to idle is no ending
    EXPECT_TRUE(visible(ui_.signIn));
    OnUI([&] { bridge_->hideSignIn(); });
    show(Stage::Failed);  // a failure brings it forward
    EXPECT_TRUE(visible(ui_.signIn));
    // Closing hides it and keeps the window.
    OnUI([&] { wu::SendMessage(ui_.signIn->hwnd, wu::WM_CLOSE, 0, 0); });
    EXPECT_FALSE(visible(ui_.signIn));
    EXPECT_TRUE(OnUI([&] { return wu::IsWindow(ui_.signIn->hwnd) && !ui_.signInTop; }));

    // The update window: made and shown on request, hidden by closing and by an idle view.
    update::View u;
    u.State = "installing";
    bridge_->ShowUpdate(u, true);
    EXPECT_TRUE(Eventually([&] { return ui_.upd && wu::IsWindowVisible(ui_.upd->hwnd); }));
    OnUI([&] { wu::SendMessage(ui_.upd->hwnd, wu::WM_CLOSE, 0, 0); });
    EXPECT_FALSE(visible(ui_.upd));
    bridge_->ShowUpdate(u, true);
    EXPECT_TRUE(Eventually([&] { return wu::IsWindowVisible(ui_.upd->hwnd); }));
    u.State = "idle";
    bridge_->ShowUpdate(u, false);
    EXPECT_TRUE(Eventually([&] { return !wu::IsWindowVisible(ui_.upd->hwnd); }));
    EXPECT_EQ(OnUI([&] { return ui_.updView.State; }), "idle");
  });
}

// Closing the update window acts by the updater's state: while the package downloads it cancels
// the download (the offer comes back on screen), while the installer runs it only hides, and
// otherwise it puts the offer aside, as the page's "update-close" and "update-later" do.
TEST_F(Pages, ClosingTheUpdateWindowFollowsTheUpdater) {
  using testing::updateserver::Route;
  using testing::updateserver::Server;
  update::testutil::ServerDir sd("bridge-update");
  ASSERT_TRUE(sd.Get()) << sd.Error();
  Server& s = *sd.Get();
  const std::string pkg(256 << 10, 'p');
  const std::string url = s.Publish("/pkg.msi", Route::Stalled(pkg, 1000));
  s.Publish("/feed.json",
            s.Feed(Server::Release("1.2.0-1", {}, {{"amd64", s.PackageJSON(url, pkg)}})));
  update::Updater up;
  up.Current = "1.1.0-3";
  up.FeedURL = s.URL() + "/feed.json";
  auto key = update::Key(s.PublicKey());
  ASSERT_TRUE(key.has_value());
  up.PublicKey = *key;
  up.Client = std::make_shared<base::http::Client>();
  up.Client->Transport = s.ClientTransport();
  up.Logf = types::logger::Logf([](std::string_view, auto) {});
  // The installer holds until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> installs = 0;
  up.Install = [&](std::span<const uint8_t>, std::string_view) {
    installs++;
    released.wait();
    return std::pair<int, base::Error>{0, nullptr};
  };
  up.OnChange = [this](const update::View& v, bool show) { bridge_->ShowUpdate(v, show); };
  ui_.Updater = &up;
  base::Defer unhook([&] { ui_.Updater = nullptr; });

  Run([&] {
    auto shown = [&](const std::string& state) {
      return Eventually([&] {
        return ui_.upd && wu::IsWindowVisible(ui_.upd->hwnd) && ui_.updView.State == state;
      });
    };
    auto hiddenIdle = [&] {
      return Eventually([&] {
        return !wu::IsWindowVisible(ui_.upd->hwnd) && ui_.updView.State == "idle" &&
               ui_.updView.Version == "1.2.0 (1)";
      });
    };
    up.Check(base::Background(), false);
    ASSERT_TRUE(shown("available"));
    // The page's close and later buttons, and the window's close, each put the offer aside.
    for (const char* close : {R"({"cmd":"update-close"})", R"({"cmd":"update-later"})", ""}) {
      SCOPED_TRACE(close);
      OnUI([&] {
        if (*close) {
          bridge_->command(*ui_.upd, close);
        } else {
          wu::SendMessage(ui_.upd->hwnd, wu::WM_CLOSE, 0, 0);
        }
      });
      EXPECT_TRUE(hiddenIdle());
      up.Show();
      ASSERT_TRUE(shown("available"));
    }

    // Closed while downloading: the download stops and the offer is shown again.
    std::future<void> run;
    bool freed = false;
    // A failed step leaves no download or installer waiting for the test's end.
    base::Defer unblock([&] {
      up.Cancel();
      if (!freed) release.set_value();
    });
    run = std::async(std::launch::async, [&] { up.UpdateNow(base::Background()); });
    ASSERT_TRUE(shown("downloading"));
    OnUI([&] { wu::SendMessage(ui_.upd->hwnd, wu::WM_CLOSE, 0, 0); });
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the download went on";
    EXPECT_TRUE(shown("available"));
    EXPECT_EQ(OnUI([&] { return ui_.updView.Message; }), "");
    EXPECT_EQ(installs, 0);

    // Closed while installing: hidden, and the installation goes on to its end.
    s.Publish("/pkg.msi", pkg);
    run = std::async(std::launch::async, [&] { up.UpdateNow(base::Background()); });
    ASSERT_TRUE(shown("installing"));
    OnUI([&] { wu::SendMessage(ui_.upd->hwnd, wu::WM_CLOSE, 0, 0); });
    EXPECT_TRUE(Eventually([&] { return !wu::IsWindowVisible(ui_.upd->hwnd); }));
    EXPECT_EQ(OnUI([&] { return ui_.updView.State; }), "installing");
    release.set_value();
    freed = true;
    EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(Eventually([&] { return ui_.updView.State == "idle"; }));
    EXPECT_EQ(installs, 1);
  });
}

// The product's own pages, as the program embeds them.
class RealPages : public Pages {
 protected:
  Files PageFiles() const override {
    Files files;
    for (std::string_view name : windows::ui::Names()) {
      if (auto f = windows::ui::Find(name)) files.emplace("ui/" + std::string(name), f->Data);
    }
    return files;
  }
};

// What the probe script reads from the panel page's rows.
struct ProbeRow {
  std::string text, lead, trail;
  int x = 0, y = 0, w = 0, h = 0;
  LK_RECORD(ProbeRow, LK_FIELD(text), LK_FIELD(lead), LK_FIELD(trail), LK_FIELD(x), LK_FIELD(y),
            LK_FIELD(w), LK_FIELD(h));
};
struct Probe {
  std::string cmd;
  std::vector<ProbeRow> rows;
  LK_RECORD(Probe, LK_FIELD(cmd), LK_FIELD(rows));
};
// Posts the Services rows of the panel: text, the icons at the lead and the end (their paths),
// and the place in CSS pixels.
constexpr char kProbeServices[] = R"JS(
(() => {
  const named = (svg) => {
    const p = svg && svg.querySelector('path');
    return p ? p.getAttribute('d') : '';
  };
  const rows = [...document.querySelectorAll('.row.service')].map((r) => {
    const b = r.getBoundingClientRect();
    return {
      text: [...r.querySelectorAll('.title, .sub')].map((e) => e.textContent).join(' '),
      lead: named(r.querySelector('.lead svg')), trail: named(r.querySelector('.trail svg')),
      x: Math.round(b.left), y: Math.round(b.top), w: Math.round(b.width), h: Math.round(b.height),
    };
  });
  chrome.webview.postMessage(JSON.stringify({cmd: 'probe', rows}));
})()
)JS";

// The name of the page's icon drawn with path d: the key before it in the script's icon table.
std::string IconName(const std::string& d) {
  if (d.empty()) return "";
  auto js = windows::ui::Find("app.js");
  if (!js) return "?";
  std::string_view t = js->Data;
  size_t at = t.find("'" + d + "'");
  size_t colon = at == std::string_view::npos ? at : t.rfind(':', at);
  if (colon == std::string_view::npos) return "?";
  size_t start = t.find_last_of(" \n{,", colon - 1) + 1;
  return std::string(t.substr(start, colon - start));
}

// The panel's Services list as WebKit paints it: a web Service shows the web icon, its name and
// the arrow; a TCP Service the connection icon, its name and its address, and nothing at the
// row's end. The screenshot holds what the page says it drew.
TEST_F(RealPages, ServicesListShowsEachKindOfService) {
  if (std::system("command -v import >/dev/null && command -v convert >/dev/null") != 0) {
    GTEST_SKIP() << "imagemagick is not installed";
  }
  {
    std::lock_guard l(daemon_->mu);
    auto st = core::testutil::StatusWith("Running", 1, 1);
    st.ExtraRecords = std::vector<larkcfg::DNSRecord>{
        {.Name = "wiki.acme.os.internal.", .Type = "A", .Value = "100.64.0.9"},
        {.Name = "db.acme.os.internal.", .Type = "A", .Value = "100.96.0.7"}};
    daemon_->status = st;
    vav::Prefs prefs;
    prefs.WantRunning = true;
    daemon_->prefs = prefs;
  }
  std::string shot = testing::XDisplayEnv::Root() + "/services.png";
  base::Defer rm([&] { std::filesystem::remove(shot); });
  Run([&] {
    std::mutex pm;
    std::string probe;  // guarded by pm
    std::function<void(std::string_view)> prev;
    OnUI([&] {
      Window& p = ui_.panel();
      prev = p.onMessage;
      p.onMessage = [&](std::string_view m) {
        if (m.find("\"probe\"") == std::string_view::npos) {
          if (prev) prev(m);
          return;
        }
        std::lock_guard l(pm);
        probe = std::string(m);
      };
      bridge_->showPanel(true);
    });
    base::Defer unhook([&] { OnUI([&] { ui_.panel().onMessage = prev; }); });
    ASSERT_TRUE(Eventually([&] { return bridge_->view().Services.size() == 2; }));
    Probe got;
    ASSERT_TRUE(Eventually([&] {
      static_cast<WebHost*>(ui_.panel().web.get())
          ->controller()
          .CoreWebView2()
          .ExecuteScript(kProbeServices);
      std::lock_guard l(pm);
      got = {};
      return !probe.empty() && !base::json::Unmarshal(probe, got) && got.rows.size() == 2;
    })) << probe;
    // By name: db (TCP) first, then wiki (web).
    EXPECT_EQ(got.rows[0].text, "db 100.96.0.7");
    EXPECT_EQ(IconName(got.rows[0].lead), "link");
    EXPECT_EQ(IconName(got.rows[0].trail), "");
    EXPECT_EQ(got.rows[1].text, "wiki");
    EXPECT_EQ(IconName(got.rows[1].lead), "web");
    EXPECT_EQ(IconName(got.rows[1].trail), "arrow");

    // The distinct colours in a part of the screenshot: 1 where nothing is painted on the
    // background. A row's end is the 24 px before the list's scroll bar.
    auto colours = [&](int x, int y, int w, int h) {
      return std::atoi(
          testing::XDisplay::Output(base::Sprintf("convert %s -crop %dx%d+%d+%d +repage "
                                                  "-format %%k info:",
                                                  shot, w, h, x, y))
              .c_str());
    };
    EXPECT_TRUE(Eventually(
        [&] {
          uint64_t xid = wu::X11WindowId(ui_.PanelHandle());
          testing::XDisplay::Output("import -window " + std::to_string(xid) + " " + shot);
          return colours(got.rows[1].x + got.rows[1].w - 40, got.rows[1].y + 4, 24,
                         got.rows[1].h - 8) > 1;
        },
        5s))
        << "no arrow painted at the web Service's end";
    for (const ProbeRow& r : got.rows) {
      SCOPED_TRACE(r.text);
      EXPECT_GT(colours(r.x + 4, r.y + 4, 32, r.h - 8), 1) << "no icon painted";
      EXPECT_GT(colours(r.x + 40, r.y + 4, r.w / 3, r.h - 8), 2) << "no name painted";
    }
    EXPECT_EQ(colours(got.rows[0].x + got.rows[0].w - 40, got.rows[0].y + 4, 24, got.rows[0].h - 8),
              1)
        << "something painted at the TCP Service's end";
  });
}

// The control's background where the page paints none, from a screenshot of the panel; the
// theme is read when the loop starts.
void Pages::ExpectBackground(uint32_t appsUseLight, const std::string& want) {
  if (std::system("command -v import >/dev/null && command -v convert >/dev/null") != 0) {
    GTEST_SKIP() << "imagemagick is not installed";
  }
  auto k = winapi::Key::Create(winapi::HKEY::kCurrentUser, testing::XDisplayEnv::kPersonalize,
                               winapi::KEY_ALL_ACCESS);
  ASSERT_TRUE(k.has_value());
  base::Defer light([&] { (void)k->SetDWordValue("AppsUseLightTheme", 1); });
  ASSERT_FALSE(k->SetDWordValue("AppsUseLightTheme", appsUseLight));
  std::string shot = testing::XDisplayEnv::Root() + "/shot.png";
  base::Defer rm([&] { std::filesystem::remove(shot); });
  Run([&] {
    ASSERT_TRUE(Eventually([&] { return ui_.panelHeight == 100; }));
    OnUI([&] { bridge_->showPanel(true); });
    std::string got;
    EXPECT_TRUE(Eventually(
        [&] {
          uint64_t xid = wu::X11WindowId(ui_.PanelHandle());
          testing::XDisplay::Output("import -window " + std::to_string(xid) + " " + shot);
          got = testing::XDisplay::Output("convert " + shot + " -format '%[pixel:p{20,20}]' info:");
          return got == want;
        },
        10s))
        << got;
  });
}

TEST_F(Pages, LightBackground) { ExpectBackground(1, "srgb(250,250,251)"); }
TEST_F(Pages, DarkBackground) { ExpectBackground(0, "srgb(22,23,25)"); }

}  // namespace
}  // namespace windows::internal::winui
