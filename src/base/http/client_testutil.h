// Test fixtures for the client and proxy tests: real peers (nginx, nghttpd) started on
// loopback, a raw TCP server that plays scripted responses, and our own server over TLS.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/net/forwarding_conn.h"
#include "base/net/net.h"
#include "base/tls/tls.h"

namespace base::http::testing {

inline std::string TempDir(const char* tag) {
  std::string tmpl = std::string(::testing::TempDir()) + "/" + tag + "XXXXXX";
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A free loopback port (bound once and released).
inline int FreePort() {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  int port = (*l)->LocalAddr().IP.Port();
  (*l)->Close();
  return port;
}

// Waits up to 5s for a TCP port to accept connections.
inline bool WaitPort(int port) {
  for (int i = 0; i < 500; i++) {
    auto c = net::Dial(Background(), "tcp", Sprintf("127.0.0.1:%d", port));
    if (c) {
      (*c)->Close();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A child process, killed and reaped at destruction.
class Proc {
 public:
  explicit Proc(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The child dies with the test process, even when a test crashes.
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execvp(args[0], args.data());
      int err = errno;
      (void)!write(ready[1], &err, sizeof err);
      _exit(127);
    }
    close(ready[1]);
    int err = 0;
    bool failed = read(ready[0], &err, sizeof err) == sizeof err;
    close(ready[0]);
    // A missing binary is a failure of the test set-up, not a skip.
    EXPECT_FALSE(failed) << "cannot start " << argv[0] << ": " << strerror(err)
                         << " (is the package installed?)";
    if (failed) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~Proc() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; i++) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// nginx on a loopback port, with a document root, a WebDAV location for uploads and an access
// log that records the connection serial number of each request.
class Nginx {
 public:
  explicit Nginx(std::string extra_locations = "") {
    dir_ = TempDir("nginx");
    port_ = FreePort();
    std::filesystem::create_directories(dir_ + "/www/dav");
    std::filesystem::create_directories(dir_ + "/tmp");
    WriteFile(dir_ + "/www/hello.txt", "hello from nginx\n");
    std::string big;
    for (int i = 0; big.size() < (1 << 20); i++) big += Sprintf("line %d of the big file\n", i);
    WriteFile(dir_ + "/www/big.txt", big);
    std::string conf = Sprintf(R"(
user root root;
worker_processes 1;
error_log %s/error.log warn;
pid %s/nginx.pid;
events { worker_connections 256; }
http {
  log_format conn '$connection $request_method $request_uri $status "$http_x_forwarded_for" "$http_x_secret" "$http_x_added"';
  access_log %s/access.log conn;
  client_body_temp_path %s/tmp; proxy_temp_path %s/tmp; fastcgi_temp_path %s/tmp;
  uwsgi_temp_path %s/tmp; scgi_temp_path %s/tmp;
  keepalive_timeout 60; keepalive_requests 1000; client_max_body_size 100m;
  default_type text/plain;
  server {
    listen 127.0.0.1:%d;
    root %s/www;
    location = /hello { return 200 "hello\n"; }
    location = /redirect { return 302 /hello; }
    location = /see-other { return 303 /hello; }
    location = /loop { return 302 /loop; }
    location = /r307 { return 307 /dav/r307.txt; }
    location /dav/ { dav_methods PUT DELETE; create_full_put_path on; }
    location /gz/ { alias %s/www/; gzip on; gzip_types text/plain; gzip_min_length 0; }
    location /chunked/ { alias %s/www/; sub_filter_types text/plain; sub_filter 'hello' 'HELLO'; }
    location /slow/ { alias %s/www/; limit_rate 4k; }
    %s
  }
}
)",
                               dir_, dir_, dir_, dir_, dir_, dir_, dir_, dir_, port_, dir_, dir_,
                               dir_, dir_, extra_locations);
    WriteFile(dir_ + "/nginx.conf", conf);
    proc_ = std::make_unique<Proc>(std::vector<std::string>{
        "nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-g", "daemon off; master_process off;"});
    EXPECT_TRUE(WaitPort(port_)) << ReadFile(dir_ + "/error.log");
  }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return Sprintf("http://127.0.0.1:%d%s", port_, path);
  }
  const std::string& dir() const { return dir_; }
  // The access log lines after the port probe: "conn method uri status".
  // The access log's lines. nginx logs a request when it has finished with it, which for a
  // response the client abandoned can come a little after the client moved on: wait (up to 5 s)
  // until at least `want` lines are there.
  std::vector<std::string> AccessLog(size_t want = 0) const {
    std::vector<std::string> out;
    for (int i = 0; i < 500; i++) {
      out.clear();
      std::istringstream in(ReadFile(dir_ + "/access.log"));
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Proc> proc_;
};

// A TCP server on loopback that hands each connection to fn on its own thread.
class RawServer {
 public:
  explicit RawServer(std::function<void(net::Conn&)> fn) : fn_(std::move(fn)) {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::move(*l);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        accepted_++;
        std::lock_guard lock(mu_);
        std::shared_ptr<net::Conn> conn(std::move(*c));
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] {
          fn_(*conn);
          conn->Close();
        });
      }
    });
  }
  ~RawServer() {
    l_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : threads_) t.join();
  }
  std::string addr() const { return l_->LocalAddr().String(); }
  std::string url(std::string_view path) const { return "http://" + addr() + std::string(path); }
  int accepted() const { return accepted_; }

 private:
  std::function<void(net::Conn&)> fn_;
  std::unique_ptr<net::Listener> l_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
};

