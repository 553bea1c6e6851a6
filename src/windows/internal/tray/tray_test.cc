// The tray icon against a private session bus with a mock item watcher, on a private X display:
// what the bus shows of the icon, tool-tip and rows per view, and where clicks go.
#include "windows/internal/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/format.h"
#include "testing/gtk_suppressions.h"
#include "testing/traybus.h"
#include "testing/xdisplay_env.h"
#include "winapi/registry.h"
#include "winapi/shellnotify/ico.h"
#include "windows/assets/assets.h"
#include "windows/internal/core/fake_test_util.h"

LK_GTK_SUPPRESSIONS()

namespace windows::internal::tray {
namespace {

using namespace std::chrono_literals;

// Registered during static initialisation, so the display is set up before the first test runs.
// GoogleTest owns the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::XDisplayEnv);

void SetTaskbarDark(bool dark) {
  auto k = winapi::Key::Create(winapi::HKEY::kCurrentUser, testing::XDisplayEnv::kPersonalize,
                               winapi::KEY_ALL_ACCESS);
  ASSERT_TRUE(k.has_value());
  // The value says "light", so dark is written as 0. SetDWordValue returns an error, which is
  // false on success.
  ASSERT_FALSE(k->SetDWordValue("SystemUsesLightTheme", dark ? 0 : 1));
}

core::View SignedIn(bool connected, std::string address = "100.64.0.7") {
  core::View v;
  v.Phase = core::Phase::SignedIn;
  v.Connected = connected;
  v.Address = std::move(address);
  v.Console = "https://panel.example/admin";
  // Account is optional and must exist before its title can be set.
  v.Account.emplace();
  v.Account->Title = "alice@example.com";
  return v;
}

// One row of GetLayout as the client prints it.
std::string Row(int id, std::string_view label, bool enabled, std::string_view tooltip = "",
                int checked = -1, bool visible = true) {
  // Builds the line piece by piece: Row(3, "Connected", true, "", 1) gives
  // "3|enabled=true|label=Connected|toggle-state=1|toggle-type=checkmark|visible=true". A checked
  // value of -1 marks a plain row and leaves out both toggle fields, and an empty tooltip leaves
  // out its field.
  std::string s = base::Sprintf("%d|enabled=%s|label=%s", id, enabled ? "true" : "false", label);
  if (checked >= 0) s += base::Sprintf("|toggle-state=%d|toggle-type=checkmark", checked);
  if (!tooltip.empty()) s += base::Sprintf("|tooltip=%s", tooltip);
  return s + (visible ? "|visible=true" : "|visible=false");
}
std::string Sep(int id) { return base::Sprintf("%d|type=separator|visible=true", id); }

// The four icons: six 32-bit sizes each; light glyphs for the dark taskbar and dark ones for
// the light taskbar; the "-off" pair fainter than the connected one.
TEST(TrayIcons, FitTheirTaskbarAndState) {
  struct Look {
    int brightest = 0;  // the highest colour value of a visible pixel
    int opaque = 0;     // the highest alpha
  };
  std::map<std::string, Look> looks;
  for (const char* name : kTrayIcons) {
    auto ico = windows::assets::Read(std::string(name) + ".ico");
    ASSERT_TRUE(ico.has_value()) << ico.error().String();
    auto images = winapi::shellnotify::DecodeICO(*ico);
    ASSERT_TRUE(images.has_value()) << name << ": " << images.error().String();
    std::vector<int> sides;
    Look& l = looks[name];
    for (const auto& p : *images) {
      sides.push_back(p.width);
      EXPECT_EQ(p.width, p.height) << name;
      // Four bytes make a pixel, alpha first and then red.
      for (size_t i = 0; i < p.argb.size(); i += 4) {
        auto a = static_cast<uint8_t>(p.argb[i]);
        // Pixels less than half opaque are mostly soft edges, and their colour would blur the
        // comparison of the glyphs.
        if (a < 128) continue;
        l.opaque = std::max<int>(l.opaque, a);
        l.brightest = std::max<int>(l.brightest, static_cast<uint8_t>(p.argb[i + 1]));
      }
    }
    EXPECT_EQ(sides, (std::vector<int>{48, 40, 32, 24, 20, 16})) << name;
  }
  // Dark glyphs must stay in the lowest quarter of the range and light ones in the highest, so a
  // swapped pair fails clearly.
  EXPECT_LT(looks["tray-light"].brightest, 64);
  EXPECT_LT(looks["tray-light-off"].brightest, 64);
  EXPECT_GT(looks["tray-dark"].brightest, 192);
  EXPECT_GT(looks["tray-dark-off"].brightest, 192);
  EXPECT_GT(looks["tray-light"].opaque, looks["tray-light-off"].opaque);
  EXPECT_GT(looks["tray-dark"].opaque, looks["tray-dark-off"].opaque);
}

// Runs a real UI loop on the test's own thread while a second thread plays the desktop through the
// bus. SetUp replaces the model with callbacks that record what was called and on which thread, so
// a test can check both.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::XDisplayEnv::Ok()) GTEST_SKIP() << testing::XDisplayEnv::Why();
    if (!bus_.ok()) GTEST_SKIP() << bus_.why();
    // The watcher must be on the bus before the tray registers its icon with it.
    ASSERT_TRUE(bus_.StartWatcher());
    // One test leaves the taskbar dark, so the value is set afresh for each.
    SetTaskbarDark(false);
    tray_.CurrentView = [this] {
      std::lock_guard l(mu_);
      return view_;
    };
    tray_.TogglePanel = [this] { record("toggle"); };
    tray_.BeginSignIn = [this] { record("begin-sign-in"); };
    tray_.SetConnected = [this](bool on) { return record(base::Sprintf("connected %t", on)); };
    tray_.SetAllowIncoming = [this](bool on) { return record(base::Sprintf("incoming %t", on)); };
    tray_.SignOut = [this] { return record("sign-out"); };
    // This just sets the hooks on ui_. The icon is registered when Run starts the tray.
    tray_.Install();
  }

