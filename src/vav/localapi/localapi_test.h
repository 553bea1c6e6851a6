// The LocalAPI tests' fixture: a real backend served on one Unix socket per kind of caller
// (LocalSystem, a user, a user who may only read, a caller with no rights, a caller who must
// give a password), read with curl.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "health/tracker.h"
#include "testing/httprecorder.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "util/eventbus/bus.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/ipnauth/ipnauth.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/localapi.h"

namespace localapi::testutil {

// A caller known by its SID.
struct TestActor final : vav::ipnauth::Actor {
  explicit TestActor(std::string sid) : sid(std::move(sid)) {}
  base::Error CheckProfileAccess(const vav::LoginProfileView&, vav::ipnauth::ProfileAccess,
                                 const vav::ipnauth::AuditLogFunc&) override {
    return nullptr;
  }
  std::pair<vav::ipnauth::ClientID, bool> ClientID() const override { return {}; }
  base::Context Context() const override { return base::Background(); }
  bool IsLocalAdmin(std::string_view) const override { return IsLocalSystem(); }
  bool IsLocalSystem() const override { return sid == vav::ipnauth::kLocalSystemSID; }
  vav::WindowsUserID UserID() const override { return vav::WindowsUserID(sid); }
  base::Result<std::string> Username() override { return "LAPI\\" + sid; }
  std::string sid;
};

// Policy that answers AllowLarkspiredRestart as the test sets it.
struct TestPolicy final : util::syspolicy::policyclient::NoPolicyClient {
  std::pair<bool, base::Error> GetBoolean(const util::syspolicy::policyclient::Key& key,
                                          bool def) override {
    if (key == util::syspolicy::pkey::AllowLarkspiredRestart) return {allowRestart.load(), {}};
    return {def, {}};
  }
  std::atomic<bool> allowRestart{false};
};

// A response writer that keeps what it is given.
using RecordingWriter = ::testing::http::Recorder;

// The kinds of caller, each on its own socket.
enum class Caller { System, User, ReadOnly, Nobody, Password };

// What curl saw: status, content type and body.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
};

class LocalAPIFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kPassword = "lapi-secret";

  void SetUp() override {
    if (system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
    bus_ = util::eventbus::New();
    health_ = health::NewTracker(bus_, nullptr);
    policy_ = std::make_shared<TestPolicy>();
    ipnlocal::LocalBackend::Options o;
    o.Logf = [this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::string line;
      base::fmt_detail::Format(line, f, a, nullptr);
      std::lock_guard lk(logMu_);
      logs_.push_back(std::move(line));
    };
    o.PolicyClient = policy_;
    o.Health = health_;
    b_ = std::make_unique<ipnlocal::LocalBackend>(o);
    for (Caller c :
         {Caller::System, Caller::User, Caller::ReadOnly, Caller::Nobody, Caller::Password}) {
      Serve(c);
    }
  }

  void TearDown() override {
    for (auto& [c, s] : served_) {
      (void)s->srv.Close();
      if (s->thread.joinable()) s->thread.join();
      ::unlink(s->path.c_str());
    }
    served_.clear();
    if (b_) b_->Shutdown();
    b_.reset();
    if (bus_) bus_->Close();
  }

  // The handler a request on c's socket gets: what the VAV server would build for that caller.
  Handler HandlerFor(Caller c) {
    std::string sid = c == Caller::System ? std::string(vav::ipnauth::kLocalSystemSID)
                                          : "S-1-5-21-lapi-" + std::to_string(int(c));
    Handler h = NewHandler(std::make_shared<TestActor>(sid), b_.get(), b_->Logf(), {});
    h.SetEventBusForTest(bus_);
    h.PermitRead = c != Caller::Nobody;
    h.PermitWrite = c == Caller::System || c == Caller::User || c == Caller::Password;
    if (c == Caller::Password) h.RequiredPassword = std::string(kPassword);
    return h;
  }

  const std::string& SocketPath(Caller c) { return served_.at(c)->path; }

  // Runs curl on c's socket with the extra arguments args for path (below the LocalAPI
  // host); a body after "-d" is sent as given.
  Answer Curl(Caller c, const std::string& args, const std::string& path) {
    auto [rc, out] = testing::nettest::Shell(
        "curl -s --max-time 60 -w '\\n%{http_code} %{content_type}' --unix-socket " +
        SocketPath(c) + " " + args + " 'http://larkspire-localapi" + path + "'");
    Answer a;
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.body = out.substr(0, nl);
    std::string tail = out.substr(nl + 1);
    size_t sp = tail.find(' ');
    a.status = std::atoi(tail.substr(0, sp).c_str());
    if (sp != std::string::npos) a.contentType = tail.substr(sp + 1);
    return a;
  }

  // The log lines so far.
  std::vector<std::string> Logs() {
    std::lock_guard lk(logMu_);
    return logs_;
  }

  std::shared_ptr<util::eventbus::Bus> bus_;
  std::shared_ptr<health::Tracker> health_;
  std::shared_ptr<TestPolicy> policy_;
  std::unique_ptr<ipnlocal::LocalBackend> b_;

 private:
  struct Served {
    std::string path;
    std::unique_ptr<base::net::Listener> listener;
    base::http::Server srv;
    std::thread thread;
  };

  void Serve(Caller c) {
    auto s = std::make_unique<Served>();
    s->path = ::testing::TmpDir() + "/lapi-" + std::to_string(getpid()) + "-" +
              std::to_string(int(c)) + ".sock";
    ::unlink(s->path.c_str());
    auto l = base::net::Listen("unix", s->path);
    ASSERT_TRUE(l.has_value()) << l.error().String();
    s->listener = std::move(*l);
    s->srv.Handler = [this, c](base::http::ResponseWriter& w, base::http::Request& r) {
      Handler h = HandlerFor(c);
      h.ServeHTTP(w, r);
    };
    Served* raw = s.get();
    s->thread = std::thread([raw] { (void)raw->srv.Serve(*raw->listener); });
    served_[c] = std::move(s);
  }

  std::mutex logMu_;
  std::vector<std::string> logs_;
  std::map<Caller, std::unique_ptr<Served>> served_;
};

}  // namespace localapi::testutil
