// Fixtures of the backend-core tests: a registry holding the real engine (fake TUN device,
// static network monitor, real magic socket on loopback), an in-memory state store, and a
// recording coordination client made through the backend's factory.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/controlclient/client.h"
#include "lkd/lkd.h"
#include "net/dns/manager.h"
#include "net/lkdial/lkdial.h"
#include "net/lktun/lktun.h"
#include "net/netmon/netmon.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"
#include "util/usermetric/usermetric.h"
#include "vav/ipnlocal/bus_watcher_test.h"
#include "vav/ipnlocal/engine_system_test_util.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/store/mem/mem.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/router/router.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

// Reaches the record for the tests.
struct CoreTestPeer {
  // Start is called without mu_, as are the other entry points forwarded here. Helpers that touch
  // fields guarded by mu_, or call a method ending in Locked, take the lock themselves.
  static base::Error Start(LocalBackend& b, const vav::Options& o) { return b.Start(o); }
  // Has to be in place before Start, which makes the client through this generator.
  static void SetCCGen(LocalBackend& b, ControlClientGenerator gen) {
    std::lock_guard lk(b.mu_);
    b.ccGen_ = std::move(gen);
  }
  // Returns shared ownership, so the client outlives its replacement in the backend for as long as
  // the caller keeps the result.
  static std::shared_ptr<control::controlclient::Client> CC(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.cc_;
  }
  // The flag is atomic and needs no lock.
  static bool IgnoreUpdates(LocalBackend& b) { return b.ignoreControlClientUpdates_.load(); }
  static void HandleC2N(LocalBackend& b, base::http::ResponseWriter& w, base::http::Request& r) {
    b.handleC2N(w, r);
  }
  static void SetServeConfig(LocalBackend& b, vav::ServeConfigView sc) {
    std::lock_guard lk(b.mu_);
    b.serveConfig_ = std::move(sc);
  }
  static bool ALPNCert(LocalBackend& b, const base::tls::ClientHelloInfo& h) {
    return b.getACMETLSALPNCert(h).second;
  }
  static bool ALPNProto(LocalBackend& b, const base::tls::ClientHelloInfo& h) {
    return b.getACMETLSALPNProto(h).second;
  }
  static void UpdateCertRefreshLoop(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    b.updateCertRefreshLoopLocked();
  }
  static void SetConf(LocalBackend& b, std::shared_ptr<const vav::conffile::Config> c) {
    std::lock_guard lk(b.mu_);
    b.conf_ = std::move(c);
  }
  // Writes the field alone; none of the work of a real state change is done.
  static void SetState(LocalBackend& b, vav::State s) {
    std::lock_guard lk(b.mu_);
    b.state_ = s;
  }
  // Sets the flag without a map. The next status that carries a map works it out afresh and
  // overwrites this value.
  static void SetKeyExpired(LocalBackend& b, bool v) {
    std::lock_guard lk(b.mu_);
    b.keyExpired_ = v;
  }
  static bool Blocked(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.blocked_;
  }
  static void SetAuthActor(LocalBackend& b, std::shared_ptr<vav::ipnauth::Actor> a) {
    std::lock_guard lk(b.mu_);
    b.authActor_ = std::move(a);
  }
  static std::string AuthURL(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.authURL_;
  }
  // Despite its name, this takes mu_ itself, so the caller must not hold it.
  static void SetAuthURLLocked(LocalBackend& b, const std::string& url) {
    std::lock_guard lk(b.mu_);
    b.setAuthURLLocked(url);
  }
  static bool ValidURL(LocalBackend& b, const std::string& url) {
    std::lock_guard lk(b.mu_);
    return b.validPopBrowserURLLocked(url);
  }
  static base::Error InitMachineKey(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.initMachineKeyLocked();
  }
  static base::Error ClearMachineKey(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.clearMachineKeyLocked();
  }
  static vav::StateStore& Store(LocalBackend& b) { return *b.store_; }
  static void SetStatus(LocalBackend& b, control::controlclient::Client* c,
                        const control::controlclient::Status& st) {
    b.SetControlClientStatus(c, st);
  }
  // The hook runs while mu_ is released for the network-lock sync, so it may call entry points
  // that lock mu_, such as Start.
  static void SetLKASyncHook(LocalBackend& b, std::function<void()> f) {
    std::lock_guard lk(b.mu_);
    b.testHookLKASync_ = std::move(f);
  }
  static void EngineStatus(LocalBackend& b, const wgengine::Status* s, base::Error err) {
    b.setWgengineStatus(s, std::move(err));
  }
  static vav::EngineStatus LastEngineStatus(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.engineStatus_;
  }
  static std::shared_ptr<const types::persist::Persist> UnsanitizedPersist(LocalBackend& b) {
    return b.unsanitizedPersist();
  }
  static void SavePrefs(LocalBackend& b, const vav::PrefsView& p) {
    std::lock_guard lk(b.mu_);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(b.pm_->SetPrefs(p, vav::NetworkProfile{}), nullptr);
  }
  // Read straight from the profile manager, without the key stripping that preferences go through
  // before they are sent to watchers.
  static vav::PrefsView RawPrefs(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.pm_->CurrentPrefs();
  }
  static control::controlclient::LoginFlags Flags(LocalBackend& b) { return b.loginFlags_; }
  static base::Result<bool> GenAttestation(types::persist::Persist& p,
                                           const types::logger::Logf& logf) {
    return LocalBackend::generateAttestationKeyIfEmpty(p, logf);
  }
};

