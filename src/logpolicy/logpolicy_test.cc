/*
 * Exercises the directory choice, the log host and the dial path. Pipes stand in for connections,
 * and a helper thread plays the daemon, so that ConnectThrough can send its request and wait for
 * the reply on the test's own thread. The directory and host tests steer the code through
 * process-wide environment variables.
 */
#include "logpolicy/logpolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/net/pipe.h"

namespace logpolicy {
namespace {

using testing::HasSubstr;

struct Logs {
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this record, so the record must outlive it.
  types::logger::Logf Logf() {
    return [this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::string s;
      base::fmt_detail::Format(s, f, a, nullptr);
      lines.push_back(s);
    };
  }
};

TEST(LogsDir, NeverRelative) {
  std::string tmp = testing::TempDir() + "/logsdir";
  std::filesystem::create_directories(tmp);
  std::string file = tmp + "/afile";
  std::ofstream(file) << "x";
  setenv("LK_LOGS_DIR", file.c_str(), 1);  // a file, not a directory: ignored
  setenv("LocalAppData", (tmp + "/local").c_str(), 1);
  Logs logs;
  EXPECT_EQ(LogsDir(logs.Logf()), tmp + "/local/Larkspire");
  EXPECT_EQ(logs.lines.back(), "logpolicy: using LocalAppData dir " + tmp + "/local/Larkspire");
  // An empty variable must count as unset: joined as it stands, it would give the relative path
  // "Larkspire".
  setenv("LocalAppData", "", 1);
  std::string d = LogsDir(logs.Logf());
  EXPECT_TRUE(d.starts_with("/")) << d;
  EXPECT_TRUE(d.ends_with("/Larkspire")) << d;
  setenv("LK_LOGS_DIR", tmp.c_str(), 1);
  EXPECT_EQ(LogsDir(logs.Logf()), tmp);
  unsetenv("LK_LOGS_DIR");
  unsetenv("LocalAppData");
}

TEST(LogHost, TargetHostWithoutPort) {
  setenv("LK_LOG_TARGET", "https://[fd7a::1]:8443/path", 1);  // read once, at first use
  EXPECT_EQ(LogHost(), "fd7a::1");
  // The new value has no effect, since the first call has fixed the target for the process.
  setenv("LK_LOG_TARGET", "https://other.example", 1);
  EXPECT_EQ(LogHost(), "fd7a::1");
}

// The daemon's side of the CONNECT exchange: reads the request, sends reply in one write.
std::thread Daemon(std::unique_ptr<base::net::Conn>& c, std::string reply, std::string* got) {
  // The thread uses c by reference and writes through got, so both must outlive it, and got may be
  // read only after the join.
  return std::thread([&c, reply, got] {
    std::string req;
    uint8_t b[256];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto r = c->Read(b);
      req.append(reinterpret_cast<char*>(b), r.n);
      if (r.err) return;
    }
    *got = req;
    c->WriteString(reply);
  });
}

TEST(ConnectThrough, KeepsBytesSentAfterTheReply) {
  auto [a, b] = base::net::Pipe();
  std::string req;
  // "hello" follows the blank line in the same write, so it has to come out of the first read on
  // the returned connection.
  std::thread d = Daemon(b, "HTTP/1.0 200 Connection established\r\n\r\nhello", &req);
  auto c = ConnectThrough(std::move(a), "log.example:443");
  d.join();
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(req, "CONNECT log.example:443 HTTP/1.0\r\n\r\n");
  uint8_t buf[16];
  auto r = (*c)->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hello");
  b->Close();
}

TEST(MakeDialFunc, FallsBackThroughDaemonThenBootstrap) {
  Logs logs;
  auto [a, b] = base::net::Pipe();
  std::string req;
  std::thread d = Daemon(b, "HTTP/1.0 403 Forbidden\r\n\r\n", &req);
  int bootstrap = 0;
  DialDeps deps;
  deps.Direct = [](auto&, auto, auto) -> base::Result<Conn> {
    return base::Unexpected(base::NewError("connection refused"));
  };
  deps.IsWindowsGUI = true;
  // Moves the pipe end out, so this dialer can serve a single call.
  deps.ConnectDaemon = [&a](auto&) -> base::Result<Conn> { return std::move(a); };
  deps.Bootstrap = [&](auto&, auto, auto) -> base::Result<Conn> {
    bootstrap++;
    auto [x, y] = base::net::Pipe();
    return std::move(x);
  };
  auto c = MakeDialFunc(deps, logs.Logf())(base::Background(), "tcp", "log.example:443");
  d.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(bootstrap, 1);
  ASSERT_EQ(logs.lines.size(), 3u);
  // The daemon's refusal comes before the direct dial's own error, which is logged only once the
  // tunnel has failed too.
  EXPECT_EQ(logs.lines[0], "loglark: CONNECT response error from larkspired: 403 Forbidden");
  // The elapsed time varies, so only the text around it is matched.
  EXPECT_THAT(logs.lines[1], testing::StartsWith("loglark: dial \"log.example:443\" failed: "
                                                 "connection refused (in "));
  EXPECT_THAT(logs.lines[1], testing::EndsWith("), trying bootstrap..."));
  EXPECT_EQ(logs.lines[2], "loglark: bootstrap dial succeeded");
}

}  // namespace
}  // namespace logpolicy