  // Returns no error, so it can stand in for a model operation that succeeds.
  base::Error record(std::string what) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(what));
    threads_.push_back(std::this_thread::get_id());
    return nullptr;
  }
  // Polls for up to 5 seconds. After that it returns what has arrived, and the caller's comparison
  // shows what is missing.
  std::vector<std::string> WaitCalls(size_t n) {
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard l(mu_);
        if (calls_.size() >= n) return calls_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard l(mu_);
    return calls_;
  }

  // Runs the UI's loop on this thread and scenario on another, once the menu is on the bus.
  template <typename F>
  void RunWith(F scenario) {
    std::thread t([&] {
      // A failed ASSERT returns from this lambda early. The deferred quit still runs then, and
      // without it Run below would never return.
      base::Defer quit([&] { ui_.Do([&] { ui_.Quit(); }); });
      // Seven items and three separators make ten rows. The layout is empty until the icon has a
      // bus name, so this also waits for the registration.
      for (int i = 0; i < 500 && Layout().size() < 10; i++) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(Layout().size(), 10u);
      OnUI([] {});  // the rows are stored once the queued work has run
      scenario();
    });
    // Blocks here and so makes the test's thread the UI thread. Tests take its id before they call
    // RunWith.
    ui_.Run(false);
    t.join();
  }
  // Must be called from another thread than the UI's: there it would block the very loop that has
  // to run fn, until the wait times out.
  template <typename F>
  void OnUI(F fn) {
    // Shared, because after a timeout the queued work may still run and set the promise when this
    // function has returned.
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    ui_.Do([p, fn] {
      fn();
      p->set_value();
    });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  }
  // Shows v as the UI would: stores it and re-applies the tray.
  void Show(const core::View& v) {
    OnUI([&] {
      {
        std::lock_guard l(mu_);
        view_ = v;
      }
      // Called after the lock is released. ApplyTray reads the view through CurrentView, which
      // locks mu_ again, and a std::mutex can't be locked twice by one thread.
      ui_.ApplyTray(ui_);
    });
  }
  std::vector<std::string> Layout() {
    std::string name = tray_.icon().BusName();
    // The icon has no bus name before it is registered. An empty list lets the caller's loop try
    // again.
    if (name.empty()) return {};
    auto [rc, out] = bus_.Client("layout " + name);
    std::vector<std::string> rows;
    if (rc != 0) return rows;
    size_t at = 0, nl;
    // A row counts when its newline is there.
    while ((nl = out.find('\n', at)) != std::string::npos) {
      rows.push_back(out.substr(at, nl - at));
      at = nl + 1;
    }
    return rows;
  }
  std::string Tooltip() { return bus_.Client("tooltip " + tray_.icon().BusName()).second; }
  // Sends the event a desktop sends for a click. Ids follow the order in which the rows were
  // added, separators included, so "Quit Ostrel" is 10. The call can return before the click has
  // been handled, so callers wait for its effect.
  void Click(int id) {
    auto [rc, out] = testing::TrayBus::Shell(
        base::Sprintf("gdbus call --session --dest %s --object-path /MenuBar --method "
                      "com.canonical.dbusmenu.Event %d clicked '<0>' 0 2>&1",
                      tray_.icon().BusName(), id));
    EXPECT_EQ(rc, 0) << out;
  }
  // The item's images, each compared with the asset's image of its size (icotool -x).
  void ExpectPixmapsOf(const std::string& iconName) {
    std::string dir = bus_.dir() + "/px-" + iconName;
    std::filesystem::create_directories(dir);
    // Writes each image into dir as raw RGBA and prints the sizes, largest first.
    auto [rc, sizes] = bus_.Client("pixmaps " + tray_.icon().BusName() + " " + dir);
    ASSERT_EQ(rc, 0) << sizes;
    EXPECT_EQ(sizes, "48x48\n40x40\n32x32\n24x24\n20x20\n16x16\n");
    auto ico = windows::assets::Read(iconName + ".ico");
    ASSERT_TRUE(ico.has_value());
    std::ofstream(dir + "/asset.ico", std::ios::binary) << *ico;
    auto [xrc, xout] = testing::TrayBus::Shell("icotool -x -o " + dir + " " + dir + "/asset.ico");
    ASSERT_EQ(xrc, 0) << xout;
    for (int side : {48, 40, 32, 24, 20, 16}) {
      std::string png = base::Sprintf("%s/asset_*_%dx%dx32.png", dir, side, side);
      // The AE metric is the number of pixels that differ, so "0" means an exact match. compare
      // prints it to stderr, hence the redirection.
      auto [crc, ae] = testing::TrayBus::Shell(
          base::Sprintf("compare -metric AE -size %dx%d -depth 8 rgba:%s/%dx%d.rgba %s null: 2>&1",
                        side, side, dir, side, side, png));
      EXPECT_EQ(ae, "0") << iconName << " " << side;
    }
  }

  // The order of these three matters: tray_ keeps a reference to ui_ and takes its icon off the
  // bus when it is destroyed, so it must go first.
  testing::TrayBus bus_;
  winui::UI ui_;
  Tray tray_{ui_};
  std::mutex mu_;
  core::View view_;                       // guarded by mu_
  std::vector<std::string> calls_;        // guarded by mu_
  std::vector<std::thread::id> threads_;  // guarded by mu_
};

