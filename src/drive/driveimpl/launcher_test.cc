// The file server launcher over a stand-in program: it runs while shares exist, hands on the
// line it prints, starts afresh on share changes and with back-off when the child ends or
// prints nothing, and drops to the sharing user's identity before it runs.
#include "drive/driveimpl/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "testing/testusers.h"

namespace drive::driveimpl {
namespace {

namespace fs = std::filesystem;

// Prints an address line (unless told to be silent), notes who it runs as and with which
// arguments, then serves (sleeps) or ends as its mode file says.
constexpr char kScript[] = R"(#!/bin/sh
d=$(dirname "$0")
mode=$(cat "$d/mode")
echo "$(id -u) $(id -g) $(id -G) $*" >> "$d/out/runs"
[ "$mode" = silent ] && exec sleep 60
printf '%064d|127.0.0.1:4242\n' 0
[ "$mode" = exit ] && exit 0
exec sleep 60
)";

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("lk-launcher-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "out");
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_ / "out", fs::perms::all);
    std::ofstream(dir_ / "fake") << kScript;
    fs::permissions(dir_ / "fake", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    Mode("serve");
  }
  void TearDown() override {
    launcher_.reset();
    fs::remove_all(dir_);
  }
  void Mode(const std::string& m) { std::ofstream(dir_ / "mode") << m; }
  void Start(std::function<base::Result<Credentials>(const std::string&)> resolve = {}) {
    FileServerLauncher::Options o;
    o.Exe = (dir_ / "fake").string();
    o.Logf = types::logger::Discard;
    o.Resolve = resolve ? std::move(resolve) : [](const std::string&) {
      return base::Result<Credentials>(Credentials{getuid(), getgid(), {}});
    };
    o.SetAddr = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    };
    o.LineTimeout = base::Second;
    o.MinBackoff = 100 * base::Millisecond;
    o.MaxBackoff = 400 * base::Millisecond;
    launcher_ = std::make_unique<FileServerLauncher>(std::move(o));
  }
  // Waits up to 10 s for cond.
  bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      ::usleep(50 * 1000);
    }
    return cond();
  }
  std::vector<std::string> Runs() {
    std::ifstream f(dir_ / "out" / "runs");
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  size_t Lines() {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  static std::vector<Share> Shares(std::vector<std::pair<std::string, std::string>> v) {
    std::vector<Share> out;
    for (auto& [n, p] : v) {
      Share s;
      s.Name = n, s.Path = p;
      out.push_back(s);
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<FileServerLauncher> launcher_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LauncherTest, RunsWhileSharesExistAndStartsAfreshOnChanges) {
  Start();
  ::usleep(200 * 1000);
  EXPECT_EQ(launcher_->Pid(), 0);  // no shares, no child
  launcher_->SetShares(Shares({{"docs", "/srv/docs"}}));
  ASSERT_TRUE(Eventually([&] { return Lines() == 1; }));
  EXPECT_EQ(lines_[0], std::string(64, '0') + "|127.0.0.1:4242");
  const pid_t first = launcher_->Pid();
  EXPECT_GT(first, 0);
  launcher_->SetShares(Shares({{"pics", "/srv/pics"}, {"docs", "/srv/docs"}}));
  ASSERT_TRUE(Eventually([&] { return Lines() == 2; }));
  EXPECT_NE(launcher_->Pid(), first);
  EXPECT_NE(::kill(first, 0), 0);  // the old child was stopped and reaped
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].ends_with(" serve-zurovuvaz docs /srv/docs")) << runs[0];
  EXPECT_TRUE(runs[1].ends_with(" serve-zurovuvaz docs /srv/docs pics /srv/pics")) << runs[1];
  const pid_t second = launcher_->Pid();
  launcher_->SetShares({});
  ASSERT_TRUE(Eventually([&] { return launcher_->Pid() == 0; }));
  EXPECT_NE(::kill(second, 0), 0);
  EXPECT_EQ(launcher_->Starts(), 2);
}

TEST_F(LauncherTest, AChildThatEndsOrStaysSilentIsStartedAgainWithBackOff) {
  Mode("exit");
  Start();
  launcher_->SetShares(Shares({{"docs", "/srv/docs"}}));
  ASSERT_TRUE(Eventually([&] { return launcher_->Starts() >= 4; }));
  // 100, 200, 400, 400 ms between tries: a few in a second, not hundreds.
  ::usleep(1000 * 1000);
  const int tries = launcher_->Starts();
  EXPECT_LE(tries, 12);
  EXPECT_GE(Lines(), 4u);

  Mode("silent");
  launcher_->SetShares(Shares({{"docs", "/srv/docs"}, {"more", "/srv/more"}}));
  const size_t lines = Lines();
  // Each silent child is stopped after the line timeout (1 s) and another one is tried.
  ASSERT_TRUE(Eventually([&] { return launcher_->Starts() >= tries + 3; }));
  EXPECT_EQ(Lines(), lines);
  Mode("serve");
  ASSERT_TRUE(Eventually([&] { return Lines() > lines; }));
}

TEST_F(LauncherTest, SharesAreServedAsTheUserWhoSetThem) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: dropping to another user needs root";
  ::testing::SweepTestUsers("lkdl");
  const std::string user = "lkdl" + std::to_string(getpid());
  ASSERT_EQ(std::system(("useradd -M -N -g nogroup -G users " + user + " >/dev/null 2>&1").c_str()),
            0);
  // The children run as the user: they end before the account goes.
  struct userdel {
    std::string u;
    std::unique_ptr<FileServerLauncher>& l;
    ~userdel() {
      l.reset();
      (void)std::system(("userdel " + u + " >/dev/null 2>&1").c_str());
    }
  } cleanup{user, launcher_};
  passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const gid_t users = 100;
  Start([&](const std::string& as) -> base::Result<Credentials> {
    if (as == "alice") return Credentials{uid, gid, {gid, users}};
    return base::Unexpected(base::NewError("unknown"));
  });
  auto shares = Shares({{"docs", "/srv/docs"}, {"pics", "/srv/pics"}});
  shares[0].As = "alice";
  shares[1].As = "bob";  // another user's share is not served with alice's rights
  launcher_->SetShares(shares);
  ASSERT_TRUE(Eventually([&] { return Lines() == 1; }));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], std::to_string(uid) + " " + std::to_string(gid) + " " + std::to_string(gid) +
                         " " + std::to_string(users) + " serve-zurovuvaz docs /srv/docs");
}

}  // namespace
}  // namespace drive::driveimpl
