// The file server launcher over a stand-in program: it runs a child per sharing user while
// shares exist, hands on the line each prints, starts afresh on share changes and with back-off
// when a child ends or prints nothing, and drops to the sharing user's identity before it runs.
#include "drive/driveimpl/launcher.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/format.h"

#include "testing/testusers.h"

namespace drive::driveimpl {
namespace {

namespace fs = std::filesystem;

// Prints an address line (unless told to be silent), notes who it runs as and with which
// arguments, then serves (sleeps) or ends as its mode file says ("mode.<first share>" where
// there is one).
constexpr char kScript[] = R"(#!/bin/sh
d=$(dirname "$0")
mode=$(cat "$d/mode.$2" 2>/dev/null || cat "$d/mode")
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
    std::ofstream(dir_ / "out" / "runs").close();
    fs::permissions(dir_ / "out" / "runs", fs::perms::all);  // written by every test user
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
  void Start(std::function<base::Result<Credentials>(const std::string&)> resolve = {},
             base::Duration lineTimeout = base::Second) {
    FileServerLauncher::Options o;
    o.Exe = (dir_ / "fake").string();
    o.Logf = types::logger::Discard;
    o.Resolve = resolve ? std::move(resolve) : [](const std::string&) {
      return base::Result<Credentials>(Credentials{getuid(), getgid(), {}});
    };
    o.SetAddr = [this](const std::vector<std::string>& shares, const std::string& line) {
      std::lock_guard lk(mu_);
      std::string names;
      for (const auto& s : shares) names += (names.empty() ? "" : ",") + s;
      if (line.empty()) {
        cleared_.push_back(names);
      } else {
        lines_.push_back(line);
        served_.push_back(names);
      }
    };
    o.LineTimeout = lineTimeout;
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
  // Shares set by as.
  static std::vector<Share> Shares(std::vector<std::pair<std::string, std::string>> v,
                                   const std::string& as = "alice") {
    std::vector<Share> out;
    for (auto& [n, p] : v) {
      Share s;
      s.Name = n, s.Path = p, s.As = as;
      out.push_back(s);
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<FileServerLauncher> launcher_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> served_;   // the shares of each line, comma-separated
  std::vector<std::string> cleared_;  // the shares whose address was dropped
};

TEST_F(LauncherTest, RunsWhileSharesExistAndStartsAfreshOnChanges) {
  Start();
  ::usleep(200 * 1000);
  EXPECT_EQ(launcher_->Pid("alice"), 0);  // no shares, no child
  launcher_->SetShares(Shares({{"docs", "/srv/docs"}}));
  ASSERT_TRUE(Eventually([&] { return Lines() == 1; }));
  EXPECT_EQ(lines_[0], std::string(64, '0') + "|127.0.0.1:4242");
  const pid_t first = launcher_->Pid("alice");
  EXPECT_GT(first, 0);
  launcher_->SetShares(Shares({{"pics", "/srv/pics"}, {"docs", "/srv/docs"}}));
  ASSERT_TRUE(Eventually([&] { return Lines() == 2; }));
  EXPECT_NE(launcher_->Pid("alice"), first);
  EXPECT_NE(::kill(first, 0), 0);  // the old child was stopped and reaped
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].ends_with(" serve-zurovuvaz docs /srv/docs")) << runs[0];
  EXPECT_TRUE(runs[1].ends_with(" serve-zurovuvaz docs /srv/docs pics /srv/pics")) << runs[1];
  const pid_t second = launcher_->Pid("alice");
  launcher_->SetShares({});
  ASSERT_TRUE(Eventually([&] { return launcher_->Pid("alice") == 0; }));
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

TEST_F(LauncherTest, OneChildPerUserAndAStalledOneHoldsUpNoOther) {
  std::ofstream(dir_ / "mode.docs") << "silent";
  // The line timeout is far off: the other user's child must not wait for it.
  Start({}, 30 * base::Second);
  auto shares = Shares({{"docs", "/srv/docs"}});
  for (auto& s : Shares({{"pics", "/srv/pics"}}, "bob")) shares.push_back(s);
  for (auto& s : Shares({{"loose", "/srv/loose"}}, "")) shares.push_back(s);
  launcher_->SetShares(shares);
  const base::Time t0 = base::Now();
  ASSERT_TRUE(Eventually([&] { return Lines() == 1; }));
  EXPECT_LT(base::Now().Sub(t0), 5 * base::Second);
  EXPECT_EQ(served_[0], "pics");
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 2; }));
  auto runs = Runs();
  std::sort(runs.begin(), runs.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find("serve-")) < b.substr(b.find("serve-"));
  });
  // A share that names nobody is never served (it would run with the daemon's rights).
  EXPECT_TRUE(runs[0].ends_with(" serve-zurovuvaz docs /srv/docs")) << runs[0];
  EXPECT_TRUE(runs[1].ends_with(" serve-zurovuvaz pics /srv/pics")) << runs[1];

  // The stalled child, ended from outside, is reaped at once, long before its line is due,
  // and started again after its back-off.
  const pid_t stalled = launcher_->Pid("alice"), bob = launcher_->Pid("bob");
  ASSERT_GT(stalled, 0);
  ASSERT_GT(bob, 0);
  ASSERT_EQ(::kill(stalled, SIGKILL), 0);
  const base::Time t1 = base::Now();
  ASSERT_TRUE(Eventually([&] { return ::kill(stalled, 0) != 0; }));
  EXPECT_LT(base::Now().Sub(t1), 2 * base::Second);
  EXPECT_TRUE(Eventually([&] {
    const pid_t p = launcher_->Pid("alice");
    return p != 0 && p != stalled;
  }));

  // Alice's shares go: her child stops, Bob's runs on untouched.
  launcher_->SetShares(Shares({{"pics", "/srv/pics"}}, "bob"));
  EXPECT_TRUE(Eventually([&] { return launcher_->Pid("alice") == 0; }));
  EXPECT_EQ(launcher_->Pid("bob"), bob);
  EXPECT_EQ(Lines(), 1u);
  // Bob's goes: his address is dropped with his child.
  launcher_->SetShares({});
  EXPECT_TRUE(Eventually([&] { return launcher_->Pid("bob") == 0; }));
  std::lock_guard lk(mu_);
  EXPECT_EQ(cleared_, std::vector<std::string>{"pics"});
}

