// Fixture of the route tests: a real backend (coretest::Node: real engine over the fake TUN,
// in-memory store) with a small network map, served by the LocalAPI frame on three Unix
// sockets, one per kind of caller, and asked with curl.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/net/net.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "vav/ipnauth/ipnauth.h"
#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/localapi/localapi.h"
#include "winapi/sid.h"

namespace localapi::routetest {

namespace nettest = ::testing::nettest;

// A caller identified by its uid (0 is LocalSystem).
class TestActor final : public vav::ipnauth::Actor {
 public:
  explicit TestActor(uid_t uid) : uid_(uid) {}
  base::Error CheckProfileAccess(const vav::LoginProfileView&, vav::ipnauth::ProfileAccess,
                                 const vav::ipnauth::AuditLogFunc&) override {
    return {};
  }
  std::pair<vav::ipnauth::ClientID, bool> ClientID() const override { return {}; }
  base::Context Context() const override { return base::Background(); }
  bool IsLocalAdmin(std::string_view) const override { return uid_ == 0; }
  bool IsLocalSystem() const override { return uid_ == 0; }
  vav::WindowsUserID UserID() const override {
    return vav::WindowsUserID(winapi::UserSID(uid_).String());
  }
  base::Result<std::string> Username() override { return std::to_string(uid_); }

 private:
  uid_t uid_;
};

// The kinds of caller: LocalSystem (read, write, cert), a user (read, write), a user who may
// only read.
enum Who { kSystem, kUser, kReader };

// One curl answer.
struct Resp {
  int status = 0;
  std::string type;  // Content-Type
  std::string body;
};

// One row of a route table: who asks what, and the exact answer.
struct Case {
  Who who;
  std::string method;
  std::string route;  // below /localapi/v0/, with its query
  std::string args;   // more curl arguments
  int status;
  std::string type;  // exact Content-Type
  std::string body;  // exact body
};

inline constexpr const char* kText = "text/plain; charset=utf-8";
inline constexpr const char* kJSON = "application/json";
// A Case body that is not compared.
inline constexpr const char* kAny = "<any>";

class RoutesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(node_.Build(), nullptr) << node_.logs.All();
    b_ = node_.b.get();
    SetMap();
    for (int i = 0; i < 3; i++) Serve(Who(i));
  }
  void TearDown() override {
    for (auto& s : servers_) {
      if (s.srv) (void)s.srv->Close();
      if (s.thread.joinable()) s.thread.join();
      ::unlink(s.path.c_str());
    }
  }

  // Self node 1 (with the drive-share capability) and peers 2 and 3 of user 7.
  virtual void SetMap() {
    using ipnlocal::testutil::MakeNode;
    auto nm = ipnlocal::testutil::Map(MakeNode({.id = 1, .caps = {"drive:share"}}),
                                      {MakeNode({.id = 2}), MakeNode({.id = 3})});
    nm->DNS.CertDomains = {"n1.net.example", "a.net.example"};
    b_->SetNetMap(nm);
  }

  // The user the kUser and kReader callers act as.
  virtual uid_t UserUID() const { return 65534; }

  void Serve(Who who) {
    auto& s = servers_[who];
    s.path = ::testing::TmpDir() + "/lroutes" + std::to_string(getpid()) + "-" +
             std::to_string(who) + ".sock";
    ::unlink(s.path.c_str());
    auto l = base::net::Listen("unix", s.path);
    ASSERT_TRUE(l.has_value());
    s.listener = std::move(*l);
    s.srv = std::make_unique<base::http::Server>();
    auto actor = std::make_shared<TestActor>(who == kSystem ? 0 : UserUID());
    s.srv->Handler = [this, who, actor](base::http::ResponseWriter& w, base::http::Request& r) {
      Handler h = NewHandler(actor, b_, node_.logs.Logf(), {});
      h.PermitRead = true;
      h.PermitWrite = who != kReader;
      h.PermitCert = who == kSystem;
      h.ServeHTTP(w, r);
    };
    s.thread = std::thread([&s] { (void)s.srv->Serve(*s.listener); });
  }

  // Asks route (with its query) as who; args are more curl arguments (-d, -H, ...).
  Resp Curl(Who who, const std::string& method, const std::string& route,
            const std::string& args = "") {
    const std::string sep = "\n--lroutes--\n";
    // 60 s: a goroutine dump under ThreadSanitizer on a loaded machine took over 20.
    auto [rc, out] = nettest::Shell("curl -s -S --max-time 60 -X " + method + " --unix-socket " +
                                    servers_[who].path + " " + args + " -w '" + sep +
                                    "%{http_code}|%{content_type}' 'http://" +
                                    std::string(kLocalAPIHost) + "/localapi/v0/" + route + "'");
    Resp r;
    size_t at = out.rfind(sep);
    if (rc != 0 || at == std::string::npos) {
      r.body = out;
      return r;
    }
    r.body = out.substr(0, at);
    std::string tail = out.substr(at + sep.size());
    r.status = std::atoi(tail.c_str());
    r.type = tail.substr(tail.find('|') + 1);
    return r;
  }

  // Runs each case and reports every mismatch with its row.
  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.route + " " + c.args + " as " + std::to_string(c.who));
      Resp r = Curl(c.who, c.method, c.route, c.args);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.type, c.type);
      if (c.body != kAny) {
        EXPECT_EQ(r.body, c.body);
      }
    }
  }

  ipnlocal::coretest::Node node_;
  ipnlocal::LocalBackend* b_ = nullptr;
  struct server {
    std::string path;
    std::unique_ptr<base::net::Listener> listener;
    std::unique_ptr<base::http::Server> srv;
    std::thread thread;
  } servers_[3];
};

}  // namespace localapi::routetest
