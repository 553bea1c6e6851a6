// A loopback coordination server for the client tests: GET /key answers with the server's keys
// (or whatever a test sets), every other request goes to the test coordination service over
// h2c, standing in for HTTP/2 inside the Noise channel. Each client's connections are mapped to
// its machine key, as the Noise responder would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "control/controlclient/client.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "testing/coordserver/control.h"
#include "types/key/machine.h"
#include "util/clientmetric/clientmetric.h"

namespace control::controlclient::testutil {

class TestServer {
 public:
  TestServer() {
    serverNoise_ = types::key::NewMachine();
    serverLegacy_ = types::key::NewMachine();
    keyHandler = [this](base::http::ResponseWriter& w, base::http::Request&) {
      w.WriteString(base::Sprintf(R"({"legacyPublicKey":"%s","publicKey":"%s"})",
                                  serverLegacy_.Public().String(), serverNoise_.Public().String()));
    };
    ctl.SetPeerOf([this](std::string_view addr) {
      std::lock_guard l(mu_);
      auto it = peers_.find(std::string(addr));
      return it == peers_.end() ? types::key::MachinePublic() : it->second;
    });
    inner_ = ctl.Handler();
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      {
        std::lock_guard l(mu_);
        requests.push_back(r.Method + " " + r.URL.Path);
        lbHeaders.push_back(r.Header.Values("Lk-Lb"));
      }
      if (r.URL.Path == "/key") {
        std::lock_guard l(mu_);
        keyQueries.push_back(r.URL.RawQuery);
      }
      if (r.URL.Path == "/key") return keyHandler(w, r);
      if (r.URL.Path == "/machine/register") {
        // Keeps each register request; the handlers read it again from the copy.
        auto body = base::io::ReadAll(*r.Body);
        larkcfg::RegisterRequest req;
        if (body && !base::json::Unmarshal(*body, req)) {
          std::lock_guard l(mu_);
          registers.push_back(req);
        }
        r.Body = base::http::BodyOf(body ? *body : std::string());
      }
      if (override_ && override_(w, r)) return;
      inner_(w, r);
    };
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    addr_ = l_->LocalAddr().String();
    t_ = std::thread([this] { srv_.Serve(*l_); });
  }
  ~TestServer() {
    srv_.Close();
    t_.join();
  }

  // The server URL the clients use.
  std::string URL() const { return "http://" + addr_; }
  const std::string& Addr() const { return addr_; }

  // Answers /machine/* requests first when it returns true (a test's scripted answers).
  void SetOverride(std::function<bool(base::http::ResponseWriter&, base::http::Request&)> f) {
    override_ = std::move(f);
  }

  // A plain HTTP client (key fetch, plain pings).
  std::shared_ptr<base::http::Client> PlainClient() {
    auto c = std::make_shared<base::http::Client>();
    auto tr = std::make_shared<base::http::Transport>();
    tr->DisableCompression = true;
    c->Transport = tr;
    return c;
  }

  // An h2c client standing in for the Noise client of the node with machine key m.
  std::shared_ptr<base::http::Client> NoiseClientFor(const types::key::MachinePublic& m) {
    auto tr = std::make_shared<base::http::Transport>();
    tr->HTTP2PriorKnowledge = true;
    tr->DisableCompression = true;
    std::string addr = addr_;
    tr->Dial = [this, addr, m](const base::Context& ctx, std::string_view,
                               std::string_view) -> base::Result<std::unique_ptr<base::net::Conn>> {
      auto c = base::net::Dial(ctx, "tcp", addr);
      if (!c) return c;
      std::lock_guard l(mu_);
      peers_[(*c)->LocalAddr().String()] = m;
      return c;
    };
    tr->TLSClient = [](const base::Context&, std::unique_ptr<base::net::Conn> raw, std::string_view,
                       std::string_view) -> base::Result<base::http::TLSConn> {
      return base::http::TLSConn{.Conn = std::move(raw), .State = {}};
    };
    auto c = std::make_shared<base::http::Client>();
    c->Transport = tr;
    return c;
  }

  testing::coordserver::Control ctl;
  std::function<void(base::http::ResponseWriter&, base::http::Request&)> keyHandler;
  std::mutex mu_;  // guards requests, lbHeaders, keyQueries, peers_
  std::vector<std::string> requests;
  std::vector<std::vector<std::string>> lbHeaders;
  std::vector<std::string> keyQueries;
  std::vector<larkcfg::RegisterRequest> registers;

  std::vector<larkcfg::RegisterRequest> Registers() {
    std::lock_guard l(mu_);
    return registers;
  }

  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests;
  }

 private:
  types::key::MachinePrivate serverNoise_, serverLegacy_;
  std::map<std::string, types::key::MachinePublic> peers_;
  base::http::Handler inner_;
  std::function<bool(base::http::ResponseWriter&, base::http::Request&)> override_;
  base::http::Server srv_;
  std::unique_ptr<base::net::Listener> l_;
  std::string addr_;
  std::thread t_;
};

// A dialer with a static network monitor, as a client needs.
inline net::lkdial::Dialer& TestDialer() {
  static net::lkdial::Dialer* d = [] {
    auto* d = new net::lkdial::Dialer();
    d->SetNetMon(net::netmon::Monitor::NewStatic());
    return d;
  }();
  return *d;
}

// Collects log lines. The lines outlive the sink while a Logf made from it lives: the ping
// answers run on detached threads that may still log after the test is done.
class LogSink {
 public:
  types::logger::Logf Logf() {
    return [s = s_](std::string_view format, std::span<const types::logger::Arg> args) {
      std::string line = base::Sprintf("%.3f ", base::Since(s->start).Seconds()) +
                         types::logger::FormatLine(format, args);
      std::lock_guard l(s->mu);
      s->lines.push_back(line);
    };
  }
  bool Has(std::string_view needle) {
    std::lock_guard l(s_->mu);
    for (const auto& s : s_->lines) {
      if (s.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard l(s_->mu);
    std::string out;
    for (const auto& s : s_->lines) out += s + "\n";
    return out;
  }

 private:
  struct State {
    base::Time start = base::Now();
    std::mutex mu;  // guards lines
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The value of the client metric name, -1 when there is none.
inline int64_t Metric(std::string_view name) {
  for (auto* m : *util::clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return -1;
}

// Polls f every 20 ms, up to tries times; whether it became true.
inline bool Eventually(const std::function<bool()>& f, int tries = 500) {
  for (int i = 0; i < tries; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Options for a client of srv with machine key mk.
inline Options TestOptions(TestServer& srv, const types::key::MachinePrivate& mk, LogSink* log) {
  Options o;
  o.ServerURL = srv.URL();
  o.GetMachinePrivateKey = [mk]() -> base::Result<types::key::MachinePrivate> { return mk; };
  o.Dialer = &TestDialer();
  o.HTTPTestClient = srv.PlainClient();
  o.NoiseTestClient = srv.NoiseClientFor(mk.Public());
  larkcfg::Hostinfo hi;
  hi.Hostname = "testnode";
  hi.BackendLogID = "test-backend-log-id";
  o.Hostinfo = hi;
  if (log) o.Logf = log->Logf();
  return o;
}

}  // namespace control::controlclient::testutil
