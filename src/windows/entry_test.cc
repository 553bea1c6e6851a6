// The tray program's entry in process: its flags, the log file, the hand-over of a second start to
// a running instance's panel window (here a published stand-in that records what arrives), and
// the missing web-control runtime.
#include "windows/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "testing/savedenv.h"
#include "testing/tmpdir.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/winmsg/winmsg.h"
#include "windows/internal/winui/ui.h"

namespace windows {
namespace {

namespace wm = winapi::winmsg;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing log fails the content check
// that follows instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each row gives the arguments, the exit status (nullopt when the program goes on), the flags
// wanted then, and how the error text begins.
TEST(Flags, ParseAsTheFlagSyntaxHasThem) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    Flags want;
    std::string errStart;  // the start of the standard-error text
  } cases[] = {
      {{}, std::nullopt, {}, ""},
      {{"--show"}, std::nullopt, {.show = true}, ""},
      {{"-show=false", "-quit"}, std::nullopt, {.quit = true}, ""},
      {{"--show=T", "--quit=0"}, std::nullopt, {.show = true}, ""},
      {{"--url", "ostrel://sign-in"}, std::nullopt, {.url = "ostrel://sign-in"}, ""},
      {{"-url=a=b"}, std::nullopt, {.url = "a=b"}, ""},
      {{"--url", "-show"}, std::nullopt, {.url = "-show"}, ""},
      // Flags end at the first other argument and after "--".
      {{"extra", "--show"}, std::nullopt, {}, ""},
      {{"--", "--show"}, std::nullopt, {}, ""},
      {{"-h"}, 0, {}, "Usage of Brackwood:\n"},
      {{"--help"}, 0, {}, "Usage of Brackwood:\n"},
      {{"--bogus"}, 2, {}, "flag provided but not defined: -bogus\nUsage of Brackwood:\n"},
      {{"--show=maybe"}, 2, {}, "invalid boolean value \"maybe\" for -show: parse error\n"},
      {{"--url"}, 2, {}, "flag needs an argument: -url\n"},
      {{"---x"}, 2, {}, "bad flag syntax: ---x\n"},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string err;
    auto exit = ParseFlags(c.args, &f, &err);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(exit, c.exit) << name;
    // Just the start is compared, because the full usage text can follow the message, as in the
    // row for the unknown flag.
    EXPECT_TRUE(err.starts_with(c.errStart)) << name << ": " << err;
    // With an exit status the program ends, so what was parsed into f up to then no longer matters
    // and is not checked.
    if (c.exit) continue;
    EXPECT_EQ(f.show, c.want.show) << name;
    EXPECT_EQ(f.quit, c.want.quit) << name;
    EXPECT_EQ(f.url, c.want.url) << name;
  }
  EXPECT_EQ(Usage(),
            "Usage of Brackwood:\n"
            "  -quit\n"
            "    \task a running Ostrel to exit (the installer, before replacing files)\n"
            "  -show\n"
            "    \topen the panel (the Start menu shortcut and the installer pass it)\n"
            "  -url string\n"
            "    \ta ostrel:// link (the URL protocol passes it): open the panel with what it asks "
            "for\n");
}

