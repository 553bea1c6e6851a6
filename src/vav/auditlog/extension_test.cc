// The auditlog extension on the backend's extension host: a logger per coordination client,
// the current one serving the audit function, and what profile changes do to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "types/logger/capture_test.h"
#include "vav/auditlog/auditlog.h"
#include "vav/ipnlocal/extension_host.h"
#include "vav/ipnserver/idle_backend_test.h"
#include "vav/prefs.h"

namespace auditlog {
namespace {

class fakeBackend final : public ipnlocal::Backend {
 public:
  explicit fakeBackend(std::string root) : root_(std::move(root)) {}
  base::Clock& Clock() override { return base::RealClock(); }
  lkd::System* Sys() override { return nullptr; }
  std::string LarkspireVarRoot() override { return root_; }
  ipnext::NodeBackend& NodeBackend() override { std::abort(); }
  void SendNotify(const vav::Notify&) override {}
  void SwitchToBestProfile(const std::string&) override {}
  void authReconfig() override {}

 private:
  std::string root_;
};

// A coordination client that records what it is asked to send.
class sendingClient final : public ipnserver::testutil::IdleClient, public Transport {
 public:
  base::Error SendAuditLog(const base::Context&, const larkcfg::AuditLogRequest& r) override {
    std::lock_guard lk(mu);
    sent.push_back(r.Details);
    return nullptr;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::string> sent;  // guarded by mu
};

vav::LoginProfileView profile(const char* id) {
  vav::LoginProfile p;
  p.ID = vav::ProfileID(id);
  return p.View();
}

class AuditExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Registered());
    const ipnext::Definition* def = nullptr;
    for (const auto* d : ipnext::Extensions())
      if (d->Name() == "auditlog") def = d;
    ASSERT_NE(def, nullptr);
    std::filesystem::create_directories(dir_);
    auto h = ipnlocal::ExtensionHost::newExtensionHost(logs_.Logf(), backend_,
                                                       std::vector<const ipnext::Definition*>{def});
    ASSERT_TRUE(h) << h.error().String();
    host_ = std::move(*h);
    host_->Init();
  }
  void TearDown() override {
    if (host_) host_->Shutdown();
    std::filesystem::remove_all(dir_);
  }
  base::Error Audit(std::string_view details) {
    return host_->AuditLogger()("DISCONNECT_NODE", details);
  }

  // The store file is fixed once per process, so every test shares this directory.
  const std::string dir_ = ::testing::TempDir() + "/auditlog-ext-" + std::to_string(::getpid());
  types::logger::testing::Capture logs_;
  fakeBackend backend_{dir_};
  std::unique_ptr<ipnlocal::ExtensionHost> host_;
};

TEST_F(AuditExtension, CurrentClientsLoggerSendsUntilTheNodeChanges) {
  sendingClient cc;
  auto cleanups = host_->NotifyNewControlClient(cc, profile("p1"));
  ASSERT_EQ(cleanups.size(), 1u);
  ASSERT_FALSE(Audit("first"));
  for (int i = 0; i < 500 && cc.Sent().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cc.Sent(), std::vector<std::string>{"first"});
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/audit-log.json"));

  // The same node under the same ID keeps the logger; another node's profile drops it.
  auto prefs = vav::NewPrefs();
  host_->NotifyProfileChange(profile("p1"), prefs->View(), true);
  EXPECT_FALSE(Audit("same node"));
  host_->NotifyProfileChange(profile("p1"), prefs->View(), true);
  host_->NotifyProfileChange(profile("p2"), prefs->View(), true);
  EXPECT_EQ(
      logs_.Matching("[unexpected] failed to set profile ID: profileID cannot be changed").size(),
      1u);
  host_->NotifyProfileChange(profile("p2"), prefs->View(), false);
  EXPECT_EQ(Audit("orphan").String(), "[unexpected] no audit logger");

  // The client's clean-up stops the logger after one last flush.
  cleanups[0]();
  EXPECT_EQ(logs_.Matching("stopped for profileID: p1").size(), 1u);
  EXPECT_EQ(cc.Sent(), (std::vector<std::string>{"first", "same node"}));
}

TEST_F(AuditExtension, ClientThatCannotSendLeavesNoLogger) {
  ipnserver::testutil::IdleClient cc;
  EXPECT_TRUE(host_->NotifyNewControlClient(cc, profile("p1")).empty());
  EXPECT_EQ(
      logs_.Matching("[unexpected] *ipnserver::testutil::IdleClient cannot be used as transport")
          .size(),
      1u);
  EXPECT_EQ(Audit("x").String(), "[unexpected] no audit logger");
}

}  // namespace
}  // namespace auditlog
