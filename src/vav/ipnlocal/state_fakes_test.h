// Test support for the state machine, login and profile tests: a recording engine, a scripted
// coordination client, actors of real accounts, a watcher of the VAV bus, and a backend wired to
// them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "control/controlclient/client.h"
#include "health/tracker.h"
#include "types/logger/capture_test.h"
#include "types/persist/persist.h"
#include "vav/ipnlocal/bus_watcher_test.h"
#include "vav/ipnlocal/fake_engine_test_util.h"
#include "vav/ipnlocal/local_backend.h"
#include "wgengine/wgengine.h"
#include "winapi/sid.h"

namespace ipnlocal {

// Reaches the backend state that tests set up or inspect.
struct StateTestPeer {
  // The map is stored and the state machine run under one hold of the lock, so no other holder of
  // mu_ sees the new map with the old state. A null map drops the current one.
  static void SetNetMap(LocalBackend& b, std::shared_ptr<const types::netmap::NetworkMap> nm) {
    std::lock_guard lk(b.mu_);
    b.setNetMapLocked(std::move(nm));
    b.stateMachineLocked();
  }
  // Changes the peer count and leaves the relay count of the last status alone. From Starting with
  // an authorised map, 0 stays in Starting and 2 moves to Running.
  static void SetEngineLive(LocalBackend& b, int live) {
    std::lock_guard lk(b.mu_);
    b.engineStatus_.NumLive = live;
    b.stateMachineLocked();
  }
  static void RunStateMachine(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    b.stateMachineLocked();
  }
  // Stores the URL and its time without running the state machine, so the state doesn't change
  // until something else runs it.
  static void SetAuthURL(LocalBackend& b, std::string url, base::Time at) {
    std::lock_guard lk(b.mu_);
    b.authURL_ = std::move(url);
    b.authURLTime_ = at;
  }
  static std::string AuthURL(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.authURL_;
  }
  // Sets the flag alone. A test that wants the expiry to show in the state has to call
  // RunStateMachine afterwards.
  static void SetKeyExpired(LocalBackend& b, bool v) {
    std::lock_guard lk(b.mu_);
    b.keyExpired_ = v;
  }
  static bool Blocked(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.blocked_;
  }
  static void SetBlocked(LocalBackend& b, bool v) {
    std::lock_guard lk(b.mu_);
    b.blocked_ = v;
  }
  // An empty plan is enough, since HasDialPlan asks only whether one is stored. Both go through
  // the holder's own Store and Load and don't take mu_.
  static void SetDialPlan(LocalBackend& b) {
    b.dialPlan_.Store(std::make_shared<const larkcfg::ControlDialPlan>());
  }
  static bool HasDialPlan(LocalBackend& b) { return b.dialPlan_.Load() != nullptr; }
  // Gives four fields values that PerProfileFlagsClear would reject, so a later clear result
  // proves they were reset. The two methods must list the same fields: one set here but not
  // checked there would go unnoticed.
  static void SetPerProfileFlags(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    b.lastServeConfJSON_ = std::make_shared<const std::string>("{}");
    b.lastSuggestedExitNode_ = larkcfg::StableNodeID("nEXIT");
    b.keyExpired_ = true;
    b.overrideExitNodePolicy_ = true;
  }
  static bool PerProfileFlagsClear(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return !b.lastServeConfJSON_ && b.lastSuggestedExitNode_.IsZero() && !b.keyExpired_ &&
           !b.overrideExitNodePolicy_;
  }
  // Hands back the client that was removed, or null when there was none. The result outlives the
  // lock, so a client whose last reference it is gets destroyed after mu_ is released.
  static std::shared_ptr<control::controlclient::Client> ResetControlClient(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.resetControlClientLocked();
  }
  // Returns a reference without taking mu_, so a test must not use it while another thread may be
  // changing profiles.
  static profileManager& PM(LocalBackend& b) { return *b.pm_; }
  static std::string BoundUser(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.pm_->CurrentUserID().String();
  }
  // The pointer is not owned and is read under the lock, but used after it. It stays good only
  // while something, such as the fixture's clients list, keeps the client alive.
  static control::controlclient::Client* CC(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.cc_.get();
  }
};

namespace statetest {

using namespace std::chrono_literals;

// An engine that counts what the state machine asks of it.
struct RecordingEngine final : testutil::NopEngine {
  // A configuration without addresses is what counts as taking the engine down. The call is
  // counted before reconfigErr is returned, so a failing reconfiguration still shows in
  // emptyReconfigs.
  base::Error Reconfig(const wgengine::wgcfg::Config& cfg, const wgengine::router::Config*,
                       net::dns::ConfigView) override {
    if (cfg.Addresses.empty()) emptyReconfigs++;
    return reconfigErr;
  }
  void RequestStatus() override { statusRequests++; }
  base::Result<wgengine::Status> ResetAndStop() override {
    resetAndStops++;
    return wgengine::Status{};
  }