// A private logon directory and machine root for each test.
class EntryTest : public ::testing::Test {
 protected:
  // The modes are set by chmod because directories made by create_directories depend on the umask.
  // Both variables must be set before a test touches a mutex, a window or a known folder, or it
  // would meet the state of the real logon.
  void SetUp() override {
    ::testing::TmpName t("entry-XXXXXX");
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t.str();
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    std::filesystem::create_directories(dir_ + "/xdg");
    ASSERT_EQ(chmod((dir_ + "/xdg").c_str(), 0700), 0);
    env_.Set("XDG_RUNTIME_DIR", dir_ + "/xdg");
    env_.Set("LK_WINAPI_ROOT", dir_ + "/root");
  }
  // The directory "gone" is never made, so opening the log there fails and the process log turns
  // to discarding. That comes before remove_all, so no log stays open on a file in the deleted
  // tree.
  void TearDown() override {
    env_.Restore();
    logTo(dir_ + "/gone/log");  // lets go of the test's log file
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  ::testing::SavedEnv env_;
};

// Checks both sides of the limit: a file of 1048576 bytes is appended to, one of 1048577 bytes is
// deleted and begun anew.
TEST_F(EntryTest, LogKeepsOneMebibyteAndDeletesMore) {
  struct Case {
    int64_t size;
    bool kept;
  } cases[] = {{kMaxLogSize, true}, {kMaxLogSize + 1, false}};
  for (const auto& c : cases) {
    std::string path = dir_ + "/tray.log";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << std::string(size_t(c.size), 'x');
    }
    logTo(path);
    ProcessLog()("Ostrel %s (%s) starting", "1.1.0", "3");
    std::string got = readFile(path);
    // In a kept file the new line starts after the c.size filler bytes; in a new file it starts at
    // 0. The line is 46 bytes long (20 of date and time, 26 of text), so a file begun anew stays
    // far below c.size.
    std::string tail = got.substr(c.kept ? size_t(c.size) : 0);
    EXPECT_EQ(got.size() > size_t(c.size), c.kept) << c.size;
    EXPECT_TRUE(std::regex_match(
        tail, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Ostrel 1\.1\.0 \(3\) starting\n)")))
        << tail;
    unlink(path.c_str());
  }
  // A new log is the owner's alone; one that cannot be opened discards.
  logTo(dir_ + "/new.log");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/new.log").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  logTo(dir_ + "/missing/dir/tray.log");
  // Nothing is compared here: the test passes when logging without a file simply returns.
  ProcessLog()("into nothing");
}

// A published panel window that records what reaches it; "quit" takes it away shortly after.
struct FakePanel {
  // Guards got, and the reset of pub on the closer thread. Members are destroyed in reverse order,
  // so pub goes before the got and mu that its handler uses.
  std::mutex mu;
  std::vector<wm::Record> got;
  std::unique_ptr<wm::Publication> pub;
  // Runs the delayed removal. One panel can take a single "quit": assigning to a thread that is
  // still joinable calls std::terminate.
  std::thread closer;

  // The handler keeps a pointer to this object, so a published panel must stay where it is.
  void Publish() {
    auto p = wm::Publication::PublishHandler(internal::winui::kPanelClass,
                                             [this](const wm::Record& r) -> int64_t {
                                               std::lock_guard l(mu);
                                               got.push_back(r);
                                               if (r.msg == internal::winui::kMsgQuit) {
                                                 closer = std::thread([this] {
                                                   // The delay lets the handler return its answer first
                                                   // and leaves the window in place for a while, so
                                                   // that the sender really has to wait for it to go.
                                                   std::this_thread::sleep_for(200ms);
                                                   std::lock_guard l(mu);
                                                   pub.reset();
                                                 });
                                               }
                                               return 1;
                                             });
    // A failed ASSERT returns from Publish alone; the calling test goes on with pub still null.
    ASSERT_TRUE(p) << p.error().String();
    pub = std::move(*p);
  }
  // Destroying a joinable thread would end the process, so the removal is waited for.
  ~FakePanel() {
    if (closer.joinable()) closer.join();
  }
  // Hands over the records and leaves got empty, so each round of a table sees just its own
  // messages.
  std::vector<wm::Record> Take() {
    std::lock_guard l(mu);
    return std::exchange(got, {});
  }
};

TEST_F(EntryTest, SecondStartHandsItsRequestToTheRunningInstance) {
  // The test holds the program's mutex itself, which makes every Main call below a second start.
  auto [first, err] = wm::CreateMutex(kMutexName);
  ASSERT_FALSE(err) << err.String();
  Hooks none;

  // The mutex is held but no panel window exists yet: nothing is sent, and the start ends.
  EXPECT_EQ(Main({"--url", "ostrel://sign-in"}, none), 0);

  FakePanel panel;
  panel.Publish();
  // The fixed part is 19 bytes long, so 1005 letters bring the link to exactly 1024 bytes, the
  // longest that is sent.
  const std::string link1024 = "ostrel://sign-in?x=" + std::string(1024 - 19, 'a');
  ASSERT_EQ(link1024.size(), 1024u);
  struct Case {
    std::vector<std::string> args;
    uint32_t msg;     // 0: nothing arrives
    size_t dataSize;  // of a link
  } cases[] = {
      {{"--url", link1024}, 0x004A, 1024},
      {{"--url", link1024 + "a"}, 0, 0},  // too long: not sent, and no show either
      {{"--show"}, 0x8002, 0},
      {{}, 0x8002, 0},  // a second start without a link always shows
      {{"--url="}, 0x8002, 0},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters so that a failure does not print a link of a kilobyte.
    std::string name = c.args.empty() ? "(none)" : c.args.back().substr(0, 20);
    EXPECT_EQ(Main(c.args, none), 0) << name;
    auto got = panel.Take();
    // A link that is too long still ends the start with 0, and the panel hears nothing of it.
    if (c.msg == 0) {
      EXPECT_TRUE(got.empty()) << name;
      continue;
    }
    // Exactly one message per start: a link is not followed by a separate "show".
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(got[0].msg, c.msg) << name;
    EXPECT_EQ(got[0].Data.size(), c.dataSize) << name;
    if (c.msg == 0x004A) {
      EXPECT_EQ(got[0].kind, wm::Kind::kSend);
      EXPECT_EQ(got[0].Param, 0x6F737472u);
      EXPECT_EQ(std::string(got[0].Data.begin(), got[0].Data.end()), link1024);
    }
  }

  // --quit wins over the other flags and returns once the window is gone.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Main({"--show", "--quit", "--url", "ostrel://sign-in"}, none), 0);
  // The panel goes after about 200 ms, while the wait for it may last 10 s. Staying under 5 s
  // shows that Main returned because the window went, not because the wait ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto got = panel.Take();
  // A single record shows that neither the link nor a "show" went out beside the "quit".
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg, 0x8003u);
  EXPECT_EQ(wm::FindWindow(internal::winui::kPanelClass), 0u);
}

