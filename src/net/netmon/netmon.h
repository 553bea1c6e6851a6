// The network monitor: watches the host network and tells the rest of the daemon when it
// changes.
//
// OS notifications and a 15-second wall-clock poll (which notices sleep and wake) queue a
// check; a debounce task takes at most one snapshot per second, compares it with the last
// one and, when something changed, publishes a ChangeDelta on the bus (client "netmon") and
// hands it to every registered change callback, each on a task of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"
#include "base/time.h"
#include "net/netmon/state.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"
#include "util/set/set.h"

namespace net::netmon {

class Monitor;

// One change of the host network, as published.
class ChangeDelta {
 public:
  ChangeDelta() = default;

  // The wall-clock jump reported with this change, or 0.
  base::Duration JumpDuration;
  // The new state's default-route interface name.
  std::string DefaultRouteInterface;
  // The default-route interface name differs.
  bool DefaultInterfaceChanged = false;
  // The old network was metered and the new one is not.
  bool IsLessExpensive = false;
  // PAC or HTTPProxy differs.
  bool HasPACOrProxyConfigChanged = false;
  // An interface with routable addresses appeared, vanished, went up or down or changed them.
  bool InterfaceIPsChanged = false;
  // HaveV4 or HaveV6 differs.
  bool AvailableProtocolsChanged = false;
  // The default-route interface is up, or the caller forced viability.
  bool DefaultInterfaceMaybeViable = false;
  // There was no old state.
  bool IsInitialState = false;
  // The change is major: sockets should be rebound.
  bool RebindLikelyRequired = false;

  // The new state has HaveV4 or HaveV6.
  bool AnyInterfaceUp() const { return new_ && new_->AnyInterfaceUp(); }
  // The new state (always present in a delta made by NewChangeDelta).
  const StatePtr& CurrentState() const { return new_; }
  // The previous state, absent for the first change.
  const StatePtr& OldState() const { return old_; }
  bool TimeJumped() const { return JumpDuration > base::Duration(0); }
  // The old state had a, and the new state does not.
  bool InterfaceIPDisappeared(const Addr& a) const;
  // "old: ... new: ... diff: ... rebind-reason=[...]", for logs.
  std::string StateDesc() const;

 private:
  friend base::Result<ChangeDelta> NewChangeDelta(StatePtr, StatePtr, base::Duration, bool);
  StatePtr old_;
  StatePtr new_;
};

// Builds the delta between two snapshots; fails with "new state cannot be nil" without a new
// state.
base::Result<ChangeDelta> NewChangeDelta(StatePtr old_state, StatePtr new_state,
                                         base::Duration jump, bool force_viable);

// A change callback; every callback of one change gets the same record.
using ChangeFunc = std::function<void(const ChangeDelta&)>;

// An OS event message.
struct EventMessage {
  std::string eventType;  // "addr", "lkaddr", "route", "lkroute"
  bool ignore() const { return false; }
};

// The OS watcher: turns OS notifications into event messages.
class OSMon {
 public:
  virtual ~OSMon() = default;
  // Waits for the next message; fails once the watcher has closed.
  virtual base::Result<EventMessage> Receive() = 0;
  virtual base::Error Close() = 0;
  // The default interface index of an address family (2 or 23); 0 when there is none.
  virtual base::Result<uint32_t> DefaultInterfaceIndex(uint32_t family) = 0;
};

// The gateway and own address of GatewayAndSelfIP.
struct GatewaySelf {
  Addr gw;
  Addr self;
  bool ok = false;
};

// How a monitor is built; New uses the defaults.
struct Options {
  std::shared_ptr<util::eventbus::Bus> Bus;
  types::logger::Logf Logf;
  // The clock of the wall-clock poll and the debounce pause; null means the real clock.
  base::Clock* Clock = nullptr;
  // The wall clock of the jump detection (the time without a monotonic reading); null means
  // Clock's Now. Tests move it apart from Clock to simulate sleep.
  std::function<base::Time()> WallNow;
  // The snapshot function; null means GetState.
  std::function<base::Result<StatePtr>()> GetState;
  // The OS watcher factory; null means the IP Helper watcher.
  std::function<base::Result<std::unique_ptr<OSMon>>(Monitor&)> NewOSMon;
  // The home-router lookup; null means LikelyHomeRouterIP.
  std::function<GatewaySelf()> LikelyHomeRouterIP;
};

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  // A monitor on bus that is not watching yet; fails when the OS watcher or the first
  // snapshot fails.
  static base::Result<std::shared_ptr<Monitor>> New(std::shared_ptr<util::eventbus::Bus> bus,
                                                    types::logger::Logf logf);
  static base::Result<std::shared_ptr<Monitor>> NewWithOptions(Options opts);
  // A monitor that holds one snapshot taken now and never changes.
  static std::shared_ptr<Monitor> NewStatic();
  // Closes the monitor if it was not closed.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the pump and debounce tasks and the wall-clock timer, once.
  void Start();
  // Stops watching; returns the failure to close the OS watcher, if any.
  base::Error Close();
  // The current snapshot.
  StatePtr InterfaceState();
  // Registers cb for every published change; the returned function unregisters it.
  std::function<void()> RegisterChangeCallback(ChangeFunc cb);
  // The likely home router and the own address on its LAN, cached until a major change.
  GatewaySelf GatewayAndSelfIP();
  // The default interface index of AF_INET (2) or AF_INET6 (23), from the watcher's cache.
  base::Result<uint32_t> WindowsDefaultInterfaceIndex(uint32_t family);
  // Some up interface other than the node's tunnel holds an address in 100.64.0.0/10.
  base::Result<bool> HasCGNATInterface();
  // Takes and releases the monitor's lock (a deadlock probe).
  void ProbeLocks();
  // Queues an unforced check (without waiting).
  void Poll();
  // Queues a forced check (without waiting).
  void InjectEvent();
  // Whether the monitor is between Start and Close.
  bool isActive();
  // The bus client "netmon" (null for a static monitor).
  const std::shared_ptr<util::eventbus::Client>& BusClient() const { return b_; }
  // The monitor's logger (prefix "monitor: ").
  const types::logger::Logf& logf() const { return logf_; }

