/*
 * Drives the pipe listener and the dialers against each other inside one process, with the
 * accepting or the dialing side on a helper thread so that neither blocks the test. The retry
 * tests pass testing::SetClockForTest a fake clock and a chosen start time, which together fix how
 * old the process appears. That state is shared beyond a single test, so TearDown resets it. The
 * last two tests look at the decision to go on retrying, first as a function of age and probe,
 * then with a real child process.
 */
#include "safesocket/safesocket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/http/server.h"
#include "base/io/io.h"
#include "winapi/errors.h"
#include "winapi/pipe.h"
#include "winapi/testutil_test.h"

// POSIX has programs declare environ themselves; posix_spawn below passes it on to the child.
extern char** environ;

namespace safesocket {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using winapi::testutil::Shell;

class SafeSocketTest : public ::testing::Test {
 protected:
  // The fake clocks are locals of the test bodies, so their address must not stay installed for
  // the next test.
  void TearDown() override {
    testing::SetClockForTest(nullptr, base::Now().Add(-time_since_start_));
  }
  std::string Path(std::string name) { return "\\\\.\\pipe\\" + name; }

  // gtest builds a new fixture for each test, so this is not shared between them.
  winapi::testutil::ScopedRoot root_;
  // Beyond the 5 s up to which a process may count as starting, so a failed connect in a later
  // test is not retried unless that test sets its own age.
  base::Duration time_since_start_ = 10 * base::Second;
};

TEST_F(SafeSocketTest, CurlTalksHTTPThroughThePipe) {
  if (Shell("command -v curl").first != 0) GTEST_SKIP() << "curl is not installed";
  std::string path = Path("safesocket-http");
  auto l = Listen(path);
  ASSERT_TRUE(l) << l.error().String();
  base::http::Server srv;
  srv.Handler = [](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = base::io::ReadAll(*r.Body);
    // A body that cannot be read counts as 0 bytes, which shows up as a mismatch in the reply curl
    // prints.
    w.WriteString("got " + std::to_string(body ? body->size() : 0) + " bytes via " + r.Method);
  };
  std::thread serve([&] { srv.Serve(**l); });
  // curl's --unix-socket takes a filesystem path, not a pipe name.
  auto sock = winapi::PipeSocketPath(path);
  ASSERT_TRUE(sock);
  auto [rc, out] = Shell("curl -sS --max-time 10 --unix-socket '" + *sock +
                         "' --data-binary 'hello pipe' http://local-api/x 2>&1");
  EXPECT_EQ(rc, 0) << out;
  // "hello pipe" is 10 bytes, and --data-binary makes curl send a POST.
  EXPECT_EQ(out, "got 10 bytes via POST");
  // Close has to come before the join, because the thread ends when Serve returns.
  srv.Close();
  serve.join();
}

TEST_F(SafeSocketTest, ClientConnIdentityAndToken) {
  std::string path = Path("safesocket-ident");
  auto l = Listen(path);
  ASSERT_TRUE(l) << l.error().String();
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = ConnectContext(base::Background(), path);
  ASSERT_TRUE(c) << c.error().String();
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().String();
  auto* wc = dynamic_cast<WindowsClientConn*>(s->get());
  ASSERT_NE(wc, nullptr);
  // Both ends of the connection live in this process, so the client's PID is our own.
  EXPECT_EQ(*wc->ClientPID(), getpid());
  ASSERT_EQ(wc->CheckToken(), nullptr);
  auto t1 = wc->Token();
  auto t2 = wc->Token();
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->User(), winapi::Token::Process().User());
  EXPECT_EQ(winapi::Token::Current().User(), winapi::Token::Process().User())
      << "the thread kept impersonating the client";
  ASSERT_EQ(wc->Close(), nullptr);
  // Having handed out tokens earlier makes no difference: once closed, the connection reports the
  // closed error.
  auto after = wc->Token();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), base::net::ErrClosed);

  // A connection closed before its token was ever taken gives the closed error too.
  auto accepted2 = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c2 = ConnectContext(base::Background(), path);
  ASSERT_TRUE(c2);
  auto s2 = accepted2.get();
  ASSERT_TRUE(s2);
  auto* wc2 = dynamic_cast<WindowsClientConn*>(s2->get());
  ASSERT_EQ(wc2->Close(), nullptr);
  EXPECT_EQ(wc2->CheckToken(), base::net::ErrClosed);
}