namespace coretest {

// Writes s on c; false when the write failed.
inline bool Send(base::net::Conn& c, std::string_view s) {
  return !c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())).err;
}

// Reads c until the other end ends it or limit passes: what came, and whether it ended in time.
inline std::pair<std::string, bool> ReadToEnd(base::net::Conn& c, base::Duration limit) {
  (void)c.SetReadDeadline(base::Now().Add(limit));
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto [n, err] = c.Read(buf);
    // Bytes are appended before the error is looked at, so data that comes together with the final
    // error is kept.
    got.append(reinterpret_cast<const char*>(buf), n);
    // Any error other than a timeout counts as the other end having finished, a reset as well as a
    // normal end.
    if (err) return {got, !base::net::IsTimeout(err)};
  }
}

using namespace std::chrono_literals;

// Log lines, safe to read while the backend writes them.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  types::logger::Logf Logf() {
    // The returned logger captures this object, so the Logs must outlive everything that logs
    // through it.
    return [this](std::string_view f, std::span<const types::logger::Arg> a) {
      // Formatted before the lock is taken, so an argument writer that itself logs would not block
      // on mu.
      auto line = types::logger::FormatLine(f, a);
      std::lock_guard lk(mu);
      lines.push_back(std::move(line));
    };
  }
  // Each log call is one entry even when its text has line breaks, so s may span lines, as the
  // netmap diff check does. It cannot match across two calls.
  bool Has(std::string_view s) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// A coordination client that records what the backend asks of it.
struct FakeClient final : control::controlclient::Client {
  explicit FakeClient(control::controlclient::Options o) : opts(std::move(o)) {}
  bool AuthCantContinue() override { return false; }
  int64_t ClientID() override { return 1; }
  void Login(control::controlclient::LoginFlags f) override {
    // The flags are part of the record: a login with flags 0 is stored as Login:0.
    Record("Login:" + std::to_string(f));
  }
  base::Error Logout(const base::Context&) override {
    Record("Logout");
    return nullptr;
  }
  // Setters with an empty body leave no trace in calls, so a test cannot count them.
  void SetDiscoPublicKey(const types::key::DiscoPublic&) override {}
  void SetHostinfo(const larkcfg::Hostinfo*) override { Record("SetHostinfo"); }
  void SetIPForwardingBroken(bool) override {}
  void SetNetInfo(const larkcfg::NetInfo*) override {}
  void SetPaused(bool) override {}
  void SetLKAHead(const std::string&) override { Record("SetLKAHead"); }
  void Shutdown() override { Record("Shutdown"); }
  void UpdateEndpoints(const std::vector<larkcfg::Endpoint>& eps) override {
    // Only the number of endpoints is kept: three of them give UpdateEndpoints:3.
    Record("UpdateEndpoints:" + std::to_string(eps.size()));
  }

