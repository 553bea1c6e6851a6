// The LocalAPI pipe of a real daemon against hostile local clients: oversized header sections
// are answered and the daemon goes on serving; one user's HTTP/2 streams are bounded like its
// connections; thousands of idle connections hold no threads. Root's requests are answered
// throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/http/h2_streams_testutil.h"
#include "flood_util.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

// curl on n's pipe with a header read from a file in dir; the status.
int CurlWithHeader(const Node& n, const std::string& dir, size_t size, bool oneLine) {
  std::string file = dir + "/hdr";
  std::string gen =
      oneLine ? base::Sprintf("printf 'X-Big: '; head -c %d /dev/zero | tr '\\0' a", size)
              : base::Sprintf("for i in $(seq %d); do printf 'X-L%%d: %%090d\\n' $i 0; done",
                              size / 100);
  Sh("sh -c \"" + gen + "\" > " + file);
  std::string out = Sh(base::Sprintf(
      "curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' -H @%s --unix-socket '%s' "
      "http://larkspire-localapi/localapi/v0/status 2>&1",
      file, n.Pipe()));
  return std::atoi(out.c_str());
}

// Sends request on a new connection to n's pipe (as root) and reads the answer to its end;
// both bounded by 10 s. A server that answers before reading everything makes the send fail,
// and the answer is read after it all the same.
std::string RawPipeExchange(const Node& n, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, n.Pipe().c_str(), sizeof sa.sun_path - 1);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    for (size_t off = 0; off < request.size();) {
      ssize_t k = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (k <= 0) break;
      off += size_t(k);
    }
    char buf[8192];
    for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(k));
  }
  close(fd);
  return got;
}

