// Fixtures of the status, peer-state, ping and event tests: network maps built by hand, a
// scriptable engine, and access to the backend's private operations.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/netip/netip.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/node.h"
#include "larkcfg/user.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "vav/ipnlocal/bus_watcher_test.h"
#include "vav/ipnlocal/fake_engine_test_util.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

// The backend's private operations, for the tests.
struct SurfaceTestPeer {
  // Takes mu_ itself, so the caller must not hold it. The same goes for the other helpers here
  // that lock.
  static void SetState(LocalBackend& b, vav::State s) {
    std::lock_guard lk(b.mu_);
    b.setStateLocked(s);
  }
  // Takes no lock, unlike SetControlClient, so call it while no other thread is using the backend.
  static void SetSys(LocalBackend& b, std::shared_ptr<lkd::System> sys) { b.sys_ = std::move(sys); }
  static void SetControlClient(LocalBackend& b, std::shared_ptr<control::controlclient::Client> c) {
    std::lock_guard lk(b.mu_);
    b.cc_ = std::move(c);
  }
  static void InstallEngineCallbacks(LocalBackend& b) { b.installPeerWGCallbacks(); }
  static void LinkChange(LocalBackend& b, const net::netmon::ChangeDelta& d) { b.linkChange(d); }
  // The preferences are read and the decision made under one hold of mu_, so they cannot change in
  // between.
  static bool ShouldPause(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.shouldPauseControlClientLocked(b.pm_->CurrentPrefs());
  }
  static base::Error InitFromConfig(LocalBackend& b,
                                    std::shared_ptr<const vav::conffile::Config> c) {
    std::lock_guard lk(b.mu_);
    return b.initPrefsFromConfig(std::move(c));
  }
  static std::pair<std::string, bool> WGName(LocalBackend& b, const std::string& s) {
    return b.lookupPeerWireGuardString(s);
  }
  // Returns a copy made under mu_, which the test can inspect after the lock is released. Later
  // changes in the backend do not show up in it.
  static std::map<larkcfg::StableNodeID, vav::PeerState> PeerWGState(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.peerWGState_;
  }
  // Gives the queue 10 s to finish, so stuck work ends in an error instead of hanging the test.
  // mu_ is not taken here, which leaves it free for queued work.
  static base::Error WaitPeerQueue(LocalBackend& b) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
    base::Error err = b.peerWGStateQueue_.Wait(ctx);
    cancel();
    return err;
  }
  // The reference points into the backend and must not outlive it.
  static vav::StateStore& Store(LocalBackend& b) { return *b.store_; }
  static void RestoreDebugLogging(LocalBackend& b) { b.restoreComponentDebugLogging(); }
  static base::Error InitExtensions(LocalBackend& b, std::vector<const ipnext::Definition*> defs) {
    return b.initExtensionHost(std::move(defs));
  }
  // Reports a move of the home region from old to now, as a single update with the previous region
  // first.
  static void HomeVARU(LocalBackend& b, int64_t old, int64_t now) {
    b.onHomeVARUUpdate({larkcfg::VARURegionID(old), larkcfg::VARURegionID(now)});
  }
  static int64_t HomeVARUOf(LocalBackend& b) { return b.currentNode()->homeVARU().load(); }
};

namespace surfacetest {

inline base::netip::Addr Addr(std::string_view s) { return base::netip::MustParseAddr(s); }
// The parse result is dereferenced unchecked, here and in AddrPort, so pass only well-formed text.
inline base::netip::Prefix Pfx(std::string_view s) { return *base::netip::ParsePrefix(s); }
inline base::netip::AddrPort AddrPort(std::string_view s) { return *base::netip::ParseAddrPort(s); }

// Builds a network map: a self node, peers and user profiles. Each node's key is kept by ID.
struct MapBuilder {
  // Holds the map-wide settings, such as Domain, DNS and the user profiles, which tests may set
  // directly. The self node and the peers are kept apart and added by Build.
  std::shared_ptr<types::netmap::NetworkMap> nm = std::make_shared<types::netmap::NetworkMap>();
  larkcfg::Node self;
  // Ordered by ID, so Build lists the peers in ascending ID whatever order they were added in.
  std::map<int64_t, larkcfg::Node> peers;
  // Filled when a node is added. Assigning another Key to the node afterwards does not update the
  // entry.
  std::map<int64_t, types::key::NodePublic> keys;