  // Atomic because the backend may call the engine from a thread other than the one the test reads
  // on.
  std::atomic<int> emptyReconfigs{0};
  std::atomic<int> statusRequests{0};
  std::atomic<int> resetAndStops{0};
  // Null means success. It has no lock, so set it before the backend can call Reconfig.
  base::Error reconfigErr;
};

// A coordination client that records the backend's calls and answers as scripted.
struct ScriptedClient final : control::controlclient::Client {
  bool AuthCantContinue() override { return authCantContinue.load(); }
  int64_t ClientID() override { return 1; }
  void Login(control::controlclient::LoginFlags flags) override {
    std::lock_guard lk(mu);
    logins.push_back(flags);
  }
  // Counts the attempt whether or not it succeeds; logoutErr, null by default, decides the answer.
  base::Error Logout(const base::Context&) override {
    std::lock_guard lk(mu);
    logouts++;
    return logoutErr;
  }
  void SetDiscoPublicKey(const types::key::DiscoPublic&) override {}
  void SetHostinfo(const larkcfg::Hostinfo*) override {}
  void SetIPForwardingBroken(bool) override {}
  void SetNetInfo(const larkcfg::NetInfo*) override {}
  void SetPaused(bool p) override { paused.store(p); }
  void SetLKAHead(const std::string&) override {}
  void Shutdown() override { shutdowns++; }
  void UpdateEndpoints(const std::vector<larkcfg::Endpoint>&) override {}

  // Copies under the lock, so the test can compare the list while the backend is still free to
  // call Login.
  std::vector<control::controlclient::LoginFlags> Logins() {
    std::lock_guard lk(mu);
    return logins;
  }