TEST_F(TrayTest, ActivateTogglesThePanelOnTheUIThread) {
  // Taken here and not in the scenario, which runs on another thread.
  std::thread::id uiThread = std::this_thread::get_id();
  RunWith([&] {
    auto [rc, out] = testing::TrayBus::Shell(
        base::Sprintf("gdbus call --session --dest %s --object-path /StatusNotifierItem --method "
                      "org.kde.StatusNotifierItem.Activate 100 200 2>&1",
                      tray_.icon().BusName()));
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(WaitCalls(1), std::vector<std::string>{"toggle"});
    std::lock_guard l(mu_);
    ASSERT_EQ(threads_.size(), 1u);
    EXPECT_EQ(threads_[0], uiThread);
  });
  // Compares the whole list, so a second registration of the same icon would fail too.
  EXPECT_EQ(bus_.Registrations(), std::vector<std::string>{tray_.icon().BusName()});
}

TEST_F(TrayTest, RowsToolTipAndIconFollowTheView) {
  if (std::system("command -v icotool compare >/dev/null") != 0) {
    GTEST_SKIP() << "needs icotool (icoutils) and compare (imagemagick)";
  }
  core::View starting;
  starting.Phase = core::Phase::Starting;
  core::View signedOut;
  signedOut.Phase = core::Phase::SignedOut;
  // Connecting without an address: the switch shows as on, while the copy row has nothing to copy
  // and stays disabled.
  core::View noAddress = SignedIn(false, "");
  noAddress.Connecting = true;
  noAddress.AllowIncoming = true;
  // Connected stays true, so the icon is the connected one while the tool-tip speaks of the
  // switch.
  core::View switching = SignedIn(true);
  switching.Switching = "bob@example.com";
  const std::string kOpen = "Open the console in your browser";
  const std::string kConn = "Connect this PC to your Network";
  const std::string kIn = "Let other Devices open connections to this PC";
  // Fills in the parts of the menu that depend on the view. Ids, separators and the last two rows
  // are the same in each case. checked and incoming are the toggle states, 0 or 1.
  auto rows = [&](bool open, bool on, int checked, std::string copy, bool copyOn, int incoming,
                  std::string sign, bool signOn) {
    return std::vector<std::string>{
        Row(1, "Open console", open, kOpen),
        Sep(2),
        Row(3, "Connected", on, kConn, checked),
        Row(4, copy, copyOn),
        Row(5, "Allow incoming connections", on, kIn, incoming),
        Sep(6),
        Row(7, sign, signOn),
        Sep(8),
        Row(9, "Check for updates…", true, "", -1, false),  // no updater
        Row(10, "Quit Ostrel", true),
    };
  };
  struct Case {
    const char* name;
    core::View view;
    std::vector<std::string> rows;
    std::string tooltip;
    std::string icon;
  } cases[] = {
      {"starting", starting,
       rows(false, false, 0, "Copy this PC's address", false, 0, "Sign in…", false),
       "Ostrel: not connected", "tray-light-off"},
      {"no service", core::View{},
       rows(false, false, 0, "Copy this PC's address", false, 0, "Sign in…", false),
       "Ostrel: the service is not running", "tray-light-off"},
      {"signed out", signedOut,
       rows(false, false, 0, "Copy this PC's address", false, 0, "Sign in…", true),
       "Ostrel: not signed in", "tray-light-off"},
      {"connecting, no address", noAddress,
       rows(true, true, 1, "Copy this PC's address", false, 1, "Sign out", true),
       "Ostrel: connecting to alice@example.com", "tray-light-off"},
      {"connected", SignedIn(true),
       rows(true, true, 1, "Copy this PC's address (100.64.0.7)", true, 0, "Sign out", true),
       "Ostrel: connected to alice@example.com as 100.64.0.7", "tray-light"},
      {"switching", switching,
       rows(true, true, 1, "Copy this PC's address (100.64.0.7)", true, 0, "Sign out", true),
       "Ostrel: switching to bob@example.com", "tray-light"},
      {"not connected", SignedIn(false),
       rows(true, true, 0, "Copy this PC's address (100.64.0.7)", true, 0, "Sign out", true),
       "Ostrel: not connected", "tray-light-off"},
  };
  RunWith([&] {
    for (const auto& c : cases) {
      // Show returns after the tray has been updated on the UI thread, so the checks below read
      // the bus once and don't poll.
      Show(c.view);
      EXPECT_EQ(Layout(), c.rows) << c.name;
      // The client ends its output with a newline.
      EXPECT_EQ(Tooltip(), c.tooltip + "\n") << c.name;
      ExpectPixmapsOf(c.icon);
    }
  });
}