// Our own server over TLS on loopback, presenting cert and offering the ALPN protocols alpn
// (HTTP/2 where the client picks "h2": the server tells it by the preface).
class TLSServer {
 public:
  TLSServer(Handler h, tls::Certificate cert, std::vector<std::string> alpn) {
    srv_.Handler = std::move(h);
    cfg_.Certificates = {std::move(cert)};
    cfg_.NextProtos = std::move(alpn);
    raw_ = std::make_unique<RawServer>([this](net::Conn& c) {
      srv_.ServeConn(tls::Server(std::make_unique<net::ForwardingConn<net::Conn*>>(&c), cfg_));
    });
  }
  std::string url(std::string_view path) const {
    return "https://" + raw_->addr() + std::string(path);
  }
  int accepted() const { return raw_->accepted(); }

 private:
  Server srv_;
  tls::Config cfg_;
  std::unique_ptr<RawServer> raw_;  // first to go: its connections end before the server does
};

// Reads a request head (through the blank line); "" when the peer closes first.
inline std::string ReadHead(net::Conn& c) {
  std::string got;
  uint8_t b;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto r = c.Read(std::span<uint8_t>(&b, 1));
    if (r.n == 0) return "";
    got.push_back(static_cast<char>(b));
  }
  return got;
}

// Copies between two connections until either ends.
inline void SpliceForTest(net::Conn& a, net::Conn& b) {
  std::thread t([&] {
    io::Copy(b, a);
    b.Close();
    a.Close();
  });
  io::Copy(a, b);
  a.Close();
  b.Close();
  t.join();
}

// Records what a handler writes; Hijack hands out one end of a pipe.
class RecordingWriter : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (code_ == 0) {
      code_ = code;
      sent_header_ = header_;
    }
  }
  io::IoResult Write(std::span<const uint8_t> p) override {
    if (code_ == 0) WriteHeader(200);
    body_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }
  base::Error Flush() override {
    flushes_++;
    return nullptr;
  }
  Result<Hijacked> Hijack() override {
    if (!hijack_) return Unexpected(ErrNotSupported);
    Hijacked h;
    h.Conn = std::move(hijack_);
    h.Buffered = std::move(buffered_);
    return h;
  }
  // Makes Hijack return conn, with buffered read ahead.
  void AllowHijack(std::unique_ptr<net::Conn> conn, std::string buffered = "") {
    hijack_ = std::move(conn);
    buffered_ = std::move(buffered);
  }

  int code() const { return code_; }
  const std::string& body() const { return body_; }
  const http::Header& sent_header() const { return sent_header_; }
  int flushes() const { return flushes_; }

 private:
  http::Header header_, sent_header_;
  int code_ = 0;
  std::string body_;
  int flushes_ = 0;
  std::unique_ptr<net::Conn> hijack_;
  std::string buffered_;
};

}  // namespace base::http::testing