TEST_F(LauncherTest, EachUsersSharesAreServedAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: dropping to another user needs root";
  ::testing::SweepTestUsers("lkdl");
  const std::string alice = "lkdl" + std::to_string(getpid()), bob = alice + "b";
  // The children run as the users: they end before the accounts go.
  struct userdel {
    std::vector<std::string> users;
    std::unique_ptr<FileServerLauncher>& l;
    ~userdel() {
      l.reset();
      for (const auto& u : users) (void)std::system(("userdel " + u + " >/dev/null 2>&1").c_str());
    }
  } cleanup{{alice, bob}, launcher_};
  for (const auto& u : {alice, bob}) {
    ASSERT_EQ(std::system(("useradd -M -N -g nogroup -G users " + u + " >/dev/null 2>&1").c_str()),
              0);
  }
  std::map<std::string, Credentials> ids;
  for (const auto& [as, u] : {std::pair{"alice", alice}, std::pair{"bob", bob}}) {
    passwd* pw = getpwnam(u.c_str());
    ASSERT_NE(pw, nullptr);
    ids[as] = Credentials{pw->pw_uid, pw->pw_gid, {pw->pw_gid, 100}};
  }
  Start([&](const std::string& as) -> base::Result<Credentials> {
    if (auto it = ids.find(as); it != ids.end()) return it->second;
    return base::Unexpected(base::NewError("unknown"));
  });
  auto shares = Shares({{"docs", "/srv/docs"}});
  for (auto& s : Shares({{"pics", "/srv/pics"}}, "bob")) shares.push_back(s);
  // A user without an identity: that share is not served with anyone else's rights.
  for (auto& s : Shares({{"more", "/srv/more"}}, "carol")) shares.push_back(s);
  launcher_->SetShares(shares);
  ASSERT_TRUE(Eventually([&] { return Lines() == 2; }));
  auto runs = Runs();
  std::sort(runs.begin(), runs.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find("serve-")) < b.substr(b.find("serve-"));
  });
  ASSERT_EQ(runs.size(), 2u);
  auto id = [](const Credentials& c) { return base::Sprintf("%d %d %d 100", c.Uid, c.Gid, c.Gid); };
  EXPECT_EQ(runs[0], id(ids["alice"]) + " serve-zurovuvaz docs /srv/docs");
  EXPECT_EQ(runs[1], id(ids["bob"]) + " serve-zurovuvaz pics /srv/pics");
}

}  // namespace
}  // namespace drive::driveimpl