// One header of about 64 KiB ended the daemon (a field longer than the parser's store); larger
// ones, in one line or many, must be answered too, and the daemon must go on serving.
TEST(PipeFlood, OversizedHeadersAreRefusedAndTheDaemonServesOn) {
  LK_MESH_REQUIRE("curl");
  Mesh m({.Tag = "h4a", .Net = "10.84.1"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNodes(1)[0];
  ASSERT_TRUE(n.Start());
  std::string dir = Sh("mktemp -d -p \"$(dirname '" + n.Root() + "')\"");
  ASSERT_FALSE(dir.empty());
  struct Case {
    size_t size;
    bool oneLine;
    int status;
  };
  // curl sends single header lines of up to about 100 KiB.
  for (Case c :
       {Case{64 << 10, true, 431}, Case{90 << 10, true, 431}, Case{500 << 10, false, 200}}) {
    EXPECT_EQ(CurlWithHeader(n, dir, c.size, c.oneLine), c.status) << c.size << " bytes";
    ASSERT_TRUE(n.Running()) << "the daemon ended on a " << c.size << "-byte header\n" << n.Log();
    EXPECT_GT(TimedPipeGet(n), base::Duration(0)) << "status after a " << c.size << "-byte header";
  }
  for (size_t size : {size_t{1} << 20, size_t{2} << 20}) {
    std::string req = "GET /localapi/v0/status HTTP/1.1\r\nHost: larkspire-localapi\r\nX-Big: " +
                      std::string(size, 'a') + "\r\n\r\n";
    EXPECT_THAT(RawPipeExchange(n, req), testing::StartsWith("HTTP/1.1 431")) << size << " bytes";
    ASSERT_TRUE(n.Running()) << "the daemon ended on a " << size << "-byte header\n" << n.Log();
    EXPECT_GT(TimedPipeGet(n), base::Duration(0)) << "status after a " << size << "-byte header";
  }
  Sh("rm -rf '" + dir + "'");
}

// The counts "key=N" of the stream script's summary line.
int Field(const std::string& line, const std::string& key) {
  size_t p = line.find(key + "=");
  return p == std::string::npos ? 0 : std::atoi(line.c_str() + p + key.size() + 1);
}

// Another user's 20 HTTP/2 connections carrying 250 VAV-bus watches each, on root's node in
// server mode: the connection's SETTINGS and the user's bound (64, streams beside a
// connection's first counted like connections) admit a few dozen, refuse the rest at once, and
// root's status is answered within 100 ms throughout; threads are back at rest within 10 s.
TEST(PipeFlood, HTTP2StreamsOfAnotherUserAreBounded) {
  LK_MESH_REQUIRE("curl", "setpriv", "useradd", "userdel");
  if (Sh("/usr/bin/python3 -c 'import h2' && echo ok") != "ok") {
    GTEST_SKIP() << "skipped: needs python3-h2";
  }
  Mesh m({.Tag = "h4b", .Net = "10.84.2"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNode("rootnode");
  ASSERT_TRUE(m.UpAll());  // root's node in server mode
  ASSERT_EQ(Sh("chmod 0711 " + m.Dir() + " && echo ok"), "ok");
  FloodAccount user("lkfh2u");
  ASSERT_FALSE(user.Name().empty());

  // The 64 held watchers are woken each time the active-request table empties (after every one
  // of root's requests) and ask again under the server's lock, which root's next request takes:
  // a refusal that looked the accounts up there kept root waiting 90-650 ms.
  FloodWatch w(n, {});
  w.Start();
  std::string out = Sh(base::Sprintf(
      "setpriv --reuid=%s --regid=%s --clear-groups timeout 60 %s 2>&1", user.Name(), user.Name(),
      base::http::testutil::H2StreamsCommand(
          base::Sprintf("'%s' 20 250 /localapi/v0/watch-vav-bus 1 20 3", n.Pipe()))));
  ProcUsage peak = w.Peak();
  w.EndFlood();
  EXPECT_EQ(Field(out, "conns"), 20) << out;
  EXPECT_EQ(Field(out, "unanswered"), 0) << out;
  int answered = Field(out, "status200") + Field(out, "status401");
  EXPECT_GT(answered, 0) << out;
  EXPECT_LE(answered, 64) << out;
  EXPECT_GT(Field(out, "reset7") + Field(out, "limited"), 4000) << out;
  // Each admitted stream is a handler that runs (a watch), beside each connection's reader.
  EXPECT_LE(peak.threads, w.Rest().threads + 64 + 20 + 16) << w.Report() << "\n" << out;
  w.ExpectServed();
  EXPECT_EQ(n.Status(".BackendState"), "Running") << n.Log();
}

// Opens a connection to the pipe at sa; -1 when it cannot.
int DialPipe(const sockaddr_un& sa) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// 10,000 idle connections on the pipe (as root, whose connections are not bounded), kept alive
// after a request each, and a thousand more that sent part of a header or nothing: none holds a
// thread. The daemon's threads stay within 16 of rest while root's status is answered within
// 100 ms, and threads and descriptors come back within 10 s once they close.
TEST(PipeFlood, IdleConnectionsHoldNoThreads) {
  LK_MESH_REQUIRE("curl");
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Room for the test's 11,000 descriptors, and the daemon's, which inherits the limit.
  if (rl.rlim_max < 12000) GTEST_SKIP() << "skipped: needs 12000 descriptors (RLIMIT_NOFILE)";
  rlimit want{rl.rlim_max, rl.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &want), 0);
  Mesh m({.Tag = "h4c", .Net = "10.84.3"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNodes(1)[0];
  ASSERT_TRUE(n.Start());
  std::this_thread::sleep_for(std::chrono::seconds(6));  // the start's handler threads retire
  const ProcUsage rest = Usage(n.Pid());

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, n.Pipe().c_str(), sizeof sa.sun_path - 1);
  const std::string partial = "GET /localapi/v0/status HTTP/1.1\r\nHost: larkspire-localapi\r\n";
  const std::string whole = partial + "\r\n";
  const int kKept = 10000, kWaiting = 1000;
  std::vector<int> fds;
  // Kept alive: a request each, answered (the handlers' threads come and go), then nothing.
  const auto dialStart = std::chrono::steady_clock::now();
  const auto deadline = dialStart + std::chrono::seconds(90);
  for (int i = 0; i < kKept && std::chrono::steady_clock::now() < deadline; i++) {
    int fd = DialPipe(sa);
    if (fd < 0) break;
    fds.push_back(fd);
    send(fd, whole.data(), whole.size(), MSG_NOSIGNAL);
  }
  std::printf("dialed %d connections in %lld ms\n", int(fds.size()),
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - dialStart)
                  .count());
  int answered = 0;
  for (int fd : fds) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t k = read(fd, buf, sizeof buf);  // the status answer's first bytes
    answered += k > 0 && std::string_view(buf, size_t(k)).starts_with("HTTP/1.1 200");
  }
  EXPECT_EQ(answered, kKept);
  std::this_thread::sleep_for(std::chrono::seconds(6));

  // Then connections waiting for their first request.
  for (int i = 0; i < kWaiting; i++) {
    int fd = DialPipe(sa);
    if (fd < 0) break;
    fds.push_back(fd);
    if (i % 2 == 0) send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  }
  EXPECT_EQ(int(fds.size()), kKept + kWaiting);
  // The daemon accepts them one after another (root's connections wait in the same queue):
  // once it holds them all, root asks for its status.
  for (int i = 0; i < 100 && Usage(n.Pid()).fds < rest.fds + kKept + kWaiting; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  FloodWatch w(n, {});
  w.Start();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const ProcUsage held = Usage(n.Pid());
  const ProcUsage peak = w.Peak();
  w.EndFlood();
  EXPECT_GE(held.fds, rest.fds + kKept) << "the daemon holds every connection";
  EXPECT_LE(held.threads, rest.threads + 16) << w.Report();
  EXPECT_LE(peak.threads, rest.threads + 16) << w.Report();
  for (int fd : fds) close(fd);
  w.ExpectServed();
  // Every descriptor and thread of the flood is released within 10 s, back to the rest before
  // it (handler and pool threads retire after 5 s idle).
  const auto start = std::chrono::steady_clock::now();
  ProcUsage now = Usage(n.Pid());
  while ((now.fds > rest.fds + 8 || now.threads > rest.threads + 4) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = Usage(n.Pid());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("released %d connections in %lld ms\n", kKept + kWaiting, (long long)took.count());
  EXPECT_LE(now.fds, rest.fds + 8) << "descriptors still held 10 s after the flood";
  EXPECT_LE(now.threads, rest.threads + 4) << "threads still held 10 s after the flood";
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace
}  // namespace e2e