TEST_F(TrayTest, IconChangesOnlyWithItsName) {
  if (std::system("command -v icotool compare >/dev/null") != 0) {
    GTEST_SKIP() << "needs icotool (icoutils) and compare (imagemagick)";
  }
  RunWith([&] {
    // Shown before the monitor starts, so the signals of this first view aren't counted.
    Show(SignedIn(false));
    bus_.StartMonitor();
    auto count = [&](std::string_view member) {
      std::string m = bus_.Monitored();
      size_t n = 0;
      // Moving on by one character after a match is enough to find the next one.
      for (size_t at = 0; (at = m.find(member, at)) != std::string::npos; at++) n++;
      return n;
    };
    // The monitor logs as it receives: wait for what must come, then for stragglers.
    auto settle = [&](size_t icons) {
      // Waits up to 3 seconds for the expected number. The pause that follows gives a signal too
      // many the time to be logged, since that is the failure this test looks for.
      for (int i = 0; i < 300 && count("member=NewIcon") < icons; i++) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(300ms);
    };
    Show(SignedIn(true));
    settle(1);
    // Connected is unchanged, so the name is "tray-light" again and the count must stay at 1.
    // settle finds that number at once, and its pause does the real waiting.
    Show(SignedIn(true, "100.64.0.8"));  // same icon, new tool-tip and copy row
    settle(1);
    EXPECT_EQ(count("member=NewIcon"), 1u) << bus_.Monitored();
    // Kept as the baseline for the taskbar change below, which must not raise either number.
    size_t tips = count("member=NewToolTip"), layouts = count("member=LayoutUpdated");
    EXPECT_GE(tips, 1u);
    EXPECT_GE(layouts, 1u);
    // A light-to-dark taskbar change swaps the icon without a new view; the tool-tip and the
    // rows stay as they are and signal nothing.
    SetTaskbarDark(true);
    // The registry value is changed first, because this call makes the UI apply the new look to
    // the tray.
    OnUI([&] { ui_.lookChanged(); });
    ExpectPixmapsOf("tray-dark");
    settle(2);
    // One change came from connecting and one from the taskbar.
    EXPECT_EQ(count("member=NewIcon"), 2u) << bus_.Monitored();
    EXPECT_EQ(count("member=NewToolTip"), tips) << bus_.Monitored();
    EXPECT_EQ(count("member=LayoutUpdated"), layouts) << bus_.Monitored();
  });
}