  // Makes a node with a stable ID derived from its number, so 2 gives "n2", and a new key whose
  // private half is dropped.
  static larkcfg::Node node(int64_t id, std::string name, std::vector<std::string> addrs) {
    larkcfg::Node n;
    n.ID = larkcfg::NodeID(id);
    n.StableID = larkcfg::StableNodeID("n" + std::to_string(id));
    n.Name = std::move(name);
    n.Key = types::key::NewNode().Public();
    std::vector<base::netip::Prefix> a, allowed;
    for (const auto& s : addrs) {
      base::netip::Prefix p = Pfx(s);
      allowed.push_back(p);
      if (p.IsSingleIP()) a.push_back(p);
    }
    n.Addresses = a;
    n.AllowedIPs = allowed;
    return n;
  }
  // Replaces the whole self node, so capabilities or edits made before this call are lost. The
  // returned reference allows further changes until Build.
  larkcfg::Node& Self(int64_t id, std::string name, std::vector<std::string> addrs) {
    self = node(id, std::move(name), std::move(addrs));
    self.User = larkcfg::UserID(10);
    keys[id] = self.Key;
    return self;
  }
  void SelfCaps(std::vector<std::string> caps) {
    // Each capability is stored without values. The names are moved out of the by-value list, and
    // a repeated name leaves one entry.
    for (auto& c : caps) self.CapMap.emplace(std::move(c), std::nullopt);
  }
  larkcfg::Node& Peer(int64_t id, std::string name, std::vector<std::string> addrs) {
    // Using an ID again overwrites that peer and its key. The returned reference survives adding
    // other peers, since std::map does not move its elements.
    larkcfg::Node& n = peers[id] = node(id, std::move(name), std::move(addrs));
    n.User = larkcfg::UserID(20);
    keys[id] = n.Key;
    return n;
  }
  // Replaces the node's entire Hostinfo, not just its services, so node 3 ends up with host name
  // "host-3" and OS "linux".
  static void Services(larkcfg::Node& n, std::vector<std::pair<std::string_view, uint16_t>> s) {
    larkcfg::Hostinfo hi;
    hi.Hostname = "host-" + std::to_string(n.ID.value());
    hi.OS = "linux";
    // The list is optional and must exist before entries can be appended.
    hi.Services.emplace();
    for (auto [proto, port] : s) hi.Services->push_back({std::string(proto), port, ""});
    n.Hostinfo = larkcfg::HostinfoView(std::make_shared<const larkcfg::Hostinfo>(hi));
  }
  void User(int64_t id, std::string login, std::vector<std::string> groups = {}) {
    larkcfg::UserProfile up;
    up.ID = larkcfg::UserID(id);
    up.LoginName = std::move(login);
    up.Groups = std::move(groups);
    // Profiles are keyed by user ID; a second call with the same ID replaces the first.
    nm->UserProfiles[up.ID] =
        larkcfg::UserProfileView(std::make_shared<const larkcfg::UserProfile>(up));
  }
  // Throws for an ID that was never added, so a mistyped ID fails the test at once.
  types::key::NodePublic Key(int64_t id) const { return keys.at(id); }
  // A new map each time: an installed map is shared and never changed.
  std::shared_ptr<const types::netmap::NetworkMap> Build() const {
    // Copies the settings, so later edits to nm do not alter a map already handed out.
    auto out = std::make_shared<types::netmap::NetworkMap>(*nm);
    out->SelfNode = larkcfg::NodeView(std::make_shared<const larkcfg::Node>(self));
    out->NodeKey = self.Key;
    // Peers come only from the builder's own list; entries placed directly in nm->Peers are
    // discarded.
    out->Peers.clear();
    for (const auto& [_, p] : peers) {
      out->Peers.push_back(larkcfg::NodeView(std::make_shared<const larkcfg::Node>(p)));
    }
    return out;
  }
};

// An engine whose pings answer as the test says and which hands its session-state callback
// to the test. Everything else does nothing.
struct ScriptedEngine final : testutil::NopEngine {
  using PingCB = std::function<void(const vav::ipnstate::PingResult&)>;
  void Ping(const base::netip::Addr& ip, const larkcfg::PingType& t, int, PingCB cb) override {
    std::lock_guard lk(mu);
    pings++;
    // Runs with mu held, so the script must not call back into this engine on the same thread. It
    // decides whether and when cb is called; with no script the ping is only counted and stays
    // unanswered.
    if (onPing) onPing(ip, t, std::move(cb));
  }
  // Keeps the callback for Report. Until one is set, Report does nothing.
  void SetPeerSessionStateFunc(
      std::function<void(const types::key::NodePublic&, wgengine::PeerWireGuardState)> fn)
      override {
    std::lock_guard lk(mu);
    sessionState = std::move(fn);
  }
  void SetWGPeerLookup(std::function<std::optional<std::string>(const std::string&)> fn) override {
    std::lock_guard lk(mu);
    wgLookup = std::move(fn);
  }
  void UpdateStatus(vav::ipnstate::StatusBuilder& sb) override {
    // The engine's own lock is held while it fills its part, as the real one does.
    std::lock_guard lk(mu);
    for (const auto& k : statusPeers) {
      auto ps = std::make_shared<vav::ipnstate::PeerStatus>();
      ps->CurAddr = "192.0.2.1:41641";
      ps->InEngine = true;
      sb.AddPeer(k, std::move(ps));
    }
  }
  // Reports a session state as the device would: from the engine's own task, holding its lock.
  void Report(const types::key::NodePublic& k, wgengine::PeerWireGuardState s) {
    // The callback runs inside this lock. As std::mutex is not recursive, a callback that called
    // Ping or UpdateStatus on the same thread would deadlock.
    std::lock_guard lk(mu);
    if (sessionState) sessionState(k, s);
  }

  // Guards the fields below. They are public, so a test that touches them while another thread may
  // be using the engine must take it too.
  std::mutex mu;
  std::function<void(const base::netip::Addr&, const larkcfg::PingType&, PingCB)> onPing;
  std::function<void(const types::key::NodePublic&, wgengine::PeerWireGuardState)> sessionState;
  std::function<std::optional<std::string>(const std::string&)> wgLookup;
  std::vector<types::key::NodePublic> statusPeers;
  int pings = 0;
};

using Watcher = testutil::BusWatcher;

}  // namespace surfacetest
}  // namespace ipnlocal
