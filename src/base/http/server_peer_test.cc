// The server against real clients: curl, nghttp and h2load.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "base/http/h2_streams_testutil.h"
#include "base/http/handler.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "base/http/server_test_util.h"
#include "base/http/status.h"
#include "base/net/net.h"
#include "testing/threads.h"
#include "testing/tmpdir.h"

namespace base::http {
namespace {

using testing::HasSubstr;

// Fails the test (rather than skipping it) when a client the set-up installs is missing.
void Need(const char* tool) {
  auto [rc, out] = Shell(std::string("sh -c 'command -v ") + tool + "'");
  ASSERT_EQ(rc, 0) << tool << " is not installed (Debian: curl, nghttp2-client)";
}

class PeerTest : public testing::Test {
 protected:
  void SetUp() override {
    mux_.HandleFunc("/hello", [](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteString("hello " + r.Proto + "\n");
    });
    mux_.HandleFunc("/echo", [](ResponseWriter& w, Request& r) {
      auto body = io::ReadAll(*r.Body);
      if (!body) {
        Error(w, body.error().String(), StatusBadRequest);
        return;
      }
      w.WriteString(*body);
    });
    mux_.HandleFunc("/remote", [](ResponseWriter& w, Request& r) { w.WriteString(r.RemoteAddr); });
    mux_.HandleFunc("/slow", [this](ResponseWriter& w, Request&) {
      slowStarted_++;
      const int active = ++slowActive_;
      for (int peak = slowPeak_; active > peak && !slowPeak_.compare_exchange_weak(peak, active);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      slowActive_--;
      w.WriteString("slow\n");
    });
    mux_.HandleFunc("/big", [](ResponseWriter& w, Request&) {
      std::string chunk(64 << 10, 'b');
      for (int i = 0; i < 128; i++) {  // 8 MiB, flushed as it goes
        if (w.WriteString(chunk).err) return;
        if (i % 8 == 0) w.Flush();
      }
    });
    srv_.Handler = std::ref(mux_);
  }
  void TearDown() override {
    srv_.Close();
    for (auto& t : serving_) t.join();
    for (const auto& d : dirs_) std::filesystem::remove_all(d);
  }
  // Serves on a new TCP listener; returns its address.
  std::string ServeTCP() {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    std::string addr = (*l)->LocalAddr().String();
    listeners_.push_back(std::move(*l));
    net::Listener* lp = listeners_.back().get();
    serving_.emplace_back([this, lp] { srv_.Serve(*lp); });
    return addr;
  }
  // Serves on a new Unix socket in a temporary directory of its own (removed at the end);
  // returns the socket's path.
  std::string ServeUnix() {
    ::testing::TmpName tmpl("lk-http-XXXXXX");
    if (mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return "";
    }
    dirs_.push_back(tmpl.c_str());
    std::string sock = dirs_.back() + "/s";
    auto l = net::Listen("unix", sock);
    EXPECT_TRUE(l) << l.error().String();
    if (!l) return "";
    listeners_.push_back(std::move(*l));
    net::Listener* lp = listeners_.back().get();
    serving_.emplace_back([this, lp] { srv_.Serve(*lp); });
    return sock;
  }

  ServeMux mux_;
  Server srv_;
  std::vector<std::unique_ptr<net::Listener>> listeners_;
  std::vector<std::thread> serving_;
  std::vector<std::string> dirs_;    // ServeUnix's directories
  std::atomic<int> slowStarted_{0};  // /slow requests that reached the handler
  std::atomic<int> slowActive_{0};   // /slow requests in the handler now
  std::atomic<int> slowPeak_{0};     // the most that were in it at once
};

TEST_F(PeerTest, CurlHTTP11OverTCPAndUnixSocket) {
  Need("curl");
  std::string addr = ServeTCP();
  auto [rc, out] = Shell("curl -sS -i http://" + addr + "/hello");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(out, HasSubstr("Content-Length: 15"));
  EXPECT_THAT(out, HasSubstr("hello HTTP/1.1"));

  std::string path = ServeUnix();
  ASSERT_FALSE(path.empty());
  std::tie(rc, out) = Shell("curl -sS --unix-socket " + path + " http://local/hello");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "hello HTTP/1.1\n");
}

TEST_F(PeerTest, CurlChunkedUploadAndKeepAlive) {
  Need("curl");
  std::string addr = ServeTCP();
  // 300 KB through a chunked upload (curl also sends Expect: 100-continue for it).
  auto [rc, out] = Shell(
      "sh -c \"head -c 300000 /dev/zero | tr '\\\\0' x | curl -sS -T - -H "
      "'Transfer-Encoding: chunked' http://" +
      addr + "/echo | wc -c\"");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "300000\n");
  // Two URLs in one run reuse one connection: the same client port both times.
  std::tie(rc, out) =
      Shell("curl -sS -w '\\n' http://" + addr + "/remote http://" + addr + "/remote");
  EXPECT_EQ(rc, 0) << out;
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, nl + 1), out.substr(nl + 1)) << out;
}

