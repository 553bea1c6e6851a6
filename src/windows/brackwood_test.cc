// The real Brackwood on a private X display: later starts with --url (1,024 and 1,025 bytes),
// --show and --quit reach the first instance; another user's start does not; a flood of slow,
// idle and oversized clients on the panel window's socket leaves links served and the program's
// threads bounded.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/defer.h"
#include "base/endian.h"
#include "base/format.h"
#include "testing/heldconns.h"
#include "testing/savedenv.h"
#include "testing/testusers.h"
#include "testing/tmpdir.h"
#include "testing/xdisplay.h"
#include "winapi/winmsg/winmsg.h"
#include "windows/internal/winui/ui.h"

namespace {

namespace wm = winapi::winmsg;
namespace wu = winapi::winuser;
namespace winui = windows::internal::winui;
using namespace std::chrono_literals;

const std::string kProgram = std::string(LK_BINDIR) + "/Brackwood";

int threadsOf(pid_t pid) {
  std::ifstream st(base::Sprintf("/proc/%d/status", int(pid)));
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Runs the program with args (as uid/gid when given); its pid.
pid_t start(const std::vector<std::string>& args, std::optional<std::pair<uid_t, gid_t>> as = {}) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    if (as && (setgroups(0, nullptr) != 0 || setresgid(as->second, as->second, as->second) != 0 ||
               setresuid(as->first, as->first, as->first) != 0)) {
      _exit(125);
    }
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits up to limit for pid; its exit status, or -1 after killing it at the limit.
int wait(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

int run(const std::vector<std::string>& args, std::optional<std::pair<uid_t, gid_t>> as = {}) {
  return wait(start(args, as), 15s);
}

// A first instance with its own machine root and logon, on its own display. Updates go to a
// dead loopback proxy, so nothing leaves the machine.
class Brackwood : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.ok()) GTEST_SKIP() << x_.why();
    ::testing::TmpName t("bw-XXXXXX");
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t.str();
    std::filesystem::create_directories(dir_ + "/xdg");
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir_ + "/xdg").c_str(), 0700), 0);
    for (auto [k, v] : {std::pair<std::string, std::string>{"XDG_RUNTIME_DIR", dir_ + "/xdg"},
                        {"LK_WINAPI_ROOT", dir_ + "/root"},
                        {"HTTPS_PROXY", "http://127.0.0.1:9"},
                        {"https_proxy", "http://127.0.0.1:9"}}) {
      env_.Set(k, v);
    }
    first_ = start({});
    for (int i = 0; i < 500 && !wm::FindWindow(winui::kPanelClass); i++) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(wm::FindWindow(winui::kPanelClass), 0u) << "the first instance has no panel window";
    log_ =
        dir_ + "/root/Users/" + getpwuid(geteuid())->pw_name + "/AppData/Local/Brackwood/tray.log";
  }
  void TearDown() override {
    if (first_ > 0) wait(first_, 0ms);
    env_.Restore();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // How often the first instance's log holds text.
  int logCount(std::string_view text) {
    std::ifstream in(log_);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }
  // Waits up to 5 s for the count of text to reach n.
  bool logReaches(std::string_view text, int n) {
    for (int i = 0; i < 250; i++) {
      if (logCount(text) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static bool panelVisible() {
    return !testing::XDisplay::Output("xdotool search --onlyvisible --name '^Ostrel$' 2>/dev/null")
                .empty();
  }
  static bool panelBecomes(bool visible) {
    for (int i = 0; i < 250; i++) {
      if (panelVisible() == visible) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::XDisplay x_;
  std::string dir_;
  std::string log_;
  pid_t first_ = -1;
  ::testing::SavedEnv env_;
};

constexpr std::string_view kIgnored = "ignored a link that is not ostrel://sign-in";

TEST_F(Brackwood, LaterStartsReachTheFirstInstance) {
  ASSERT_TRUE(logReaches("Ostrel 1.1.0 (3) starting", 1));
  EXPECT_FALSE(panelVisible());

  // A link of 1,024 bytes arrives (and, being no sign-in link, is logged and dropped); one of
  // 1,025 bytes is not sent, and shows nothing.
  std::string link = "ostrel://other?x=" + std::string(1024 - 17, 'a');
  ASSERT_EQ(link.size(), 1024u);
  EXPECT_EQ(run({"--url", link}), 0);
  EXPECT_TRUE(logReaches(kIgnored, 1));
  EXPECT_EQ(run({"--url", link + "a"}), 0);
  // The window itself refuses what a later start would not send: 1,025 bytes, another tag.
  wm::HWND h = wm::FindWindow(winui::kPanelClass);
  std::string longer = link + "a";
  wu::COPYDATASTRUCT tooLong{winui::kCopyDataTag, 1025, longer.data()};
  EXPECT_EQ(wm::SendMessage(h, wu::WM_COPYDATA, 0, reinterpret_cast<wm::LPARAM>(&tooLong)), 0);
  wu::COPYDATASTRUCT otherTag{0x6F737473, 1024, link.data()};
  EXPECT_EQ(wm::SendMessage(h, wu::WM_COPYDATA, 0, reinterpret_cast<wm::LPARAM>(&otherTag)), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(logCount(kIgnored), 1);
  EXPECT_FALSE(panelVisible());

  // A sign-in link shows the panel without --show.
  EXPECT_EQ(run({"--url", "ostrel://sign-in"}), 0);
  EXPECT_TRUE(panelBecomes(true));
  // Closed (it only hides), then --show opens it again.
  ASSERT_FALSE(wm::PostMessage(h, wu::WM_CLOSE, 0, 0));
  EXPECT_TRUE(panelBecomes(false));
  EXPECT_EQ(run({"--show"}), 0);
  EXPECT_TRUE(panelBecomes(true));

  // --quit returns once the first instance's window is gone; the first ends normally.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"--quit"}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(wm::FindWindow(winui::kPanelClass), 0u);
  EXPECT_EQ(wait(first_, 5s), 0);
  first_ = -1;
  EXPECT_EQ(logCount("Ostrel exiting"), 1);

  // A first instance started with a sign-in link handles it once its panel window exists, and
  // shows the panel without --show.
  first_ = start({"--url", "ostrel://sign-in"});
  EXPECT_TRUE(panelBecomes(true));
  EXPECT_EQ(run({"--quit"}), 0);
  EXPECT_EQ(wait(first_, 5s), 0);
  first_ = -1;
}

TEST_F(Brackwood, AnotherUsersStartDoesNotReachIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: starts the program as a second user";
  testing::SweepTestUsers("lkbw");
  std::string user = base::Sprintf("lkbw%d", int(getpid()));
  ASSERT_EQ(std::system(("useradd -r -M -s /usr/sbin/nologin " + user + " 2>&1").c_str()), 0);
  auto drop = base::Defer([&] { (void)!std::system(("userdel " + user + " 2>&1").c_str()); });
  passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  // Pointed at the first instance's logon directory, which is not its own.
  EXPECT_EQ(run({"--quit"}, std::pair{pw->pw_uid, pw->pw_gid}), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waitpid(first_, nullptr, WNOHANG), 0) << "the first instance ended";
  EXPECT_NE(wm::FindWindow(winui::kPanelClass), 0u);
  EXPECT_EQ(logCount("Ostrel exiting"), 0);
}

TEST_F(Brackwood, FloodOfThePanelSocketLeavesLinksServed) {
  ASSERT_TRUE(logReaches("Ostrel 1.1.0 (3) starting", 1));
  auto d = wm::LogonDir();
  ASSERT_TRUE(d);
  std::string path;
  for (auto& e : std::filesystem::directory_iterator(*d)) {
    if (e.path().filename().string().starts_with("wnd.BrackwoodPanel.")) path = e.path();
  }
  ASSERT_FALSE(path.empty());
  wm::HWND h = wm::FindWindow(winui::kPanelClass);
  std::string link = "ostrel://other?x=" + std::string(1024 - 17, 'b');
  wu::COPYDATASTRUCT cd{winui::kCopyDataTag, 1024, link.data()};
  ASSERT_EQ(wm::SendMessage(h, wu::WM_COPYDATA, 0, reinterpret_cast<wm::LPARAM>(&cd)), 1);
  ASSERT_TRUE(logReaches(kIgnored, 1));
  const int threadsBefore = threadsOf(first_);

  testing::HeldConns held(200);  // at most 200 of the flood's ends open at once
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    auto big = wm::EncodeRecord({wm::Kind::kSend, wu::WM_COPYDATA, 0, winui::kCopyDataTag, {'x'}});
    base::PutLe32(&big[28], 1 << 20);  // announces more than a record may hold
    for (int round = 0; round < 300 && !stop; round++) {
      testing::FloodRound(path, held, 8, big);
      std::this_thread::sleep_for(10ms);
    }
  });
  int served = 0;
  int maxThreads = threadsBefore;
  for (int i = 0; i < 30; i++) {
    auto t0 = std::chrono::steady_clock::now();
    if (wm::SendMessage(h, wu::WM_COPYDATA, 0, reinterpret_cast<wm::LPARAM>(&cd)) == 1) served++;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "link " << i;
    maxThreads = std::max(maxThreads, threadsOf(first_));
    std::this_thread::sleep_for(30ms);
  }
  stop = true;
  flood.join();
  EXPECT_EQ(served, 30);
  EXPECT_TRUE(logReaches(kIgnored, 31));
  EXPECT_LE(maxThreads, threadsBefore + 4) << "threads before the flood: " << threadsBefore;
  // Still answering after the flood.
  EXPECT_EQ(run({"--show"}), 0);
  EXPECT_TRUE(panelBecomes(true));
}

}  // namespace