TEST_F(SafeSocketTest, CurrentUserChecks) {
  // A pipe open to every local user could be served by anyone: refused, and closed.
  std::string open_path = Path("safesocket-open");
  auto open = Listen(open_path);
  ASSERT_TRUE(open);
  auto acc = std::async(std::launch::async, [&] { return (*open)->Accept(); });
  auto refused = connectCurrentUser(base::Background(), open_path);
  ASSERT_FALSE(refused);
  std::string msg = refused.error().String();
  // rfind with position 0 can match at the very start alone, so this is a prefix test. The rest of
  // the SID is left open.
  EXPECT_EQ(msg.rfind(open_path + ": named pipe grants access to S-1-", 0), 0u) << msg;
  EXPECT_NE(msg.find(", not only to the current user " + winapi::Token::Process().User().String() +
                     ", so another user could serve it; refusing to talk to it"),
            std::string::npos)
      << msg;
  // The client closed its end: the server skips it as a client gone before the accept, or,
  // when it was accepted already, reads the end of the stream.
  ASSERT_EQ(
      acc.wait_for(milliseconds(200)) == std::future_status::ready || (*open)->Close() == nullptr,
      true);
  // Accept has either returned within 200 ms or been ended by closing the listener, so get does
  // not hang. An error here means no connection was handed out, and there is nothing more to
  // check.
  if (auto s = acc.get()) {
    uint8_t b;
    EXPECT_EQ((*s)->Read({&b, 1}).err, base::io::ErrEOF) << "the refused connection stayed open";
  }

  // The current user's own pipe passes.
  std::string mine = Path("safesocket-mine");
  auto l = ListenCurrentUser(mine);
  ASSERT_TRUE(l) << l.error().String();
  auto acc2 = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto ok = connectCurrentUser(base::Background(), mine);
  ASSERT_TRUE(ok) << ok.error().String();
  ASSERT_TRUE(acc2.get());
  auto via_slot = ConnectCurrentUserSlot();
  ASSERT_TRUE(via_slot);
}

TEST_F(SafeSocketTest, ConnectRetriesWhileTheDaemonMayBeStarting) {
  base::FakeClock clock;
  std::string path = Path("safesocket-late");
  // Young process: retries every 250 ms until the daemon listens.
  testing::SetClockForTest(&clock, clock.Now());
  std::unique_ptr<base::net::Listener> late;
  auto conn =
      std::async(std::launch::async, [&] { return ConnectContext(base::Background(), path); });
  for (int i = 0; i < 3; i++) {
    // Time may move only after the dialer has armed its timer; advancing earlier would leave the
    // timer waiting for a further step. Three rounds bring the process's age to 750 ms, still
    // under the 2 s below which it always retries.
    ASSERT_TRUE(clock.BlockUntil(1, 5 * base::Second)) << "no retry timer was armed";
    clock.Advance(250 * base::Millisecond);
  }
  auto l = Listen(path);
  ASSERT_TRUE(l);
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  // The next attempt, or the one already under way, finds the daemon.
  for (int i = 0; i < 50 && conn.wait_for(milliseconds(0)) != std::future_status::ready; i++) {
    // Running into the 100 ms limit is no failure here: the dial may have succeeded without arming
    // another timer.
    if (clock.BlockUntil(1, 100 * base::Millisecond)) clock.Advance(250 * base::Millisecond);
  }
  auto c = conn.get();
  EXPECT_TRUE(c) << c.error().String();
  EXPECT_TRUE(acc.get());

  // Old process: the dialer's error at once.
  testing::SetClockForTest(&clock, clock.Now().Add(-6 * base::Second));
  // Measured in real time, since the fake clock stands still. The age is now 6 s, past the 5 s
  // limit; a dialer that retried anyway would wait for a step that nobody makes.
  auto start = std::chrono::steady_clock::now();
  auto none = ConnectContext(base::Background(), Path("safesocket-nobody"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), winapi::ErrFileNotFound)) << none.error().String();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));

  // Young, but the caller gives up: the context's error, not the dialer's.
  testing::SetClockForTest(&clock, clock.Now());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto gave_up = std::async(std::launch::async,
                            [&] { return ConnectContext(ctx, Path("safesocket-nobody")); });
  // Waiting for the timer places the cancel between two attempts. The clock is not advanced again,
  // so the cancel is what ends the wait.
  ASSERT_TRUE(clock.BlockUntil(1, 5 * base::Second));
  cancel();
  auto r = gave_up.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::Canceled) << r.error().String();
}

