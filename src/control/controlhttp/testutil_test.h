// Fixtures of the dialer's tests: the test coordination server on a plain and a TLS listener,
// listeners that never answer or answer with a canned response, and a log sink.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "base/tls/tls.h"
#include "testing/coordserver/server.h"
#include "types/logger/logger.h"

// Where the server's certificate lives; other modules' tests point it at this directory.
#ifndef CONTROLHTTP_TESTDATA
#define CONTROLHTTP_TESTDATA LK_TESTDATA
#endif

namespace control::controlhttp::testutil {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string PortOf(const base::net::Listener& l) {
  std::string a = l.LocalAddr().String();
  return a.substr(a.rfind(':') + 1);
}

// A port on which nothing listens (bound once, then released).
inline std::string ClosedPort(const std::string& ip = "127.0.0.1") {
  auto l = base::net::Listen("tcp", ip + ":0");
  EXPECT_TRUE(l);
  std::string p = PortOf(**l);
  (*l)->Close();
  return p;
}

// Collects log lines. The lines outlive the sink while a Logf made from it lives: dial threads
// the dialer detaches may still log after the test is done.
class LogSink {
 public:
  types::logger::Logf Logf() {
    return [s = s_](std::string_view format, std::span<const types::logger::Arg> args) {
      std::lock_guard lk(s->mu);
      s->lines.push_back(types::logger::FormatLine(format, args));
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(s_->mu);
    return s_->lines;
  }
  // The number of lines containing s.
  int Count(std::string_view s) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(s) != std::string::npos;
    return n;
  }
  // Waits (up to 10 s) until some line contains s; whether one does.
  bool WaitFor(std::string_view s) {
    for (int i = 0; i < 1000; i++) {
      if (Count(s) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string All() {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  struct State {
    std::mutex mu;  // guards lines
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Runs fn on a thread for each accepted connection of l until l closes.
class AcceptLoop {
 public:
  AcceptLoop(std::unique_ptr<base::net::Listener> l,
             std::function<void(std::unique_ptr<base::net::Conn>)> fn)
      : l_(std::move(l)), t_([this, fn = std::move(fn)] {
          while (auto c = l_->Accept()) {
            accepts_++;
            std::shared_ptr<base::net::Conn> sc(std::move(*c));
            {
              std::lock_guard lk(mu_);
              conns_.push_back(sc);
            }
            workers_.emplace_back([fn, sc] {
              struct Borrow final : base::net::Conn {
                std::shared_ptr<base::net::Conn> c;
                base::io::IoResult Read(std::span<uint8_t> p) override { return c->Read(p); }
                base::io::IoResult Write(std::span<const uint8_t> p) override {
                  return c->Write(p);
                }
                base::Error Close() override { return c->Close(); }
                base::Error SetDeadline(base::Time t) override { return c->SetDeadline(t); }
                base::Error SetReadDeadline(base::Time t) override { return c->SetReadDeadline(t); }
                base::Error SetWriteDeadline(base::Time t) override {
                  return c->SetWriteDeadline(t);
                }
                base::net::Addr LocalAddr() const override { return c->LocalAddr(); }
                base::net::Addr RemoteAddr() const override { return c->RemoteAddr(); }
              };
              auto b = std::make_unique<Borrow>();
              b->c = sc;
              fn(std::move(b));
            });
          }
        }) {}
  ~AcceptLoop() {
    l_->Close();
    t_.join();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->Close();
    }
    for (auto& w : workers_) w.join();
  }
  std::string Port() const { return PortOf(*l_); }
  int Accepts() const { return accepts_; }

 private:
  std::unique_ptr<base::net::Listener> l_;
  std::atomic<int> accepts_{0};
  std::mutex mu_;  // guards conns_
  std::vector<std::shared_ptr<base::net::Conn>> conns_;
  std::vector<std::thread> workers_;  // touched by t_ only until it is joined
  std::thread t_;
};

// A listener that accepts and never answers.
inline std::unique_ptr<AcceptLoop> Blackhole(const std::string& ip = "127.0.0.1") {
  auto l = base::net::Listen("tcp", ip + ":0");
  EXPECT_TRUE(l);
  return std::make_unique<AcceptLoop>(std::move(*l), [](std::unique_ptr<base::net::Conn> c) {
    uint8_t b[512];
    while (!c->Read(b).err) {
    }
  });
}

// A listener that reads a request head and writes response, then closes.
inline std::unique_ptr<AcceptLoop> Canned(std::string response) {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  return std::make_unique<AcceptLoop>(std::move(*l),
                                      [response](std::unique_ptr<base::net::Conn> c) {
                                        std::string got;
                                        uint8_t b;
                                        while (!got.ends_with("\r\n\r\n") && got.size() < 16384) {
                                          if (c->Read(std::span<uint8_t>(&b, 1)).err) return;
                                          got.push_back(char(b));
                                        }
                                        c->WriteString(response);
                                        c->Close();
                                      });
}

// The test coordination server on a plain and a TLS listener (certificate for "foreign.test").
class TestServer {
 public:
  // Listens on ip at the given ports ("0": any free one).
  explicit TestServer(const std::string& ip = "127.0.0.1",
                      testing::coordserver::ServerOptions opts = {},
                      const std::string& plainPort = "0", const std::string& tlsPort = "0")
      : srv_(std::move(opts)) {
    const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    auto l = base::net::Listen("tcp", host + ":" + plainPort);
    auto tl = base::net::Listen("tcp", host + ":" + tlsPort);
    if (!l || !tl) {
      ADD_FAILURE() << "listen on " << ip;
      return;
    }
    plain_ = std::move(*l);
    tls_ = std::move(*tl);
    auto cert = base::tls::X509KeyPair(ReadFile(CONTROLHTTP_TESTDATA "/foreign.pem"),
                                       ReadFile(CONTROLHTTP_TESTDATA "/foreign.key"));
    EXPECT_TRUE(cert) << cert.error().String();
    base::tls::Config cfg;
    cfg.Certificates.push_back(std::move(*cert));
    threads_.emplace_back([this] { srv_.Serve(*plain_); });
    threads_.emplace_back([this, cfg] { srv_.ServeTLS(*tls_, cfg); });
  }
  ~TestServer() {
    srv_.Close();
    for (auto& t : threads_) t.join();
  }
  std::string PlainPort() const { return PortOf(*plain_); }
  std::string TLSPort() const { return PortOf(*tls_); }
  testing::coordserver::Server& Srv() { return srv_; }

 private:
  testing::coordserver::Server srv_;
  std::unique_ptr<base::net::Listener> plain_, tls_;
  std::vector<std::thread> threads_;
};

}  // namespace control::controlhttp::testutil