  std::atomic<bool> authCantContinue{false};
  std::atomic<bool> paused{false};
  std::atomic<int> shutdowns{0};
  std::mutex mu;
  std::vector<control::controlclient::LoginFlags> logins;  // guarded by mu
  int logouts = 0;                                         // guarded by mu
  base::Error logoutErr;                                   // guarded by mu
};

// An actor of a real account of this machine (by uid; 0 is LocalSystem) and one client.
struct AccountActor final : vav::ipnauth::Actor {
  AccountActor(uid_t uid, int pid) : sid(winapi::UserSID(uid).String()), pid(pid) {}
  // Takes a SID string directly, for tests that hold a SID rather than a uid.
  AccountActor(std::string sid, int pid) : sid(std::move(sid)), pid(pid) {}
  base::Error CheckProfileAccess(const vav::LoginProfileView&, vav::ipnauth::ProfileAccess,
                                 const vav::ipnauth::AuditLogFunc&) override {
    return nullptr;
  }
  // The identity comes from pid alone, so two actors with the same pid count as one client even if
  // their accounts differ.
  std::pair<vav::ipnauth::ClientID, bool> ClientID() const override {
    return {vav::ipnauth::ClientID::FromPID(pid), true};
  }
  base::Context Context() const override { return base::Background(); }
  bool IsLocalAdmin(std::string_view) const override { return false; }
  bool IsLocalSystem() const override { return sid == winapi::kLocalSystemSID; }
  vav::WindowsUserID UserID() const override { return vav::WindowsUserID(sid); }
  // Asks the machine's account database, so a SID without an account there yields the lookup's
  // error, not an empty name.
  base::Result<std::string> Username() override {
    auto u = winapi::LookupUserBySID(sid);
    if (!u) return base::Unexpected(u.error());
    return u->Username;
  }
  std::string sid;
  int pid;
};

// Records the messages one VAV-bus watch of actor receives, on its own thread.
struct BusWatch : testutil::BusWatcher {
  BusWatch(LocalBackend& b, std::shared_ptr<vav::ipnauth::Actor> actor)
      : BusWatcher(b, vav::NotifyWatchOpt{}, std::move(actor)) {}
};

// Preferences of a login of user on controlURL that wants to run.
inline vav::PrefsView LoggedIn(int64_t user, bool wantRunning = true, std::string controlURL = "") {
  auto p = vav::NewPrefs();
  p->WantRunning = wantRunning;
  p->LoggedOut = false;
  p->ControlURL = std::move(controlURL);
  auto persist = std::make_shared<types::persist::Persist>();
  persist->PrivateNodeKey = types::key::NewNode();
  persist->UserProfile.ID = larkcfg::UserID(user);
  persist->UserProfile.LoginName = "user" + std::to_string(user) + "@example.com";
  persist->NodeID = larkcfg::StableNodeID("n" + std::to_string(user));
  p->Persist = persist;
  return p->View();
}

// A backend over the recording engine whose coordination clients are ScriptedClients.
class BackendTest : public ::testing::Test {
 protected:
  // The bus's router and clients refer to one another: only Close ends them.
  ~BackendTest() override {
    // The backend goes before the bus closes, so it is still running on an open bus while it shuts
    // down.
    b.reset();
    bus->Close();
  }
  void SetUp() override {
    // The test and the backend share this tracker, so a warning raised through ht reaches the
    // state machine's inputs.
    ht = health::NewTracker(bus, &clock);
    LocalBackend::Options o;
    o.Logf = logs.Logf();
    o.Clock = &clock;
    o.Health = ht;
    o.Engine = engine;
    b = std::make_unique<LocalBackend>(std::move(o));
    // Installed before a test body runs, so the client made during Start is already a scripted
    // one.
    b->SetControlClientGetterForTesting(
        [this](const control::controlclient::Options&)
            -> base::Result<std::shared_ptr<control::controlclient::Client>> {
          // Each request gets a new client, and the list keeps old ones alive, so a test can still
          // read the calls and shutdowns of a client the backend has dropped.
          auto c = std::make_shared<ScriptedClient>();
          std::lock_guard lk(clientsMu);
          clients.push_back(c);
          return c;
        });
  }
  // The newest coordination client the backend made.
  std::shared_ptr<ScriptedClient> LastClient() {
    std::lock_guard lk(clientsMu);
    return clients.empty() ? nullptr : clients.back();
  }
  size_t NumClients() {
    std::lock_guard lk(clientsMu);
    return clients.size();
  }

  // The clock is declared first and so destroyed last: the tracker and the backend hold plain
  // pointers to it.
  base::FakeClock clock;
  types::logger::testing::Capture logs;
  std::shared_ptr<util::eventbus::Bus> bus = util::eventbus::New();
  std::shared_ptr<health::Tracker> ht;
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  std::unique_ptr<LocalBackend> b;
  std::mutex clientsMu;
  std::vector<std::shared_ptr<ScriptedClient>> clients;  // guarded by clientsMu
};

}  // namespace statetest
}  // namespace ipnlocal