TEST_F(EntryTest, QuitWithoutInstanceEndsAtOnceAndTakesNoMutex) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Main({"--quit"}, Hooks{}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Creating the mutex without an error shows that the name is free, so "--quit" left no instance
  // behind.
  EXPECT_FALSE(wm::CreateMutex(kMutexName).second);
}

// An empty version and an error both count as a missing runtime and must lead to the same two
// calls.
TEST_F(EntryTest, MissingRuntimeShowsTheBoxThenTheDownloadPage) {
  for (bool asError : {false, true}) {
    // Each round is a first instance of its own logon.
    std::string xdg = dir_ + "/xdg" + (asError ? "2" : "1");
    std::filesystem::create_directories(xdg);
    chmod(xdg.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);

    std::vector<std::string> calls;
    Hooks h;
    h.WebView2Version = [asError]() -> base::Result<std::string> {
      if (asError) return std::unexpected(base::NewError("no runtime"));
      return std::string();
    };
    h.MessageBox = [&](std::string_view title, std::string_view text) {
      calls.push_back("box " + std::string(title) + ": " + std::string(text));
    };
    h.OpenURL = [&](std::string_view t) { calls.push_back("open " + std::string(t)); };
    bool wired = false;
    h.Wire = [&](auto&, auto&, auto*) { wired = true; };
    EXPECT_EQ(Main({"--show"}, h), 0);
    // Both hooks append to one list, so this also checks their order: the box first, then the
    // page.
    EXPECT_EQ(calls, (std::vector<std::string>{"box Ostrel: " + std::string(kNeedWebView2Text),
                                               "open " + std::string(kWebView2DownloadURL)}));
    EXPECT_FALSE(wired) << "nothing else starts";
  }
  std::string local = winapi::KnownFolder("LocalAppData");
  ASSERT_FALSE(local.empty());
  // Main ended at the runtime check, so finding the start line proves that the log was opened
  // before that check.
  std::string log = readFile(local + "/Brackwood/tray.log");
  EXPECT_NE(log.find(base::Sprintf("Ostrel %s (%s) starting\n", kVersion, kBuild)),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace windows