TEST_F(TrayTest, ClicksDriveTheModelWithTheViewAtTheTimeTheyRun) {
  std::string opener = bus_.dir() + "/open.sh";
  // The script takes the browser's place and writes down the address it is given. It appends, so a
  // second opening would show as a second line.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << bus_.dir() << "/opened\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  setenv("LK_WINAPI_OPENER", opener.c_str(), 1);
  // Keeps the replaced opener out of the tests that follow in this process.
  base::Defer restore([] { unsetenv("LK_WINAPI_OPENER"); });
  core::View connecting = SignedIn(false);
  connecting.Connecting = true;
  core::View incoming = SignedIn(true);
  incoming.AllowIncoming = true;
  core::View signedOut;
  signedOut.Phase = core::Phase::SignedOut;
  core::View fileConsole = SignedIn(true);
  // A signed-in view whose console isn't an http or https URL. The row is enabled all the same,
  // and openWebURL drops the address on the click.
  fileConsole.Console = "file:///usr/bin/xterm";
  struct Case {
    const char* name;
    core::View view;
    int row;
    const char* call;  // nullptr: no model call
  } cases[] = {
      {"connect", SignedIn(false), 3, "connected true"},
      {"connecting counts as on", connecting, 3, "connected false"},
      {"disconnect", SignedIn(true), 3, "connected false"},
      {"allow incoming", SignedIn(true), 5, "incoming true"},
      {"refuse incoming", incoming, 5, "incoming false"},
      {"sign out", SignedIn(true), 7, "sign-out"},
      {"sign in", signedOut, 7, "begin-sign-in"},
      {"open console", SignedIn(true), 1, nullptr},
      {"console not a web address", fileConsole, 1, nullptr},
  };
  std::thread::id uiThread = std::this_thread::get_id();
  RunWith([&] {
    size_t want = 0;
    for (const auto& c : cases) {
      Show(c.view);
      Click(c.row);
      // Opening the console calls no recorded operation. Its effect is checked in the file after
      // the loop.
      if (!c.call) continue;
      // Calls pile up over the cases, so the number to wait for grows by one with each case that
      // makes a call.
      auto calls = WaitCalls(++want);
      ASSERT_EQ(calls.size(), want) << c.name;
      EXPECT_EQ(calls.back(), c.call) << c.name;
    }
    std::string opened;
    for (int i = 0; i < 300 && opened.empty(); i++) {
      std::ifstream f(bus_.dir() + "/opened");
      opened.assign(std::istreambuf_iterator<char>(f), {});
      std::this_thread::sleep_for(10ms);
    }
    // Give a wrongly opened file address time to show up.
    std::this_thread::sleep_for(200ms);
    std::ifstream f(bus_.dir() + "/opened");
    opened.assign(std::istreambuf_iterator<char>(f), {});
    // Exactly one line: the web address was opened once and the file address was not.
    EXPECT_EQ(opened, "https://panel.example/admin\n");
    std::lock_guard l(mu_);
    for (auto id : threads_) EXPECT_EQ(id, uiThread);
  });
}