TEST_F(PeerTest, CurlHTTP2PriorKnowledge) {
  Need("curl");
  std::string addr = ServeTCP();
  auto [rc, out] = Shell("curl -sS -i --http2-prior-knowledge http://" + addr + "/hello");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("HTTP/2 200"));
  EXPECT_THAT(out, HasSubstr("hello HTTP/2.0"));
  std::tie(rc, out) = Shell(
      "sh -c \"head -c 200000 /dev/zero | curl -sS --http2-prior-knowledge "
      "--data-binary @- http://" +
      addr + "/echo | wc -c\"");
  EXPECT_EQ(out, "200000\n");
  std::tie(rc, out) = Shell(
      "curl -sS --http2-prior-knowledge -o /dev/null -w '%{http_code} "
      "%{size_download}' http://" +
      addr + "/big");
  EXPECT_EQ(out, "200 8388608");
}

TEST_F(PeerTest, NghttpConcurrentStreamsAndFlowControl) {
  Need("nghttp");
  std::string addr = ServeTCP();
  // 20 requests that each take 200 ms, on one connection: the streams are served at once, not
  // one after another (seen in the handler, not by the clock, which a loaded machine stretches).
  auto [rc, out] = Shell("nghttp -ns -m 20 http://" + addr + "/slow");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_GE(slowPeak_, 2) << "the streams were served one after another\n" << out;
  EXPECT_EQ(Count(out, "/slow"), 20) << out;
  // 8 MiB through a 64 KiB stream window (nghttp's default): flow control paces the stream.
  std::tie(rc, out) = Shell("nghttp -ns http://" + addr + "/big");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("/big"));
  std::tie(rc, out) = Shell("sh -c \"nghttp -d /dev/null -w 16 http://" + addr + "/big | wc -c\"");
  EXPECT_EQ(out, "8388608\n") << out;
}

TEST_F(PeerTest, H2loadManyStreams) {
  Need("h2load");
  std::string addr = ServeTCP();
  auto [rc, out] = Shell("h2load -n 2000 -c 4 -m 16 http://" + addr + "/hello");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("2000 succeeded, 0 failed, 0 errored"));
  std::tie(rc, out) = Shell("h2load --h1 -n 2000 -c 4 http://" + addr + "/hello");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("2000 succeeded, 0 failed, 0 errored"));
}

