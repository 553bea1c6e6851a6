// The per-user pipe: with the daemon's pipe missing, a user's client talks to
// \\.\pipe\brackwood-<its SID> only when that user serves it alone. Servers and clients run as
// users made for the test (this binary again, under setpriv).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/http/server.h"
#include "client/local/local.h"
#include "safesocket/safesocket.h"
#include "testing/testusers.h"
#include "winapi/errors.h"
#include "winapi/pipe.h"
#include "winapi/sid.h"
#include "winapi/testutil_test.h"

namespace client::local {
namespace {

using ::testing::HasSubstr;

// Helper: serves a status answer on $LK_CLIENT_LOCAL_PIPE for 30 s, for the current user only
// or for everyone ($LK_CLIENT_LOCAL_MODE).
TEST(PerUserPipe, HelperServe) {
  const char* pipe = std::getenv("LK_CLIENT_LOCAL_PIPE");
  if (pipe == nullptr) GTEST_SKIP() << "skipped: a helper of PerUserPipe.UsedOnlyWhenExclusive";
  const bool everyone = std::string(std::getenv("LK_CLIENT_LOCAL_MODE")) == "all";
  auto l = everyone ? safesocket::Listen(pipe) : safesocket::ListenCurrentUser(pipe);
  ASSERT_TRUE(l) << l.error().String();
  base::http::Server srv;
  srv.Handler = [](base::http::ResponseWriter& w, base::http::Request&) {
    (void)w.WriteString(R"({"BackendState":"Running"})");
  };
  std::thread t([&] { (void)srv.Serve(**l); });
  std::this_thread::sleep_for(std::chrono::seconds(30));
  (void)srv.Close();
  t.join();
}

// Helper: a status call with the default pipe settings; prints the outcome.
TEST(PerUserPipe, HelperClient) {
  if (std::getenv("LK_CLIENT_LOCAL_CLIENT") == nullptr) {
    GTEST_SKIP() << "skipped: a helper of PerUserPipe.UsedOnlyWhenExclusive";
  }
  safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
  Client lc;
  auto st = lc.StatusWithoutPeers(base::Background());
  std::printf("OUTCOME<%s>\n", st ? st->BackendState.c_str() : st.error().String().c_str());
}

// What the client helper printed.
std::string Outcome(const std::string& out) {
  size_t b = out.find("OUTCOME<"), e = out.rfind(">\n");
  if (b == std::string::npos || e == std::string::npos || e < b) return "no outcome: " + out;
  return out.substr(b + 8, e - b - 8);
}

TEST(PerUserPipe, UsedOnlyWhenExclusive) {
  if (geteuid() != 0 || winapi::testutil::Shell("command -v setpriv useradd").first != 0) {
    GTEST_SKIP() << "skipped: needs root with setpriv and useradd for two users";
  }
  ::testing::SweepTestUsers("lcpb");
  ::testing::SweepTestUsers("lcpc");
  const std::string b = base::Sprintf("lcpb%d", getpid()), c = base::Sprintf("lcpc%d", getpid());
  auto uidB = winapi::testutil::EnsureUser(b);
  auto uidC = winapi::testutil::EnsureUser(c);
  struct Cleanup {
    std::string b, c;
    ~Cleanup() {
      winapi::testutil::Shell("userdel " + b + " 2>/dev/null; userdel " + c + " 2>/dev/null");
    }
  } cleanup{b, c};
  ASSERT_TRUE(uidB && uidC);
  winapi::testutil::ScopedRoot root;
  ASSERT_FALSE(root.path().empty());
  // The shared pipe directory is the machine's (root's), as on a real system.
  ASSERT_TRUE(safesocket::Listen("\\\\.\\pipe\\lclient-first"));

  const std::string pipeB = std::string(kPerUserPipePrefix) + winapi::UserSID(*uidB).String();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  struct Case {
    const char* name;
    std::string server, mode;
    // B's outcome, or what the refusal says after "connecting to <pipe>: dial pipe <file>: "
    std::string want;
  };
  const std::string refused =
      "connecting to " + pipeB + ": dial pipe " + *winapi::PipeSocketPath(pipeB) + ": ";
  const Case cases[] = {
      {"B serves its own pipe", b, "user", "Running"},
      // The socket file's mode keeps B out.
      {"C serves B's pipe for itself", c, "user",
       refused + "open " + pipeB + ": " + winapi::ErrAccessDenied.String()},
      // B gets in, and refuses the server.
      {"C serves B's pipe for everyone", c, "all", refused + pipeB + ": named pipe is owned by"},
      {"B's pipe admits everyone", b, "all", refused + pipeB + ": named pipe grants access to"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string sock = *winapi::PipeSocketPath(pipeB);
    auto [rc, pidText] = winapi::testutil::Shell(base::Sprintf(
        "LK_CLIENT_LOCAL_PIPE='%s' LK_CLIENT_LOCAL_MODE=%s setpriv --reuid=%s --regid=%s "
        "--clear-groups %s --gtest_filter=PerUserPipe.HelperServe >/dev/null 2>&1 & echo $!",
        pipeB, tc.mode, tc.server, tc.server, self));
    ASSERT_EQ(rc, 0);
    const pid_t server = std::atoi(pidText.c_str());
    for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++) usleep(10'000);
    ASSERT_TRUE(std::filesystem::exists(sock));
    auto [crc, out] =
        winapi::testutil::RunSelfAs(b, "LK_CLIENT_LOCAL_CLIENT=1", "PerUserPipe.HelperClient");
    kill(server, SIGKILL);
    for (int i = 0; i < 500 && kill(server, 0) == 0; i++) usleep(10'000);
    std::filesystem::remove(sock);
    EXPECT_EQ(crc, 0) << out;
    if (tc.want == "Running") {
      EXPECT_EQ(Outcome(out), tc.want);
    } else {
      EXPECT_THAT(Outcome(out), HasSubstr(tc.want));
    }
  }
}

}  // namespace
}  // namespace client::local