TEST_F(TrayTest, RowsBoundToTheModelEditTheDaemonsPrefs) {
  auto daemon = std::make_shared<core::testutil::FakeDaemon>();
  core::App app;
  app.Daemon = daemon;
  // Replaces the recording callbacks of SetUp with the App's own operations, so the clicks below
  // reach the fake daemon.
  tray_.BindApp(app);
  RunWith([&] {
    core::View v = app.Refresh(base::Background());
    ASSERT_EQ(v.Phase, core::Phase::SignedIn);
    ASSERT_TRUE(v.Connected);
    Show(v);
    Click(3);  // Connected: stop running
    Click(5);  // Allow incoming: shields down
    // Clicks are handled later on the UI thread, so this polls for up to 5 seconds. The lock is
    // let go between looks so that the daemon can add its edits.
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard l(daemon->mu);
        if (daemon->edits.size() >= 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard l(daemon->mu);
    ASSERT_EQ(daemon->edits.size(), 2u);
    // The "Set" flags mark which preferences an edit touches. Without them, a false value would
    // look the same as one left alone.
    EXPECT_TRUE(daemon->edits[0].WantRunningSet);
    EXPECT_FALSE(daemon->edits[0].WantRunning);
    EXPECT_TRUE(daemon->edits[1].ShieldsUpSet);
    // Two inversions cancel out: the click asks for the opposite of AllowIncoming, and ShieldsUp
    // is the opposite of what is allowed. If incoming was refused (false), the click allows it and
    // ShieldsUp becomes false.
    EXPECT_EQ(daemon->edits[1].ShieldsUp, v.AllowIncoming);
  });
}

TEST_F(TrayTest, CopyRowPutsTheShownAddressOnTheClipboard) {
  if (std::system("command -v xsel >/dev/null") != 0) GTEST_SKIP() << "xsel is not installed";
  RunWith([&] {
    Show(SignedIn(true, "100.64.0.9"));
    Click(4);
    std::string got;
    // The copy happens on the UI thread after the click, so the clipboard is read again for up to
    // 3 seconds until it holds the address.
    for (int i = 0; i < 300 && got != "100.64.0.9"; i++) {
      got = testing::XDisplay::Output("xsel --clipboard --output");
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(got, "100.64.0.9");
  });
}

TEST_F(TrayTest, CheckForUpdatesShowsWithAnUpdater) {
  update::Updater updater;
  // Set before the loop starts, because the tray looks for an updater once, when it has built the
  // menu, and hides the row if there is none.
  ui_.Updater = &updater;
  RunWith([&] {
    auto rows = Layout();
    ASSERT_EQ(rows.size(), 10u);
    // Index 8 holds id 9, as ids start at 1.
    EXPECT_EQ(rows[8], Row(9, "Check for updates…", true));
  });
}

// Doesn't use RunWith, which would queue a quit of its own and hide a row that does nothing.
TEST_F(TrayTest, QuitRowEndsTheLoopAndRemovesTheIcon) {
  std::atomic<bool> ended{false};
  std::thread t([&] {
    for (int i = 0; i < 500 && Layout().size() < 10; i++) std::this_thread::sleep_for(10ms);
    Click(10);
    // Gives the click up to 5 seconds to end the loop. If it doesn't, the failure is recorded and
    // the loop is ended from here, so that Run returns and the test can finish.
    for (int i = 0; i < 500 && !ended; i++) std::this_thread::sleep_for(10ms);
    if (!ended) {
      ADD_FAILURE() << "Quit Ostrel did not end the loop";
      ui_.Do([&] { ui_.Quit(); });
    }
  });
  ui_.Run(false);
  ended = true;
  t.join();
  // Asks the bus itself whether the icon's name still has an owner. gdbus prints the answer as a
  // tuple with one element.
  auto [rc, out] = testing::TrayBus::Shell(base::Sprintf(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.NameHasOwner %s",
      tray_.icon().BusName()));
  EXPECT_EQ(out, "(false,)\n");
}

}  // namespace
}  // namespace windows::internal::tray