TEST_F(PeerTest, HTTP2GracefulShutdown) {
  Need("curl");
  std::string addr = ServeTCP();
  std::pair<int, std::string> res;
  std::thread client(
      [&] { res = Shell("curl -sS --http2-prior-knowledge http://" + addr + "/slow"); });
  // Shut down only once the request is in the handler.
  for (Time start = Now(); slowStarted_ == 0 && Since(start) < 30 * Second;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(slowStarted_, 1) << "the request never reached the handler";
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  EXPECT_FALSE(srv_.Shutdown(ctx));
  cancel();
  client.join();
  EXPECT_EQ(res.first, 0) << res.second;
  EXPECT_EQ(res.second, "slow\n");
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {

// HTTP/2 streams against the server's bounds, from a client that sends what it likes: the
// connection's SETTINGS cap, the admission hook's refusals, a refused request whose client never
// ends its side (reset at once after the answer, so it holds nothing), and a handler that throws.
TEST_F(PeerTest, HTTP2StreamBoundsAndRefusals) {
  if (Shell("/usr/bin/python3 -c 'import h2'").first != 0) GTEST_SKIP() << "python3-h2 is missing";
  std::atomic<int> admitted{0};
  srv_.MaxConcurrentStreams = 3;
  srv_.AdmitStream = [&](net::Conn&) {
    if (++admitted > 2) {
      admitted--;
      return false;
    }
    return true;
  };
  srv_.StreamDone = [&](net::Conn&) { admitted--; };
  mux_.HandleFunc("/refuse", [](ResponseWriter& w, Request&) { Error(w, "refused", 401); });
  mux_.HandleFunc("/throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  const std::string sock = ServeUnix();
  ASSERT_FALSE(sock.empty());
  struct Case {
    const char* name;
    std::string args, want;
  };
  for (const Case& c : std::vector<Case>{
           {"settings cap and refusals", "1 5 /slow 1 5 0",
            "conns=1 limited=2 reset7=1 status200=2 unanswered=0\n"},
           {"refused with the request open", "1 2 /refuse 0 3 0",
            "conns=1 endedreset0=2 status401=2 unanswered=0\n"},
           {"handler throws", "1 2 /throw 1 3 0", "conns=1 status500=2 unanswered=0\n"},
       }) {
    auto [rc, out] = Shell(base::http::testutil::H2StreamsCommand("'" + sock + "' " + c.args));
    EXPECT_EQ(rc, 0) << c.name << ": " << out;
    EXPECT_EQ(out, c.want) << c.name;
  }
  EXPECT_EQ(admitted, 0) << "every admitted stream was released";
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {

using ::testing::ThreadCount;

// Connections that wait (for their first byte, the rest of a header, or the next request of a
// kept-alive connection) hold no thread: only a handler that runs takes one.
TEST_F(PeerTest, WaitingConnectionsHoldNoThreads) {
  const std::string sock = ServeUnix();
  ASSERT_FALSE(sock.empty());
  // One request first, so that the server's own threads are up.
  auto [rc, out] = Shell("curl -sS --unix-socket " + sock + " http://x/hello");
  ASSERT_EQ(rc, 0) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int rest = ThreadCount();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  const std::string partial = "GET /hello HTTP/1.1\r\nHost: x\r\n", whole = partial + "\r\n";
  std::vector<int> fds;
  int answered = 0;
  for (int i = 0; i < 300; i++) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (i % 3 == 0) continue;
    const std::string& req = i % 3 == 1 ? partial : whole;
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    if (i % 3 == 2) {
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[1024];
      ssize_t k = read(fd, buf, sizeof buf);
      answered += k > 0 && std::string_view(buf, size_t(k)).starts_with("HTTP/1.1 200");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(answered, 100);
  EXPECT_LE(ThreadCount(), rest + 8) << "threads held by 300 waiting connections";
  // The partial headers are finished now, and answered.
  for (int i = 1; i < 300; i += 3) {
    ASSERT_EQ(send(fds[i], "\r\n", 2, MSG_NOSIGNAL), 2);
    char buf[1024];
    timeval tv{5, 0};
    setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t k = read(fds[i], buf, sizeof buf);
    EXPECT_TRUE(k > 0 && std::string_view(buf, size_t(k)).starts_with("HTTP/1.1 200")) << i;
  }
  for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {

using ::testing::ThreadCount;

// Rapid reset: a client that opens stream after stream and cancels each at once. A reset
// stream gets no handler, a slow handler holds one of its connection's few slots (the rest
// wait), the resets close the connection with GOAWAY(ENHANCE_YOUR_CALM), and an honest client
// on a second connection is served all along.
TEST_F(PeerTest, HTTP2RapidResetIsBounded) {
  Need("curl");
  if (Shell("/usr/bin/python3 -c 'import h2'").first != 0) GTEST_SKIP() << "python3-h2 is missing";
  srv_.MaxConcurrentStreams = 8;
  std::atomic<int> holdStarted{0};
  // A handler that does its work whether or not its client is still there.
  mux_.HandleFunc("/hold", [&](ResponseWriter& w, Request&) {
    holdStarted++;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.WriteString("held\n");
  });
  const std::string addr = ServeTCP();
  auto [rc, out] = Shell("curl -sS --http2-prior-knowledge http://" + addr + "/hello");
  ASSERT_EQ(rc, 0) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int rest = ThreadCount();

  const std::string host = addr.substr(0, addr.rfind(':')), port = addr.substr(addr.rfind(':') + 1);
  // Ten connections one after another, each closed for its resets.
  constexpr int kRuns = 10;
  std::pair<int, std::string> flood;
  std::atomic<bool> done{false};
  std::thread attacker([&] {
    flood = Shell(testutil::H2RapidResetCommand(host + " " + port + " 20000 20 /hold " +
                                                std::to_string(kRuns)));
    done = true;
  });
  int peak = rest, honest = 0, honestFailed = 0;
  for (Time start = Now(); !done && Since(start) < 30 * Second;) {
    auto [hrc, hout] = Shell("curl -sS -m 2 --http2-prior-knowledge http://" + addr + "/hello");
    if (hrc == -1 && hout.empty()) continue;  // no curl started (the test's own resources)
    if (hrc == 0 && hout == "hello HTTP/2.0\n") {
      honest++;
    } else {
      honestFailed++;
      ADD_FAILURE() << "honest request: " << hrc << " " << hout;
    }
    peak = std::max(peak, ThreadCount());
  }
  attacker.join();
  EXPECT_EQ(flood.first, 0) << flood.second;
  EXPECT_EQ(Count(flood.second, "goaway=11"), kRuns)
      << "not each closed with ENHANCE_YOUR_CALM: " << flood.second;
  // Only a stream whose reset came in a later read than its request can have started one.
  EXPECT_LE(holdStarted, 2 * kRuns) << "handlers started for reset streams: " << flood.second;
  EXPECT_LE(peak, rest + 24) << "threads during the flood";
  EXPECT_GT(honest, 0);
  EXPECT_EQ(honestFailed, 0);
}

}  // namespace
}  // namespace base::http
