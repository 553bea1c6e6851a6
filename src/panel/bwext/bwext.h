// The backend extension "ostrel": it follows the login profiles, runs the engine-configuration
// agent and the certificate manager for the current profile's device token, applies the Panel's
// engine configuration to the web router, the TCP Service table and the certificate manager,
// decides which inbound packets and flows the network stack takes for the Services, and keeps
// the Service addresses advertised as routes of this node.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "panel/bwconfig/agent.h"
#include "panel/bwconfig/bwconfig.h"
#include "panel/bwconfig/loopback.h"
#include "panel/bwconfig/tokens.h"
#include "panel/svcaddr/svcaddr.h"
#include "panel/svccert/svccert.h"
#include "panel/svcrouter/svcrouter.h"
#include "syncs/rcu_value.h"
#include "syncs/syncs.h"
#include "types/logger/logger.h"
#include "vav/ipnext/ipnext.h"
#include "vav/ipnstate/ipnstate.h"
#include "wgengine/netstack/flowhost.h"

namespace vav {
struct Options;
}

namespace wgengine::netstack {
class Impl;
}

namespace panel::bwext {

// Links the extension's registration into a program and points the network monitor's proxy
// probe at the built-in Panel. Called once from the program's start-up code.
bool Registered();

// 100.96.0.0/12.
const base::netip::Prefix& ServiceRange();
// A single-address prefix whose address lies in the Service range.
bool isServicePrefix(const base::netip::Prefix& p);

class Extension;

// What interceptInbound decides by, read in one read section per call and replaced whole by
// whoever changes a part of it: the applier, the own-address updates and the teardown.
struct interceptState {
  // The TCP Service addresses (all IPv4, in the Service range): their 32-bit values in an
  // open-addressing table probed linearly from a multiplicative hash, at most a quarter full;
  // 0 marks a free slot (0.0.0.0 is never a Service address).
  std::vector<uint32_t> slots = std::vector<uint32_t>(kMinSlots);
  uint32_t shift = 32 - kMinBits;  // slot = hash >> shift
  uint32_t mask = kMinSlots - 1;   // slots.size() - 1
  // The Service range as a mask and value of an address's low word; IPv4 addresses are held
  // IPv4-mapped there, so the same test takes IPv4 and IPv4-mapped addresses.
  uint64_t rangeMask = 0, rangeBase = 1;
  std::vector<uint64_t> self4;           // the node's own IPv4 addresses, as low words
  std::vector<base::netip::Addr> self6;  // and its other addresses
  bool web = false;                      // the web router has a Service
  bool https = false;                    // and takes 443 as well as 80

  static constexpr uint32_t kMinBits = 3, kMinSlots = 1u << kMinBits;
  static constexpr uint32_t kMul = 0x9e3779b1u;