// Retrying is decided by the process's age alone outside 2 s to 5 s, where the daemon-process
// probe is not even asked; inside, by the probe.
TEST_F(SafeSocketTest, StillStartingByAgeAndProbe) {
  struct Case {
    base::Duration age;
    std::optional<bool> probe;  // its answer; none: no probe set
    bool want, asked;
  };
  const base::Duration s = base::Second, ms = base::Millisecond;
  // The rows straddle both bounds. At 1999 ms the answer is yes although the probe would say no;
  // at exactly 2 s and 5 s the probe decides; at 5001 ms the answer is no although it would say
  // yes.
  for (const Case& c : std::vector<Case>{
           {0 * s, true, true, false},
           {1999 * ms, false, true, false},
           {2 * s, true, true, true},
           {2 * s, false, false, true},
           {3 * s, true, true, true},
           {5 * s, true, true, true},
           {5 * s, false, false, true},
           {3 * s, std::nullopt, false, false},
           {5001 * ms, true, false, false},
           {60 * s, true, false, false},
       }) {
    SCOPED_TRACE(c.age.String());
    int asked = 0;
    std::optional<std::function<bool()>> probe;
    if (c.probe)
      probe = [&] {
        asked++;
        return *c.probe;
      };
    EXPECT_EQ(stillStartingAtAge(c.age, probe), c.want);
    // An exact count, so asking the probe twice fails as well.
    EXPECT_EQ(asked, c.asked ? 1 : 0);
  }
}

TEST_F(SafeSocketTest, ProbeMatchesTheDaemonsExecutableName) {
  std::string exe = root_.path() + "/OstreLD-under-test";
  fs::copy_file("/bin/sleep", exe);
  chmod(exe.c_str(), 0755);
  // Sleeping 30 s outlasts the polling below, whose pauses add up to at most 100 × 20 ms = 2 s.
  const char* argv[] = {exe.c_str(), "30", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; i++) {
    seen = DaemonProcessRunning();
    if (!seen) std::this_thread::sleep_for(milliseconds(20));
  }
  // While it runs, a process in its middle age keeps retrying through the installed probe.
  base::FakeClock clock;
  // An age of 3 s lies in the range where the probe decides, so a yes has to come from it.
  testing::SetClockForTest(&clock, clock.Now().Add(-3 * base::Second));
  const bool starting = larkspiredStillStarting();
  // The child must live until larkspiredStillStarting has returned. It is killed and reaped before
  // the results are checked, so a failed check leaves no process behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(seen) << "a process named like the daemon was not seen";
  EXPECT_TRUE(HookDaemonProcessRunning.GetOk()) << "the probe is not installed at program start";
  EXPECT_TRUE(starting) << "the probe's answer was not asked for";
}

}  // namespace
}  // namespace safesocket