 private:
  explicit Monitor(Options opts);
  void pump(std::stop_token st);
  void debounce(std::stop_token st);
  void handlePotentialChange(StatePtr newState, bool forceCallbacks);
  void pollWallTime();
  bool checkWallTimeAdvanceLocked();
  // Whether Close has closed the stop signal.
  bool stopped();
  base::Time wallNow();

  types::logger::Logf logf_;
  std::shared_ptr<util::eventbus::Client> b_;
  std::shared_ptr<util::eventbus::Publisher<ChangeDelta>> changed_;
  std::unique_ptr<OSMon> om_;
  base::Chan<bool> change_{1};
  base::Chan<std::monostate> stop_;
  bool static_ = false;
  base::Clock* clock_;
  std::function<base::Result<StatePtr>()> getState_;
  std::function<GatewaySelf()> homeRouter_;
  std::function<base::Time()> wallNow_;

  base::Mutex mu_;  // guards everything below
  util::set::HandleSet<ChangeFunc> cbs_;
  StatePtr ifState_;
  bool gwValid_ = false;
  Addr gw_;
  Addr gwSelfIP_;
  bool started_ = false;
  bool closed_ = false;
  base::Timer wallTimer_;
  base::Time lastWall_;
  base::Duration jumpDuration_;
  std::jthread pumpTask_;
  std::jthread debounceTask_;
};

// The process-wide default logger: lines go to standard error.
types::logger::Logf DefaultLogf();

// A logger that passes each format at most once per 300 s, and again at once after a major
// change of mon; the subscription ends with ctx.
types::logger::Logf LinkChangeLogLimiter(const base::Context& ctx, types::logger::Logf logf,
                                         Monitor& mon);

// The machine's own addresses that peers might reach, and its loopback addresses; both sorted.
struct LocalAddrs {
  std::vector<Addr> regular;
  std::vector<Addr> loopback;
};
base::Result<LocalAddrs> LocalAddresses();
// The same over a given interface list.
LocalAddrs LocalAddressesFrom(const InterfaceList& ifs);
// The likely home router and the own address on its LAN; ok only with an own address.
GatewaySelf LikelyHomeRouterIP();
// The default IPv4 gateway from the route table when it is private; self is always invalid.
GatewaySelf likelyHomeRouterIPWindows();
// The choice of likelyHomeRouterIPWindows among IPv4 route rows: the lowest route plus
// interface metric (ifMetricOf, asked once per LUID), ties to the lower next hop.
GatewaySelf pickHomeRouter(const std::vector<winapi::MibIpForwardRow2>& rows,
                           const std::function<uint32_t(winapi::NET_LUID)>& ifMetricOf);
// Whether a prefix of an up, non-tunnel interface overlaps 100.64.0.0/10.
bool HasCGNATInterfaceIn(const InterfaceList& ifs);
// Interfaces of other overlay networks ("zt*", "wt0", "*ZeroTier*").
bool isProblematicInterface(const Interface& iface);
// The adapters of every family except the node's tunnel, keyed by LUID, and their MTUs.
base::Result<std::map<uint64_t, winapi::IpAdapterAddresses>> NonLarkspireInterfaces();
std::pair<std::map<uint64_t, uint32_t>, base::Error> NonLarkspireMTUs();
// Extra per-interface text for a debug page; empty on this platform.
base::Result<std::string> InterfaceDebugExtras(int ifIndex);

}  // namespace net::netmon