  void Record(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so callers can walk it while the backend goes on
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  int Count(std::string_view s) {
    int n = 0;
    // Matches whole entries, so Login does not count Login:0; the flags have to be given too.
    for (const auto& c : Calls()) n += c == s;
    return n;
  }

  control::controlclient::Options opts;
  std::mutex mu;
  std::vector<std::string> calls;
};

// A registry with the real engine over the fake TUN device and an in-memory store.
struct Node {
  // Members are destroyed in reverse order, so the logs, declared first, are still there while the
  // engine and the backend release their loggers.
  Logs logs;
  std::shared_ptr<lkd::System> sys = lkd::NewSystem();
  // The engine is given a pointer to this registry, so it has to stay declared ahead of eng.
  util::usermetric::Registry metrics;
  std::shared_ptr<vav::store::mem::Store> store = std::make_shared<vav::store::mem::Store>();
  std::shared_ptr<vav::StateStore> fileStore;  // when set before building, used in place of store
  std::shared_ptr<wgengine::Engine> eng;
  std::shared_ptr<LocalBackend> b;
  std::vector<FakeClient*> clients;  // owned by the backend's cc_ or shut down
  std::mutex clientsMu;

  base::Error BuildEngine() {
    auto e = testutil::NewEngineIn(sys, logs.Logf(), &metrics);
    if (!e) return e.error();
    eng = *e;
    // The cast gives both branches the same pointer type. Whichever store is chosen is registered
    // under the StateStore interface.
    sys->Set(fileStore ? fileStore : std::static_pointer_cast<vav::StateStore>(store));
    return nullptr;
  }

  // The engine and the store have to be registered in sys before the backend is built from it. On
  // failure b stays null, which the destructor allows for.
  base::Error Build(control::controlclient::LoginFlags flags = 0) {
    if (base::Error err = BuildEngine()) return err;
    auto lb = LocalBackend::NewLocalBackend(logs.Logf(), "be-log-id", sys, flags);
    if (!lb) return lb.error();
    b = *lb;
    // The generator captures this Node, so the Node must stay at its address for as long as the
    // backend may make clients.
    CoreTestPeer::SetCCGen(*b,
                           [this](const control::controlclient::Options& o)
                               -> base::Result<std::shared_ptr<control::controlclient::Client>> {
                             auto c = std::make_shared<FakeClient>(o);
                             // Clients are made on whichever thread the backend uses, while the
                             // test may be reading the list.
                             std::lock_guard lk(clientsMu);
                             clients.push_back(c.get());
                             // This second owner keeps the bare pointers in clients usable after
                             // the backend has replaced or dropped a client.
                             keep.push_back(c);
                             return std::shared_ptr<control::controlclient::Client>(c);
                           });
    return nullptr;
  }
  // Index 0 is the first client made. An index past the end gives null instead of failing, so a
  // test can poll for a client that does not exist yet.
  FakeClient* Client(size_t i) {
    std::lock_guard lk(clientsMu);
    return i < clients.size() ? clients[i] : nullptr;
  }
  size_t NumClients() {
    std::lock_guard lk(clientsMu);
    return clients.size();
  }
  ~Node() {
    // The order matters: the backend is shut down and released while the bus is still open, and
    // the bus is closed last. b is null when Build failed or only BuildEngine ran.
    if (b) b->Shutdown();
    b.reset();
    if (auto bus = sys->Bus.Get()) bus->Close();
  }
  // Lives until after the destructor body, so calls made during Shutdown still reach valid
  // clients.
  std::vector<std::shared_ptr<FakeClient>> keep;
};

using Watcher = testutil::BusWatcher;

// Waits until pred holds, at most limit.
template <class P>
bool WaitFor(P pred, std::chrono::milliseconds limit = 5s) {
  // The default of 5 s gives 500 rounds of 10 ms. Time spent in pred is not counted, so a slow
  // pred stretches the wait.
  for (auto i = limit / 10ms; i > 0; --i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the final sleep. It is also the only check when limit is under 10 ms.
  return pred();
}

}  // namespace coretest
}  // namespace ipnlocal