  // Replaces the Service addresses by addrs (IPv4 addresses in the Service range).
  void setServices(const std::vector<base::netip::Addr>& addrs);
  // Replaces the own addresses.
  void setSelf(const std::vector<base::netip::Addr>& addrs);
  // Whether a (an IPv4-mapped form too) is a Service address.
  bool service(const base::netip::Addr& a) const {
    if (a.High64() != 0 || (a.Low64() & rangeMask) != rangeBase) return false;
    const uint32_t v = uint32_t(a.Low64());
    for (uint32_t i = (v * kMul) >> shift;; i = (i + 1) & mask) {
      const uint32_t s = slots[i];
      if (s == v) return true;
      if (s == 0) return false;
    }
  }
  // Whether the web router takes TCP to port of the address a (an IPv4-mapped form too).
  bool routerPort(const base::netip::Addr& a, uint16_t port) const {
    if (!web || (port != 80 && !(port == 443 && https))) return false;
    if (a.High64() == 0 && (a.Low64() >> 32) == 0xffff) {  // IPv4 or IPv4-mapped
      for (uint64_t s : self4) {
        if (s == a.Low64()) return true;
      }
      return false;
    }
    for (const base::netip::Addr& s : self6) {
      if (s == a) return true;
    }
    return false;
  }
};

// Whether c names a sign-in client: at most 32 bytes of a-z, 0-9 and "-".
bool validClient(std::string_view c);

// The two backend operations a Panel login uses.
class loginBackend {
 public:
  virtual ~loginBackend() = default;
  virtual base::Error Start(const vav::Options& opts) = 0;
  virtual base::Error StartLoginInteractive(const base::Context& ctx) = 0;
};

// Logs the backend in to coordURL with authKey as hostName: a fresh preference record that
// wants to run, routes all, takes the DNS settings and refuses incoming connections.
base::Error login(loginBackend& b, const std::string& coordURL, const std::string& authKey,
                  const std::string& hostName);

// What the extension needs of the daemon's backend. The daemon's adapter wraps the LocalBackend;
// none of these may be called while the backend holds its own lock.
class Node : public loginBackend {
 public:
  // The daemon's state directory; empty when there is none.
  virtual std::string VarRoot() = 0;
  // Whether the backend is Running and the node key is not zero; then its text form.
  virtual std::string RunningNodeKey() = 0;
  // The preferences' advertised routes; none without preferences.
  virtual std::optional<std::vector<base::netip::Prefix>> AdvertisedRoutes() = 0;
  // Replaces the advertised routes on behalf of the daemon itself.
  virtual base::Error SetAdvertisedRoutes(std::vector<base::netip::Prefix> routes) = 0;
  // The peers of the backend's status.
  virtual std::vector<vav::ipnstate::PeerStatus> Peers() = 0;
  // A disco ping of ip, ended by ctx.
  virtual base::Result<vav::ipnstate::PingResult> Ping(const base::Context& ctx,
                                                       const base::netip::Addr& ip) = 0;
  // Switches to a new empty login profile.
  virtual base::Error NewProfile() = 0;
  // The RunSSH preference; none without preferences.
  virtual std::optional<bool> RunSSH() = 0;
  // Sets RunSSH on behalf of the daemon itself.
  virtual base::Error SetRunSSH(bool on) = 0;
};

// The process-wide SSH session hook: an SSH server that is part of the build fills it with a
// function that takes the session callback (id, client, SSH user, local user, ended). Nothing
// in this daemon fills it.
using SSHSessionCallback =
    std::function<void(const std::string& id, const base::netip::AddrPort& client,
                       const std::string& sshUser, const std::string& localUser, bool ended)>;
extern syncs::AtomicValue<std::function<void(SSHSessionCallback)>> sshSessionHook;

// The SSH sessions an SSH server reported, kept until a report carrying them went through.
class sshSessions {
 public:
  explicit sshSessions(Extension* e) : e_(e) {}
  void event(const std::string& id, const base::netip::AddrPort& client, const std::string& sshUser,
             const std::string& localUser, bool ended);
  void reset();
  void configure(const std::optional<bwconfig::SSHConfig>& cfg);
  std::pair<std::optional<bwconfig::SSHReport>, std::function<void()>> report();

 private:
  Extension* e_;
  std::mutex mu_;  // guards the members below
  std::optional<std::map<std::string, bwconfig::SSHSession>> open_;
  std::vector<bwconfig::SSHSession> ended_;  // oldest first, at most 200
  bool warned_ = false;
};

// The magic socket's data byte counters, summed by direct and relayed paths.
bwconfig::TrafficTotals trafficTotals();

// One daemon-run Panel sign-in.
class signInFlow {
 public:
  base::CancelFunc cancel;
  bwconfig::SignInState state() const;
  // Sets the state word and device; err, when present, sets the error text.
  void finish(const std::string& word, const std::string& deviceID, const base::Error& err);

 private:
  friend class Extension;
  mutable std::mutex mu_;
  bwconfig::SignInState st_;
};

// The outcome of a sign-out.
struct SignOut {
  bool was_signed_in = false;  // the profile had a stored token
  bool removed = false;        // the Panel removed the device, or it was gone already
  std::string error;           // the Panel's failure text; the local sign-out happened anyway
  LK_RECORD(SignOut, LK_FIELD(was_signed_in), LK_FIELD(removed), LK_FIELD(error, ",omitempty"));
};

// Removes the device of c's token on the Panel, within 10 s of its own.
SignOut removeOnPanel(const bwconfig::Client& c);

// The agent's backend for one generation of the extension.
class Applier final : public bwconfig::Backend,
                      public bwconfig::CertificateReporter,
                      public bwconfig::TrafficCounter,
                      public bwconfig::SSHReporter {
 public:
  Applier(Extension* e, uint64_t gen) : e_(e), gen_(gen) {}
  base::Error Apply(const bwconfig::EngineConfig& cfg) override;
  std::vector<bwconfig::Connection> Connections(const base::Context& ctx) override;
  std::vector<bwconfig::ServiceHealth> Health(const base::Context& ctx) override;
  std::string NodeKey() override;
  std::optional<bwconfig::CertificateStatus> Certificate() override;
  bwconfig::TrafficTotals TrafficTotals() override;
  std::pair<std::optional<bwconfig::SSHReport>, std::function<void()>> SSHReport() override;

 private:
  bool current();
  Extension* e_;
  uint64_t gen_;
};

class Extension final : public ipnext::Extension {
 public:
  // node may be null only in tests that drive the hooks and the applier alone.
  Extension(types::logger::Logf logf, std::shared_ptr<Node> node);
  ~Extension() override;

  std::string Name() const override { return "ostrel"; }
  base::Error Init(ipnext::Host& host) override;
  base::Error Shutdown() override;

  // Init's steps after the hooks are set: the state directory, the legacy token's move into
  // the current profile, and the agent for its token. Tests call it without a host.
  void initState();
  // Sets the network stack's three hooks to e, which they keep alive.
  static void attach(const std::shared_ptr<Extension>& e, wgengine::netstack::Impl& ns);

  // The profile hook: profile ID, the preferences' advertised routes and coordination URL (none
  // without preferences), whether the login state names a node, and the same-node flag.
  struct ProfileState {
    std::string id;
    bool hasPrefs = false;
    std::vector<base::netip::Prefix> advertised;
    std::string controlURL;
    bool loggedIn = false;
  };
  void profileChanged(const ProfileState& ps, bool sameNode);
  // Stores a token for the current token key and starts its agent.
  base::Error storeToken(bwconfig::Stored s);
  // Signs profile (empty: the current one) out: the device is removed on the Panel (best
  // effort), the current profile's Services stop, its certificates and token are deleted.
  base::Result<SignOut> signOut(const std::string& profile);
  // The node's own mesh addresses.
  void setSelf(std::vector<base::netip::Addr> addrs);
  void reportNow();
  void poke();
  // The key the current profile's token is filed under: its identifier, or "pending".
  std::string tokenKey();
  // The state directory; empty when there is none.
  const std::string& dir() const { return dir_; }

  // Daemon-run sign-in.
  base::Result<bwconfig::SignInState> startSignIn(const base::Context& ctx,
                                                  const bwconfig::SignInRequest& req);
  bwconfig::SignInState signInState();
  bwconfig::SignInState cancelSignIn();
  base::Error connect(const bwconfig::Credentials& creds, const std::string& panel,
                      const std::string& client, const std::string& name);
  sshSessions& ssh() { return ssh_; }

  // Netstack hooks.
  bool interceptInbound(const base::netip::AddrPort& dst, uint8_t proto) const;
  std::pair<wgengine::netstack::TCPFlowHandler, bool> tcpHandlerForFlow(
      const base::netip::AddrPort& src, const base::netip::AddrPort& dst);
  std::pair<wgengine::netstack::UDPFlowHandler, bool> udpHandlerForFlow(
      const base::netip::AddrPort& src, const base::netip::AddrPort& dst) const;

  // Whether the web router takes TCP to port of the own address a (unmapped).
  bool routerPort(const base::netip::Addr& a, uint16_t port) const;
  bool routesMatch(const std::vector<base::netip::Prefix>& list);
  void advertise();

  // For tests.
  svcrouter::Router& router() { return *router_; }
  svcaddr::Table& tcp() { return *tcp_; }
  uint64_t generation();
  Applier applier();
  bool httpsOn() const {
    return state_.Read([](const interceptState& s) { return s.https; });
  }

 private:
  friend class Applier;
  friend class sshSessions;

  std::string tokenKeyLocked() const;
  std::string certsDir(const std::string& profile) const;
  void teardown();
  void stopLocked();
  void activate();
  void startAgent(const std::string& key, const bwconfig::Stored& s);
  void movePanel(const std::string& key, uint64_t gen, const std::string& url);
  void removeOnPanelLogged(const bwconfig::Stored& s);
  void spawn(std::function<void()> fn);
  void runSignIn(std::shared_ptr<signInFlow> flow, base::Context ctx, bwconfig::Client client,
                 bwconfig::SignInStart start, std::shared_ptr<bwconfig::LoopbackProof> proof,
                 std::string panel, std::string client_name, std::string name);
  // Applies change to the interception state and publishes the result.
  void publish(const std::function<void(interceptState&)>& change);
  // Starts fn on a task of its own, first joining the tasks that have ended; under mu_.
  void startTaskLocked(std::function<void()> fn);

  types::logger::Logf logf_;
  std::shared_ptr<Node> node_;
  std::string dir_;
  std::shared_ptr<svctarget::Checker> checker_;
  std::unique_ptr<svcrouter::Router> router_;
  std::unique_ptr<svcaddr::Table> tcp_;
  std::mutex stateMu_;     // serialises the changes of state_; guards staged_
  interceptState staged_;  // what state_ holds next
  syncs::RCUValue<interceptState> state_;
  sshSessions ssh_{this};

  std::mutex applyMu_;  // before mu_
  std::mutex mu_;       // guards the members below
  std::string profile_;
  uint64_t gen_ = 0;
  std::shared_ptr<bwconfig::Agent> agent_;
  base::CancelFunc stopAgent_;
  std::shared_ptr<svccert::Manager> certs_;
  base::CancelFunc stopCerts_;
  std::vector<base::netip::Prefix> routes_;
  bool applied_ = false;
  bool shut_ = false;
  std::shared_ptr<signInFlow> flow_;
  struct task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<task> tasks_;  // the rest are joined at Shutdown
};

}  // namespace panel::bwext
