// LocalBackend: the daemon's central record. It holds the preferences and login profiles (through
// the profile manager), the backend state, the attached coordination client, the current
// profile's node state, the engine configuration inputs, the VAV-bus watchers (bus.cc) and the
// extension host. It has no loop of its own: LocalAPI calls, coordination-client reports,
// engine callbacks, event-bus deliveries and timers drive it, each taking the backend lock `mu_`
// where it touches guarded state. Methods named ...Locked expect `mu_` held.
//
// Lock order: mu_ -> the node state's lock -> the route manager's lock. Callbacks from the
// engine, the dialer, the resolver and the coordination client never wait for mu_ while
// holding a lock of their own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/net/limit_listener.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "client/larkspire/apitype/apitype.h"
#include "control/controlclient/client.h"
#include "control/controlclient/netmap_updater.h"
#include "drive/drive.h"
#include "health/tracker.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/ids.h"
#include "larkcfg/map.h"
#include "larkcfg/services.h"
#include "lka/aum.h"
#include "lka/aum_hash.h"
#include "lka/lock_records.h"
#include "net/netmon/state.h"
#include "net/packet/packet.h"
#include "net/routemanager/routemanager.h"
#include "syncs/syncs.h"
#include "types/key/hardware_attestation.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "types/persist/persist.h"
#include "util/eventbus/bus.h"
#include "util/execqueue/execqueue.h"
#include "util/goroutines/goroutines.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/ipnauth/ipnauth.h"
#include "vav/ipnlocal/exit_suggest.h"
#include "vav/ipnlocal/extension_host.h"
#include "vav/ipnlocal/intercept.h"
#include "vav/ipnlocal/serve.h"
#include "vav/notify.h"
#include "vav/prefs.h"
#include "vav/profiles.h"
#include "vav/serve.h"
#include "vav/share.h"
#include "vav/state_store.h"
#include "wgengine/wgcfg/wgcfg.h"
#include "wgengine/wgengine.h"

namespace wgengine {
class Engine;
struct Status;
struct PeerForIP;
namespace wgcfg {
struct PeerConfig;
struct Config;
}  // namespace wgcfg
namespace router {
struct Config;
}
namespace filter {
class Filter;
}
namespace magicsock {
class Conn;
struct HomeVARUChanged;
}  // namespace magicsock
}  // namespace wgengine
namespace control::controlclient {
class Auto;
}
namespace net::lkdial {
class Dialer;
}
namespace net::netmon {
class ChangeDelta;
}
namespace net::dns {
struct OSConfig;
}
namespace vav::conffile {
struct Config;
}
namespace util::usermetric {
class Gauge;
}
namespace metrics {
template <class K>
class MultiLabelMap;
}
namespace lkd {
class System;
}
namespace appc {
class AppConnector;
struct RouteInfo;
struct RouteUpdate;
}  // namespace appc
namespace base::net {
class Conn;
}
namespace wgengine::magicsock {
struct EndpointChange;
}  // namespace wgengine::magicsock
namespace vav::ipnlocal::netmapcache {
class Cache;
class Store;
}  // namespace vav::ipnlocal::netmapcache
// ---- lapi: the LocalAPI frame arms the deadlock watchdog ----
namespace localapi {
class Handler;
}

// ---- surface: declarations of other subsystems' types ----
namespace wgengine {
enum class PeerWireGuardState : uint8_t;
}
namespace net::netmon {
class Monitor;
}

namespace ipnlocal {

// ---- surface: helpers of status and pings ----

// Fills ps's fields that come from node alone (keys, ids, routes, tags, expiry).
void peerStatusFromNode(vav::ipnstate::PeerStatus& ps, const larkcfg::NodeView& node);
// The session state the engine reported, in the VAV form; a value outside 0-3 stops the process.
vav::PeerWireGuardState peerWireGuardStateFromEngine(wgengine::PeerWireGuardState s);
// "http://ip:port" of peer's peer API: its IPv4 address and "peerapi4" port when self has an
// IPv4 address and the port is set, else the same for IPv6 and "peerapi6"; empty when neither
// fits or peer has no host description (node_backend.cc).
std::string peerAPIBase(const larkcfg::NodeView& self, const larkcfg::NodeView& peer);
// The ports of node's last "peerapi4" and last "peerapi6" Hostinfo services; 0 for a missing
// one, both 0 without a node or Hostinfo.
std::pair<uint16_t, uint16_t> peerAPIPorts(const larkcfg::NodeView& node);
class nodeBackend;
// Whether the node owning src in nb holds capability cap; false for an empty cap, an unknown
// source or a node limited to the unsigned peer API (the packet filter's capability test).
bool srcIPHasCapIn(nodeBackend& nb, const base::netip::Addr& src, std::string_view cap);

// The recipient of a notification: a user and, within it, one client. An empty UserID means
// any user, an empty ClientID any client of the user; both empty is the broadcast.
struct notificationTarget {
  vav::WindowsUserID UserID;
  vav::ipnauth::ClientID ClientID;

  // Whether a watcher owned by owner (null for none) receives messages to this target.
  bool match(const vav::ipnauth::Actor* owner) const;
};

// The target that reaches every watcher.
inline const notificationTarget broadcastTarget{};

// The target of actor's own watchers; the broadcast for no actor.
notificationTarget toNotificationTarget(const vav::ipnauth::Actor* actor);

class nodeBackend;       // the current profile's node state (node_backend.h)
struct filterInputs;     // inputs of the last installed packet filter (packet_filter.h)
class profileManager;    // login profiles and their preferences (profile_manager.h)
class expiryManager;     // peer key expiry (expiry.h)
class deadlockWatchdog;  // the 5 s lock probe (watchdog.h)

// The network-lock state of the current profile; none while the feature is absent.
struct lkaState;

// The network-lock operations' error while the node holds no lock state.
extern const base::Error& ErrLarknetLockNotActive;
// The network-map disk cache of the current profile (disk_cache.cc).
struct diskCache {
  std::string dir;  // the cache directory it was made for; empty without a cache
  std::shared_ptr<vav::ipnlocal::netmapcache::Cache> cache;  // null without a cache
};
// An SSH server supplied by a feature.
class SSHServer {
 public:
  virtual ~SSHServer() = default;
  // Stops serving and closes every session.
  virtual void Shutdown() = 0;
};
// The peer-API server and one listener on a node address.
class peerAPIServer;
class peerAPIListener;
struct peerAPIBounds;
// A serve listener on one of the node's addresses.
class localListener;
// A serve reverse proxy.
class reverseProxy;
// How long verbose logging of one component stays on.
struct componentLogState {
  base::Time until;
  base::Timer timer;  // fires at until
};

// The label of the serve byte-counter maps.
struct serveLabels {
  std::string Service;
  LK_RECORD(serveLabels, LK_FIELD(Service, "service"));
};

// The user metrics the backend keeps (made in the registry's user-metric registry).
struct backendMetrics {
  util::usermetric::Gauge* advertisedRoutes = nullptr;  // "larkspired_advertised_routes"
  util::usermetric::Gauge* approvedRoutes = nullptr;    // "larkspired_approved_routes"
  metrics::MultiLabelMap<serveLabels>* serveBytesInbound = nullptr;
  metrics::MultiLabelMap<serveLabels>* serveBytesOutbound = nullptr;
};

// The control dial plan shared with the coordination client; atomic.
class dialPlanSlot final : public control::controlclient::ControlDialPlanner {
 public:
  std::shared_ptr<const larkcfg::ControlDialPlan> Load() override { return p_.Load(); }
  void Store(std::shared_ptr<const larkcfg::ControlDialPlan> plan) override {
    p_.Store(std::move(plan));
  }

 private:
  syncs::AtomicValue<std::shared_ptr<const larkcfg::ControlDialPlan>> p_;
};

// Makes the coordination client from its options; the Auto client unless a test replaces it.
using ControlClientGenerator =
    std::function<base::Result<std::shared_ptr<control::controlclient::Client>>(
        const control::controlclient::Options&)>;

// Hands the attestation step to the start-up hook.
struct CoreAttestation {
  static base::Result<bool> Generate(types::persist::Persist& p, const types::logger::Logf& logf);
};

// The value of an environment knob as the log shows it: a URL's password is masked.
std::string maskURLPassword(std::string_view v);

// The store key of the machine private key.
inline const vav::StateKey kMachineKeyStateKey{"_machinekey"};

// A predicate telling whether a TCP port is one of ports, picked for their number.
std::function<bool(uint16_t)> generateInterceptTCPPortFunc(std::vector<uint16_t> ports);

// p with the private keys of its Persist removed (a deep copy); p itself when it is invalid or
// has no Persist.
vav::PrefsView stripKeysFromPrefs(const vav::PrefsView& p);

// ---- lroutes: records of the LocalAPI routes' operations ----

// A TLS certificate chain and its private key, as PEM.
struct TLSCertKeyPair {
  std::vector<uint8_t> CertPEM;
  std::vector<uint8_t> KeyPEM;
  bool Cached = false;  // the pair came from the certificate cache
};
// A share name with characters other than a-z, 0-9, "_", "(", ")" and space.
inline const base::Error& ErrInvalidShareName = drive::ErrInvalidShareName;
// The serve configuration changed since the caller read its entity tag.
inline const base::Error& ErrServeETagMismatch = base::Sentinel("etag mismatch");

class LocalBackend final : public ipnext::NotifyWatcher,
                           public control::controlclient::Observer,
                           public control::controlclient::Pinger,
                           public control::controlclient::NetmapDeltaUpdater,
                           public control::controlclient::PacketFilterUpdater,
                           public control::controlclient::UserProfileUpdater {
 public:
  // The collaborators of a backend built without a System (features' tests): an in-memory
  // state store, no engine unless given, no coordination client until Start.
  struct Options {
    types::logger::Logf Logf{};
    // The backend's clock; null means the real clock. Must outlive the backend.
    base::Clock* Clock = nullptr;
    // The policy client; null means the process-wide one.
    std::shared_ptr<util::syspolicy::policyclient::Client> PolicyClient{};
    // The health tracker; may be null (an absent tracker).
    std::shared_ptr<health::Tracker> Health{};
    // The engine; may be null (no engine status in watches).
    std::shared_ptr<wgengine::Engine> Engine{};
  };

  explicit LocalBackend(Options opts);
  // For NewLocalBackend only.
  struct PrivateTag {};
  LocalBackend(PrivateTag, std::nullptr_t);
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;
  ~LocalBackend() override;

  // ---- core: construction, shutdown and accessors ----

  // Builds the daemon's backend from the registry sys (engine, state store, dialer, magic
  // socket, network monitor, health tracker, bus must be set). logID is the daemon's public log
  // id; flags' LoginEphemeral logs the node out at shutdown, LocalBackendStartKeyOSNeutral
  // reads the start-up profile under the OS-neutral key.
  static base::Result<std::shared_ptr<LocalBackend>> NewLocalBackend(
      types::logger::Logf logf, std::string logID, std::shared_ptr<lkd::System> sys,
      control::controlclient::LoginFlags flags);
  // Tears the backend down once; later calls return at once.
  void Shutdown();

  const types::logger::Logf& Logf() const { return logf_; }
  // ---- c2n: the remote LocalAPI's handler ----
  // The daemon's public log identifier, as the backend was made with it.
  const std::string& BackendLogID() const;
  // The backend's clock.
  base::Clock& Clock() { return *clock_; }
  // The registry the backend was built from; null for a backend built from Options.
  lkd::System* Sys() { return sys_.get(); }
  // The policy client the backend reads policy through.
  util::syspolicy::policyclient::Client& PolicyClient() const;
  // The health tracker; null when the backend has none.
  health::Tracker* HealthTracker() const { return health_.get(); }
  // The daemon's state directory; empty when there is none. Callers may hold mu_.
  std::string LarkspireVarRoot();
  // Sets the state directory; the daemon's start-up calls it right after construction.
  void SetVarRoot(std::string dir);
  // The current profile's node state; never null once the backend is built. No lock.
  std::shared_ptr<nodeBackend> currentNode() const;
  // The current node state as the interface extensions use.
  ipnext::NodeBackend& NodeBackend();

  // The current network map (self node, DNS configuration, capabilities); null before the
  // first map.
  std::shared_ptr<const types::netmap::NetworkMap> NetMapNoPeers() const;
  // Installs a full network map as the coordination client's status would.
  void SetNetMap(std::shared_ptr<const types::netmap::NetworkMap> nm);

  // The current preferences without private keys. Never the empty view.
  vav::PrefsView Prefs() const;
  // Installs p as the current profile's preferences; an empty view stands for the defaults.
  void SetPrefs(vav::PrefsView p);

  // Replaces the coordination-client factory (tests); must be called before Start.
  void SetControlClientGetterForTesting(ControlClientGenerator gen);
  // Sets the HTTP client given to new coordination clients (tests).
  void SetHTTPTestClient(std::shared_ptr<base::http::Client> c);
  // Sets whether the daemon uses a hardware attestation key.
  void SetHardwareAttested() { hardwareAttested_.store(true); }
  // Sets the push-notification device token that Hostinfo carries.
  void SetPushDeviceToken(std::string tk);

  // Starts the backend: loads the preferences, builds and logs in the coordination client and
  // moves the state machine. opts.AuthKey is used for this login only.
  base::Error Start(const vav::Options& opts);

  // The coordination client's status report (Observer): login progress, URLs, network maps.
  void SetControlClientStatus(control::controlclient::Client* c,
                              const control::controlclient::Status& st) override;
  // Pings ip as the coordination client's Pinger: "peerapi" over HTTP, other kinds through the
  // engine; waits for the result or the end of ctx.
  base::Result<vav::ipnstate::PingResult> Ping(const base::Context& ctx,
                                               const base::netip::Addr& ip,
                                               const larkcfg::PingType& pingType,
                                               int size) override;

  // The current backend state.
  vav::State State() const;
  // The machine's private key; zero until loaded or made.
  types::key::MachinePrivate machinePrivateKey() const;
  // The current Hostinfo (a copy); none before Start.
  std::shared_ptr<const larkcfg::Hostinfo> HostinfoForTest() const;

  // The extension host.
  ExtensionHost& Extensions() { return *extHost_; }
  // Appends an extension that started to the active ones.
  void AddActiveExtension(std::shared_ptr<ipnext::Extension> ext) {
    extHost_->AddActive(std::move(ext));
  }
  // The created extension of exactly type T (active or not), or null when there is none.
  template <class T>
  std::shared_ptr<T> GetExt() {
    return ipnlocal::GetExt<T>(extHost_.get());
  }
  // Stores in *target the first active extension of type T; reports whether there was one.
  template <class T>
  bool FindMatchingExtension(std::shared_ptr<T>* target) {
    return ipnlocal::FindMatchingExtension(extHost_.get(), target);
  }

  // Packet capture.

  // The current capture sink; when there is none, one made by make, whose callback is
  // installed in the engine.
  std::shared_ptr<net::packet::CaptureSink> GetOrSetCaptureSink(
      const std::function<std::shared_ptr<net::packet::CaptureSink>()>& make);
  // When the sink has no outputs left: removes its callback from the engine and closes it.
  void ClearCaptureSink();

  // VAV bus (bus.cc).

  // WatchNotificationsAs without an actor.
  void WatchNotifications(const base::Context& ctx, vav::NotifyWatchOpt mask,
                          std::function<void()> onWatchAdded,
                          std::function<bool(const vav::Notify&)> fn) override;
  // Watches the backend for actor (may be null) until ctx ends, fn returns false or the watch is
  // closed for lagging. A refused mask gets one message with ErrMessage. onWatchAdded (may be
  // empty) runs once the watch is registered, before the first message.
  void WatchNotificationsAs(const base::Context& ctx, std::shared_ptr<vav::ipnauth::Actor> actor,
                            vav::NotifyWatchOpt mask, std::function<void()> onWatchAdded,
                            std::function<bool(const vav::Notify&)> fn);
  // Resumes the suspended watch sessionID: its queue restarts with a fresh first message.
  base::Error ResumeWatchNotifications(const base::Context& ctx, const std::string& sessionID);
  // Sends n to every watcher.
  void SendNotify(const vav::Notify& n);
  // Sends n to the watchers that t matches.
  void sendTo(const notificationTarget& t, const vav::Notify& n);

  // ---- login, sign-out, Noise requests, profile choice and peer-API facts ----

  // Sends an HTTP request over the coordination client's Noise channel.
  base::Result<base::http::Response> DoNoiseRequest(base::http::Request& req);
  // Logs the node out at the coordination server and drops the profile.
  base::Error Logout(const base::Context& ctx, std::shared_ptr<vav::ipnauth::Actor> actor);
  // Forgets the node's login, clearing the stored machine key.
  base::Error ResetAuth();
  // Starts an interactive login for actor, or shows a stored auth URL younger than 167 h.
  base::Error StartLoginInteractiveAs(const base::Context& ctx,
                                      std::shared_ptr<vav::ipnauth::Actor> actor);
  // Under the lock, switches to the best profile for the current user.
  void SwitchToBestProfile(const std::string& reason);
  // Runs authReconfigLocked unless a reconfiguration is already pending.
  void authReconfig();
  // The peer-API port on one of the node's addresses.
  std::optional<uint16_t> GetPeerAPIPort(const base::netip::Addr& ip) const;
  // Whether the netstack takes TCP port on the node's own addresses; no lock.
  bool ShouldInterceptTCPPort(uint16_t port) const;
  // Whether the self node has the capability "drive:share".
  bool DriveSharingEnabled() const;
  // Whether the self node has the capability "drive:access".
  bool DriveAccessEnabled() const;

  // ---- state: state machine, login, admission and profile operations ----

  // The public node key of the current login; zero without one.
  types::key::NodePublic NodeKey() const;
  // StartLoginInteractiveAs without an actor: the URL goes to every watcher.
  base::Error StartLoginInteractive(const base::Context& ctx);
  // Null when actor may use the daemon now: one Windows user at a time, LocalSystem always;
  // no user at all while LocalSystem runs the node in server mode. The refusal names both
  // accounts; without describe it gives their SIDs and looks nothing up.
  base::Error CheckVAVConnectionAllowed(vav::ipnauth::Actor& actor, bool describe = true);
  // Records the connected user (null: none) and switches to that user's best profile.
  void SetCurrentUser(std::shared_ptr<vav::ipnauth::Actor> actor);
  // The profiles the bound user may see (all when none is bound).
  std::vector<vav::LoginProfileView> ListProfiles();
  // The current profile.
  vav::LoginProfileView CurrentProfile();
  // Switches to a new empty profile of the bound user and restarts.
  base::Error NewProfile();
  // Switches to the stored profile id and restarts; nothing when it already is current.
  base::Error SwitchProfile(const vav::ProfileID& id);
  // Deletes the profile id and its data directory; restarts when it was current.
  base::Error DeleteProfile(const vav::ProfileID& id);

  // ---- surface: status, WhoIs, events, debug operations, pings ----

  // Fills sb: the engine's path facts first, then the backend's (self, peers when
  // sb.WantPeers, users). Never carries a private key.
  void UpdateStatus(vav::ipnstate::StatusBuilder& sb);
  // The node and user behind a mesh ip:port, or behind a connection the userspace network stack
  // proxied for a peer (proto "tcp", "udp" or empty for both); none when unknown.
  std::optional<std::pair<larkcfg::NodeView, larkcfg::UserProfile>> WhoIs(
      std::string_view proto, const base::netip::AddrPort& ipp);
  // The node that owns node key k (self or peer) and its user (empty when unknown); none when
  // no node has k.
  std::optional<std::pair<larkcfg::NodeView, larkcfg::UserProfile>> WhoIsNodeKey(
      const types::key::NodePublic& k);
  // Re-reads the configuration file; (false, none) without one. A failed reload leaves the
  // preferences and the file as they were.
  std::pair<bool, base::Error> ReloadConfig();
  // Turns verbose logging of component ("magicsock", "syspolicy") on until until (off for a
  // time not in the future) and remembers it in the state store.
  base::Error SetComponentDebugLogging(std::string_view component, base::Time until);
  // When verbose logging of component ends; the zero time when it is off.
  base::Time GetComponentDebugLogging(std::string_view component);
  // Detaches the coordination client and shuts it down outside the lock.
  void DisconnectControl();

  // ---- node: network map and peer lookups (netmap_intake.cc, lookups.cc) ----

  // The current node state's map with its current peers; null without a map.
  std::shared_ptr<types::netmap::NetworkMap> NetMapWithPeers() const;
  // The current map's VARU map; empty without a map.
  larkcfg::VARUMapView VARUMap() const;

  // ---- prefs: preference editing ----

  // Validates a complete preference record; nothing changes. The failures come joined, in
  // the order they are checked.
  base::Error CheckPrefs(const vav::Prefs& p);
  // Applies edit on behalf of actor (null: the daemon itself) and returns the resulting
  // preferences without private keys. An edit that changes nothing sends nothing.
  base::Result<vav::PrefsView> EditPrefsAs(const vav::MaskedPrefs& edit,
                                           std::shared_ptr<vav::ipnauth::Actor> actor);
  // Clears the app connector's learned routes when edit changes the advertised routes.
  base::Error MaybeClearAppConnector(const vav::MaskedPrefs& edit);
  // Asks the coordination server to expire the node key at t; "not running" without a client.
  base::Error SetExpirySooner(const base::Context& ctx, base::Time t);
  // Sends device attributes to the coordination server; "not running" without a client.
  base::Error SetDeviceAttrs(const base::Context& ctx, const larkcfg::AttrUpdate& attrs);
  // Whether 4via6 traffic may be forwarded to the IPv4 target ip; lock-free.
  bool ShouldForwardToVia(const base::netip::Addr& ip) const;

  // ---- lroutes: operations the LocalAPI routes call ----

  // The current serve configuration and its entity tag.
  base::Result<std::pair<vav::ServeConfigView, std::string>> ServeConfigETag();
  // Replaces the serve configuration when etag (empty: any) matches the stored one's tag;
  // ErrServeETagMismatch otherwise.
  base::Error SetServeConfig(const vav::ServeConfig& config, const std::string& etag);
  // The serve configuration in force; the empty view when none.
  vav::ServeConfigView ServeConfig();
  // Whether the serve configuration opens host:port to the public ingress.
  bool HasFunnelForHostPort(const std::string& host, uint16_t port);
  // The certificate and key of domain, valid for at least minValidity.
  base::Result<TLSCertKeyPair> GetCertPEMWithValidity(const base::Context& ctx,
                                                      const std::string& domain,
                                                      base::Duration minValidity);
  // GetCertPEMWithValidity with no minimum validity.
  base::Result<TLSCertKeyPair> GetCertPEM(const base::Context& ctx, const std::string& domain);
  // The services this node hosts or advertises, sorted by name; takes mu_.
  std::vector<larkcfg::VIPService> VIPServices();
  // Hands the per-user file server's address to the network drive.
  base::Error DriveSetServerAddr(const std::string& addr);
  // The current preferences' network-drive shares.
  std::vector<vav::Share> DriveGetShares();
  // Adds or replaces a share; ErrInvalidShareName for a bad name.
  base::Error DriveSetShare(const vav::Share& share);
  // Renames a share; the not-exist, file-exists or invalid-name error.
  base::Error DriveRenameShare(const std::string& oldName, const std::string& newName);
  // Removes a share; the not-exist error when there is none of that name.
  base::Error DriveRemoveShare(const std::string& name);
  // Sends shares to every watcher unless they equal the list sent last.
  void driveNotifyShares(const std::vector<vav::Share>& shares);
  // Sends the current shares (none without "drive:share") from a task of its own, after each
  // network map.
  void driveNotifyCurrentSharesLocked();
  // Sends the shares stored when it runs (none without "drive:share" when onlyWhenSharing)
  // unless they equal the list sent last; takes the notification lock, then mu_.
  void driveNotifyCurrentShares(bool onlyWhenSharing);
  // The drive server that serves this node's shares to peers; null when there is none.
  std::shared_ptr<drive::FileSystemForRemote> driveForRemote() const;
  // Serves a connection relayed by the ingress peer through the serve handler of target's
  // port, when the serve configuration opens target to the public ingress; else calls refuse.
  // getConn takes the connection over from the peer API; returns when it has been served.
  void HandleIngressTCPConn(const larkcfg::NodeView& ingressPeer, const vav::HostPort& target,
                            const base::netip::AddrPort& srcAddr,
                            const std::function<std::optional<vav::FunnelConn>()>& getConn,
                            const std::function<void()>& refuse);
  // The operating system's own DNS settings.
  base::Result<net::dns::OSConfig> GetDNSOSConfig();
  // Resolves name with query type qtype through the built-in resolver: the answer message and
  // the upstream resolvers.
  base::Result<std::pair<std::vector<uint8_t>, larkcfg::ResolverList>> QueryDNS(
      const base::Context& ctx, const std::string& name, uint16_t qtype);
  // The network-lock state of the current profile.
  vav::ipnstate::LarknetLockStatus LarknetLockStatus();
  // Whether the last network map granted this node the network-lock capability.
  bool LarknetLockAllowed();
  // Creates the lock trusting keys and runs the initialisation with the coordination server.
  base::Error LarknetLockInit(const std::vector<lka::Key>& keys,
                              const std::vector<std::vector<uint8_t>>& disablementValues,
                              const std::vector<uint8_t>& supportDisablement);
  // Signs nodeKey (with rotation key rotationPublic, may be empty) and submits the signature.
  base::Error LarknetLockSign(const types::key::NodePublic& nodeKey,
                              const std::vector<uint8_t>& rotationPublic);
  // Adds and removes trusted keys.
  base::Error LarknetLockModify(const std::vector<lka::Key>& addKeys,
                                const std::vector<lka::Key>& removeKeys);
  // The auth key wrapped with a credential signed by lockKey.
  base::Result<std::string> LarknetLockWrapPreauthKey(const std::string& authKey,
                                                      const types::key::NLPrivate& lockKey);
  // Checks a signing deep link; an invalid link is reported inside the result.
  lka::DeeplinkValidationResult LarknetLockVerifySigningDeeplink(const std::string& url);
  // Turns the lock off with the disablement secret.
  base::Error LarknetLockDisable(const std::vector<uint8_t>& secret);
  // Forgets the lock locally.
  base::Error LarknetLockForceLocalDisable();
  // The most recent updates of the chain, newest first, at most limit.
  base::Result<std::vector<vav::ipnstate::LarknetLockUpdate>> LarknetLockLog(int limit);
  // The node-key signatures made by the key keyID, serialized.
  base::Result<std::vector<std::vector<uint8_t>>> LarknetLockAffectedSigs(
      const std::vector<uint8_t>& keyID);
  // A signed, serialized update removing the keys, forking from forkFrom.
  base::Result<std::vector<uint8_t>> LarknetLockGenerateRecoveryAUM(
      const std::vector<std::vector<uint8_t>>& removeKeys, const lka::AUMHash& forkFrom);

  // ---- region: network-lock recovery updates ----

  // aum with this node's lock signature added; fails "this node has already signed this
  // recovery AUM" when it carries one already.
  base::Result<lka::AUM> LarknetLockCosignRecoveryAUM(const lka::AUM& aum);
  // Sends the recovery update aum to the coordination server.
  base::Error LarknetLockSubmitRecoveryAUM(const lka::AUM& aum);

  // ---- peerapi: operations for local clients (client_ops.cc) ----

  // The OperatorUser preference; empty without preferences.
  std::string OperatorUserName();
  // The OS user ID (SID text) of the operator user; empty without one or when the lookup fails.
  std::string OperatorUserID();
  // Asks the coordination server to publish the TXT record name = value: "not connected",
  // "no nodekey", "missing 'name'", "missing 'value'", or the client's error.
  base::Error SetDNS(const base::Context& ctx, const std::string& name, const std::string& value);
  // Always null: no forwarding test is made on this platform.
  base::Error CheckIPForwarding();
  // Always null.
  base::Error CheckUDPGROForwarding();
  // Refuses in userspace mode or when the device or network facts are missing; changes nothing.
  base::Error SetUDPGROForwarding();
  // Whether AdvertiseRoutes holds both an IPv4 and an IPv6 default route.
  bool OfferingExitNode();
  // The registry's event bus; null for a backend built without a System.
  std::shared_ptr<util::eventbus::Bus> EventBus();
  // Writes a raw state-store entry, then recomputes the intercepted TCP ports.
  base::Error SetDevStateStore(const std::string& key, const std::string& value);
  // The magic socket rebinds its sockets.
  base::Error DebugRebind();
  // The magic socket refreshes its endpoints ("explicit-debug").
  base::Error DebugReSTUN();
  // The magic socket drops its VARU connections.
  base::Error DebugBreakVARUConns();
  // Rotates the disco key, hands it to the TUN wrapper and the coordination client, and
  // restarts the connection when WantRunning is on.
  base::Error DebugRotateDiscoKey();
  // The magic socket's current peer-relay server candidates.
  std::set<base::netip::Addr> DebugPeerRelayServers();
  // The current node state's peer disco keys.
  std::map<types::key::NodePublic, types::key::DiscoPublic> DebugPeerDiscoKeys();
  // The magic socket's endpoint-change log of the peer owning ip: "no matching peer",
  // "%v is local Larkspire IP", "getting endpoint changes: %w".
  base::Result<std::vector<wgengine::magicsock::EndpointChange>> GetPeerEndpointChanges(
      const base::Context& ctx, const base::netip::Addr& ip);

  // ---- ldebug: debug actions of the LocalAPI ----

  // The magic socket picks another home relay region; "no magic socket" without one.
  base::Error DebugPickNewVARU();
  // The magic socket's network check prefers relay region region from now on.
  void DebugForcePreferVARU(int region);
  // Under mu: the current map's self node goes to the engine and its VARU map to the magic
  // socket (with a new probe), then the map is applied again.
  void DebugForceNetmapUpdate();

  // ---- peerapi: peer API listeners and advertised services (peerapi_listeners.cc) ----

  // Serves a connection that the userspace network stack terminated at dst, a self address at
  // its peer-API port, on that address's listener; closes it when there is none.
  void handlePeerAPIConn(const base::netip::AddrPort& src, const base::netip::AddrPort& dst,
                         std::unique_ptr<base::net::Conn> c);
  // Whether ip (zone ignored) is one of the self node's addresses; reads the node state only.
  bool isLocalIP(const base::netip::Addr& ip) const;
  // Hands a quad-100 port-8080 connection to the local drive file system, or closes it.
  base::Error handleDriveConn(std::unique_ptr<base::net::Conn> c);
  // Always false: logs stay local.
  bool TryFlushLogs() { return false; }

  // ---- peerapi: app connector and advertised routes (app_connector.cc) ----

  // Adds the prefixes to AdvertiseRoutes, skipping disallowed and covered ones; an edit only
  // when one is new. A prefix with host bits set fails before anything changes.
  base::Error AdvertiseRoute(const std::vector<base::netip::Prefix>& routes);
  // Removes exactly these prefixes from AdvertiseRoutes; always edits.
  base::Error UnadvertiseRoute(const std::vector<base::netip::Prefix>& routes);
  // The current profile's stored app-connector routes (empty without a profile ID).
  base::Result<appc::RouteInfo> ReadRouteInfo();
  // Passes a DNS answer to the app connector; null without one.
  base::Error ObserveDNSResponse(std::string_view msg);
  // Whether an app connector exists.
  bool OfferingAppConnector();
  // The app connector; null when there is none.
  std::shared_ptr<appc::AppConnector> AppConnector();

  // ---- peerapi: interception predicates and built-in handlers (intercept.cc) ----

  // Whether the netstack should take the 4via6 address ip locally; false while unset.
  bool ShouldHandleViaIP(const base::netip::Addr& ip) const;
  // Whether the netstack should take a TCP flow to a VIP-service address; false while unset.
  bool ShouldInterceptVIPServiceTCPPort(const base::netip::AddrPort& ap) const;
  // Whether SSH runs on port 22: the RunSSH preference and LK_DISABLE_SSH_SERVER not true.
  bool ShouldRunSSH() const;
  // Fails: "shutting down", else "no SSH server support".
  base::Error handleSSHConn(std::unique_ptr<base::net::Conn> c);
  // Serves the quad-100 information page on c until the connection is done.
  base::Error HandleQuad100Port80Conn(std::unique_ptr<base::net::Conn> c);
  // Fails at once with "not implemented".
  base::Error handleWebClientConn(std::unique_ptr<base::net::Conn> c);
  // The userspace stack's TCP dispatch: the handler for a flow from src to dst, or empty.
  using TCPConnHandler = std::function<void(std::unique_ptr<base::net::Conn>)>;
  TCPConnHandler TCPHandlerForDst(const base::netip::AddrPort& src,
                                  const base::netip::AddrPort& dst);
  // Whether the node owning src holds capability cap (never for an empty cap or an
  // unsigned-peer-API-only node); the packet filter's test.
  bool srcIPHasCapForFilter(const base::netip::Addr& src, std::string_view cap);

  // ---- exit: exit-node selection and suggestion (exit_node.cc), DNS (dns_config.cc) ----

  // Switches exit-node use off (remembering the choice) or back on to the remembered choice,
  // through the edit pipeline on behalf of actor; the result carries no private keys.
  base::Result<vav::PrefsView> SetUseExitNodeEnabled(std::shared_ptr<vav::ipnauth::Actor> actor,
                                                     bool enabled);
  // Resolves the exit node in the current preferences; a change is stored, sent to the
  // watchers and reconfigures the engine.
  void RefreshExitNode();
  // The exit node suggested for the current network map; empty when no peer qualifies.
  base::Result<client::larkspire::apitype::ExitNodeSuggestionResponse> SuggestExitNode();
  // Rereads the policy allow list of suggestible exit nodes (policy watch and changes).
  void refreshAllowedSuggestions();
  // Whether this node, as exit node, may answer a peer's DNS query for name. Takes mu.
  bool allowExitNodeDNSProxyToServeName(std::string_view name);

  // ---- cache: network-map deltas, disk cache and system policy ----

  // Applies the map session's node mutations to the node state, magic socket, engine, disk
  // cache and watchers. False (the session then sends a full map) when there is no map or a
  // mutation names an unknown peer; nothing outside the node state is told then.
  bool UpdateNetmapDelta(const std::vector<types::netmap::NodeMutation>& muts) override;
  // Installs new filter rules in the current map and rebuilds the filter; false without a map.
  bool UpdatePacketFilter(const types::views::Slice<larkcfg::FilterRule>& rules,
                          const std::vector<wgengine::filter::filtertype::Match>& matches) override;
  // Merges user profiles into the current map and tells every watcher; false without a map.
  bool UpdateUserProfiles(
      const std::map<larkcfg::UserID, larkcfg::UserProfileView>& profiles) override;
  // Empties the network-map cache of every profile of the current Windows user; the failures
  // come joined. Takes mu_.
  base::Error ClearNetmapCache(const base::Context& ctx);

 private:
  // ---- lapi: the LocalAPI frame arms the deadlock watchdog ----
  friend class ::localapi::Handler;
  friend struct BusTestPeer;
  friend struct CoreTestPeer;
  friend struct C2NAccess;
  friend struct PrefsTestPeer;
  friend struct CoreAttestation;
  struct watchSession;
  using NotifyPtr = std::shared_ptr<const vav::Notify>;

  // ---- core: construction and shutdown ----

  // Fills the fields that every backend has (both constructors).
  void initCommon();
  // The body of Shutdown, run once.
  void shutdown();
  // The current preferences' Persist with all keys; debug dumps only, never leaves the process.
  std::shared_ptr<const types::persist::Persist> unsanitizedPersist() const;
  // Logs the environment knobs in force, credentials masked.
  void logEnvKnobs();

  // ---- core: Start (start.cc) ----

  // Start's body under mu_: frontendLogID goes into Hostinfo, updatePrefs (may be null) replace
  // the current preferences but for their login state, authKey is used for this login only.
  base::Error startLocked(const std::string& frontendLogID,
                          std::shared_ptr<const vav::Prefs> updatePrefs, std::string authKey);
  // The auth key Start logs in with: the argument, else the configuration file's, else the
  // policy's.
  base::Result<std::string> startAuthKeyLocked(std::string authKey);
  // Opens the current profile's network-lock state from its lock directory, or drops the state
  // of another profile; a missing directory leaves the lock off. A state that exists but cannot
  // be read is returned and kept in lkaOpenErr_.
  base::Error initLKALocked();
  base::Error openLKALocked(const vav::ProfileID& id);
  // Whether maps and deltas pass through the lock's filter: a lock in force, or one whose state
  // cannot be read (every peer that needs a signature is then dropped).
  bool lkaFilteringLocked() const { return lka_ || lkaOpenErr_; }
  // The warning, and the reason peers are dropped, while lkaOpenErr_ is set.
  base::Error lkaUnreadable() const;
  // The current profile's lock directory: <varRoot>/lka-profiles/<profile ID>.
  std::string zadedPathLocked();
  // The head text the coordination client sends: the authority's head, empty with the lock off.
  std::string lkaHeadTextLocked() const;
  // Loads the current profile's cached network map; none while there is no disk cache.
  std::shared_ptr<const types::netmap::NetworkMap> loadDiskCacheLocked();
  // Updates the no-SNAT exit-node warning from the current preferences.
  void updateNoSNATExitNodeWarning();
  // The coordination client's debug flags ("netstack" first when the daemon runs netstack).
  std::vector<std::string> controlDebugFlags() const;

  // ---- core: control-client status intake (control_status.cc) ----

  // The status intake's work after the report was accepted; mu_ is held on entry and exit,
  // released around the network-lock sync.
  void setControlClientStatusLocked(control::controlclient::Client* c,
                                    const control::controlclient::Status& st);
  // The expiry timer's re-run of a status with the current map, unless another status came or
  // the client was reset since (callCount differs).
  void handleNetmapExpiry(control::controlclient::Client* c, uint32_t callCount,
                          base::Duration delay, const control::controlclient::Status& st);
  // Brings the network lock in line with a new map: turns it on or off as the server says and
  // exchanges updates when the heads differ. Takes lkaSyncLock_ then mu_.
  base::Error lkaSyncIfNeeded(const types::netmap::NetworkMap* nm, const vav::PrefsView& prefs);
  // Exchanges updates with the server; lkaSyncLock_ and mu_ held, mu_ released around calls.
  base::Error lkaSyncLocked(const types::key::NodePublic& nodeKey);
  // Turns the lock off when the authority accepts secret, deleting its stored updates.
  base::Error lkaApplyDisablementLocked(std::span<const uint8_t> secret);
  // Turns the lock on from a serialized genesis update; persist (may be null) holds the state
  // IDs this node refuses.
  base::Error lkaBootstrapFromGenesisLocked(std::span<const uint8_t> genesis,
                                            const types::persist::Persist* persist);
  // The coordination server's lock requests (lka_sync.cc).
  friend struct lkaRemote;
  // Whether any watcher's mask asks for peer changes or patches.
  bool watchersWantPeerChangesLocked() const;
  // Runs inside lkaSyncIfNeeded's unlocked window (tests only).
  std::function<void()> testHookLKASync_;

  // ---- core: engine status intake (engine_status.cc) ----

  // The engine's status callback.
  void setWgengineStatus(const wgengine::Status* s, base::Error err);
  // The intake's work under mu_.
  void setWgengineStatusLocked(const wgengine::Status* s);
  // The engine status in the backend's form.
  vav::EngineStatus parseWgStatusLocked(const wgengine::Status& s);

  // ---- core: sign-in URL, client version and machine key (machine_key.cc) ----

  // Records a new auth URL from the coordination client and shows it when it is new or an
  // interactive login waits for it.
  void setAuthURLLocked(const std::string& url);
  // Tells the watchers that t matches to open url, when it is valid.
  void tellRecipientToBrowseToURLLocked(const std::string& url, const notificationTarget& t);
  // The coordination client's PopBrowserURL: tells every watcher to open url.
  void tellClientToBrowseToURL(const std::string& url);
  // Shows the pending auth URL to the asking actor's watchers now.
  void popBrowserAuthNowLocked(const std::string& url, bool keyExpired,
                               std::shared_ptr<vav::ipnauth::Actor> recipient);
  // Whether a login URL may be shown: https, or http with an http coordination URL.
  bool validPopBrowserURLLocked(const std::string& url) const;
  // Records a client-version message and tells the watchers.
  void onClientVersion(const larkcfg::ClientVersion& v);
  // Records the coordination server's default for automatic updates.
  void onLarknetDefaultAutoUpdate(bool value);
  // Loads the machine key from the store or makes and saves a new one.
  base::Error initMachineKeyLocked();
  // Deletes the stored machine key and forgets it in memory.
  base::Error clearMachineKeyLocked();
  // The function the coordination client calls for the machine private key.
  std::function<base::Result<types::key::MachinePrivate>()> createGetMachinePrivateKeyFunc();
  // Sets the TCP ports the netstack takes on the node's own addresses.
  void setTCPPortsIntercepted(const std::vector<uint16_t>& ports);

  // Makes a new hardware attestation key for p when it has none (Start, hardware attested).
  static base::Result<bool> generateAttestationKeyIfEmpty(types::persist::Persist& p,
                                                          const types::logger::Logf& logf);

  // ---- state machine, preferences, coordination client, network map and peer API ----

  // State machine.
  void stateMachineLocked();
  vav::State nextStateLocked();
  void enterStateLocked(vav::State newState);
  // Preferences.
  vav::PrefsView setPrefsLocked(vav::PrefsView p);
  base::Error checkPrefsLocked(const vav::Prefs& p);
  bool reconcilePrefsLocked(vav::Prefs& p);
  void setAtomicValuesFromPrefsLocked(const vav::PrefsView& p);
  void applyPrefsToHostinfoLocked(larkcfg::Hostinfo& hi, const vav::PrefsView& p);
  bool hasNodeKeyLocked() const;
  void updateWarnSync(const vav::PrefsView& p);
  void resetAlwaysOnOverrideLocked();
  // Coordination client handling.
  void setControlClientLocked(std::shared_ptr<control::controlclient::Client> cc);
  std::shared_ptr<control::controlclient::Client> resetControlClientLocked();
  larkcfg::Hostinfo hostInfoWithServicesLocked();
  void doSetHostinfoFilterServices();
  void handleC2N(base::http::ResponseWriter& w, base::http::Request& r);
  // Network map and engine.
  void setNetMapLocked(std::shared_ptr<const types::netmap::NetworkMap> nm);
  void authReconfigLocked();
  void stopEngineAndWaitLocked();
  void refreshExitNodeLocked();
  void setFilter(std::shared_ptr<const wgengine::filter::Filter> f);
  void updateFilterLocked(const vav::PrefsView& prefs);
  // Hands the engine the node state's peer route table for data-plane routing.
  void setDataPlanePeerRoutes();
  void setWebClientAtomicBoolLocked(const types::netmap::NetworkMap* nm);
  // Drops the peers whose node-key signatures the network-lock authority does not accept.
  void lkaFilterNetmapLocked(types::netmap::NetworkMap& nm);
  // Turns the delta's upserts of peers the authority does not accept into removals, in place.
  std::vector<types::netmap::NodeMutation>& lkaFilterDeltaMutsLocked(
      std::vector<types::netmap::NodeMutation>& muts);
  friend struct LKATestPeer;
  // Peer API.
  void closePeerAPIListenersLocked();
  // Closes the peer connections still being served, of current and closed listeners.
  void closePeerAPIConnsLocked();

  // ---- prefs: preference editing, engine configuration, packet filter ----

  // The edit pipeline: access, normalisation, validation, commit.
  base::Result<vav::PrefsView> editPrefsLocked(std::shared_ptr<vav::ipnauth::Actor> actor,
                                               const vav::MaskedPrefs& edit);
  // The access and policy checks of edit against the current preferences; joined failures.
  base::Error checkEditPrefsAccessLocked(vav::ipnauth::Actor* actor, const vav::PrefsView& prefs,
                                         const vav::MaskedPrefs& edit);
  // Whether edit would leave no exit node where one is set now.
  bool changeDisablesExitNodeLocked(const vav::PrefsView& prefs, const vav::MaskedPrefs& edit);
  // The side effects of a committed edit on the always-on and exit-node overrides.
  void onEditPrefsLocked(vav::ipnauth::Actor* actor, const vav::MaskedPrefs& edit,
                         const vav::PrefsView& oldPrefs, const vav::PrefsView& newPrefs);
  // The commit path; *saveErr (may be null) gets the storage error, which is also logged.
  vav::PrefsView setPrefsLocked(vav::PrefsView p, base::Error* saveErr);
  // Resolves the automatic and the by-address exit node in p; whether either changed it.
  bool resolveExitNodeInPrefsLocked(vav::Prefs& p);
  // Applies system policy to p; whether it changed.
  bool applySysPolicyLocked(vav::Prefs& p);
  // Schedules a reconnect of the current profile after d.
  void startReconnectTimerLocked(base::Duration d);
  // The health text for an SSH server that is on but unusable; empty when nothing to say.
  std::string sshOnButUnusableHealthCheckMessageLocked();
  // Whether the preferences use the built-in coordination server.
  bool isDefaultServerLocked();
  // The router configuration for cfg, the preferences and the map. The last one built is
  // handed out again while the OS routes are the same snapshot and the rest, built without
  // them, compares equal: a resent map copies no OS route list.
  const wgengine::router::Config& routerConfigLocked(const wgengine::wgcfg::Config& cfg,
                                                     const vav::PrefsView& prefs,
                                                     const types::netmap::NetworkMap& nm);
  struct routerConfigCache {
    std::shared_ptr<const net::routemanager::OSRouteSet> osRoutes;  // what cfg was built from
    std::optional<wgengine::router::Config> withoutOSRoutes;        // the rest it was built from
    wgengine::router::Config cfg;
  };
  routerConfigCache routerCfgCache_;  // guarded by mu_
  // Sends the current Hostinfo to the coordination client.
  void doSetHostinfoFilterServicesLocked();
  // Rebuilds the peer-API listeners on the node's addresses.
  void initPeerAPIListenerLocked();
  // A netfilter kind forced through a node capability; empty when none.
  std::string capForcedNetfilter_;  // guarded by mu_
  // Counts reconnect timers, so that a timer replaced or cancelled meanwhile does nothing.
  uint64_t reconnectTimerGen_ = 0;  // guarded by mu_
  // Bus handlers.
  void linkChange(const net::netmon::ChangeDelta& delta);
  void onHealthChange(const health::Change& c);
  void setPortlistServices(const std::vector<larkcfg::Service>& services);
  void setNetInfo(const larkcfg::NetInfo& ni);
  // Engine callbacks.
  std::optional<types::key::NodePublic> lookupPeerByIP(const base::netip::Addr& ip);
  std::optional<wgengine::wgcfg::PeerConfig> peerConfig(const types::key::NodePublic& key);
  std::optional<wgengine::PeerForIP> PeerForIP(const base::netip::Addr& ip);
  // The dialer's RurerUZO resolver: a mesh name to its address.
  std::pair<base::netip::Addr, bool> resolveRurerUZO(const std::string& name,
                                                     const std::string& network);
  // Configuration file, policy watch and debug logging.
  base::Result<std::function<void()>> registerSysPolicyWatch();
  // Shutdown of the app connector.
  void closeAppConnectorLocked();

  // Watcher queues and first messages of the VAV bus.

  // Queues n for the watchers that t matches, suspending or closing those that fell behind.
  void sendToLocked(const notificationTarget& t, const vav::Notify& n);
  // The first message of a watch with mask, or null when the mask asks for none. sb (may be
  // null) is the engine's share of the initial status.
  NotifyPtr buildInitialNotifyLocked(vav::NotifyWatchOpt mask, const std::string& sessionID,
                                     const vav::WindowsUserID& policyUID,
                                     vav::ipnstate::StatusBuilder* sb);
  // Trimmed copies of one message: the message without its peer lists (made before the
  // message is shared, so those lists are never copied), one slot per combination of the mask
  // bits that decide the trimming, and the copy made for a watcher's own user profiles.
  struct TrimCache {
    NotifyPtr peerless;
    std::array<NotifyPtr, 8> byMask;
    NotifyPtr own;
  };
  // n as ws (watching with mask) receives it: n itself when nothing needs trimming, else a
  // trimmed copy, shared through cache by the watchers that trim alike. Valid until the next
  // call with cache.
  const NotifyPtr& notifyForSessionLocked(watchSession& ws, vav::NotifyWatchOpt mask,
                                          const NotifyPtr& n, TrimCache& cache);
  // Adds ws to the watchers, or removes it; whether it was there.
  void addWatchSessionLocked(const std::shared_ptr<watchSession>& ws);
  bool removeWatchSessionLocked(const std::shared_ptr<watchSession>& ws);
  // Marks ws suspended or not.
  void setWatchSuspendedLocked(watchSession& ws, bool suspended);
  void suspendLaggingWatchSessionLocked(watchSession& ws);
  void closeLaggingWatchSessionLocked(const std::shared_ptr<watchSession>& ws);
  // The status builder of a watch with mask (null without NotifyInitialStatus), filled by the
  // engine; and, with NotifyPeerWireGuardState, waits for the peer-state queue to drain.
  std::unique_ptr<vav::ipnstate::StatusBuilder> prepareInitial(const base::Context& ctx,
                                                               vav::NotifyWatchOpt mask);
  // Sends ws a fresh policy snapshot when its owner's policy changed; dropped when its queue
  // is full.
  void sysPolicyChangedForSession(const std::shared_ptr<watchSession>& ws);

  // Adds the backend's facts (state, version, auth URL) to sb.
  void updateStatusLocked(vav::ipnstate::StatusBuilder& sb);
  // The suggestion for the current node state; remembers and announces a new one.
  base::Result<client::larkspire::apitype::ExitNodeSuggestionResponse> suggestExitNodeLocked();
  // Whether the self node has the capability "drive:share".
  bool DriveSharingEnabledLocked() const;
  // Removes the foreground serve configuration of sessionID; nothing when there is none.
  base::Error DeleteForegroundSession(const std::string& sessionID);
  // Ends the watch with sessionID, if any; its client sees the watch end.
  void cancelWatchSessionLocked(const std::string& sessionID);
  // The peer with that node ID in the current map.
  std::optional<larkcfg::NodeView> NodeByIDLocked(larkcfg::NodeID id) const;
  // Arms the deadlock watchdog for a call; returns the function that disarms it. Call it
  // before taking mu and the returned function after releasing it.
  std::function<void()> CheckDeadlocks();

  // ---- exit: exit-node resolution (exit_node.cc), deadlock watchdog (deadlock.cc) ----

  friend struct ExitTestPeer;

  // Resolves the exit node in a copy of the preferences; a change is stored and announced.
  bool resolveExitNodeLocked();
  // The policy allow list as last read; the null set without a policy.
  AllowedSuggestions getAllowedSuggestions() const;
  // The watchdog's probe: takes and releases mu, then each registered subsystem's locks.
  void probeLocks();
  void probeLocalBackendLock();

  // ---- state: state machine, login, admission and profile operations ----

  friend struct StateTestPeer;
  // Whether the state store failed to initialise ("state-store-health" raised).
  bool stateStoreUnhealthy() const;
  // Whether the current profile runs in server mode (ForceDaemon) and belongs to LocalSystem
  // (or to no user, as a profile set up by LocalSystem does); mu held.
  bool localSystemServerModeLocked();
  // The profile that should be current now, and whether it was chosen for the background.
  std::pair<vav::LoginProfileView, bool> resolveBestProfileLocked();
  // Switches to the best profile and, when it changed, restarts; reason is for the log.
  void switchToBestProfileLocked(std::string_view reason);
  // Forgets the coordination client's cached dial plan. No lock.
  void resetDialPlan();
  // Removes the data directory of profile id (its network-map cache, features' files) when the
  // profile itself is deleted; a failure is logged. Nothing without a state directory.
  void removeProfileDataLocked(const vav::ProfileID& id);
  // Whether profile id has a data directory; a logout leaves the deleted profile's in place.
  bool profileDataExistsLocked(const vav::ProfileID& id) const;
  // The one reset every profile change goes through: fresh node state, no map and no client,
  // NoState, then a fresh start.
  base::Error resetForProfileChangeLocked();

  // Certificate renewal, challenge certificates and the served services, which the state
  // machine and profile changes use.

  // Starts, stops or retargets certificate renewal for the state; nothing without the feature.
  void updateCertRefreshLoopLocked();
  // The certificate feature's tls-alpn-01 challenge certificate and first protocol for a
  // client hello; none without the feature.
  std::pair<base::tls::Certificate, bool> getACMETLSALPNCert(
      const base::tls::ClientHelloInfo& hello);
  std::pair<std::string, bool> getACMETLSALPNProto(const base::tls::ClientHelloInfo& hello);
  // The services of the serve configuration and the preferences' advertised ones.
  std::vector<larkcfg::VIPService> vipServicesFromPrefsLocked(const vav::PrefsView& prefs);
  // ---- surface: status, events, debug operations, peer WireGuard state and pings ----
  friend struct SurfaceTestPeer;

  // Builds the extension host over this backend from defs (every registered extension when
  // absent); NewLocalBackend's step.
  base::Error initExtensionHost(std::optional<std::vector<const ipnext::Definition*>> defs);
  // The view of the backend that the extension host runs operations against.
  class extHostBackend;
  std::shared_ptr<Backend> extHostBackend_;
  // Installs the engine callbacks for session states and WireGuard log names.
  void installPeerWGCallbacks();
  // The engine's session-state report: queued, never waits for mu_.
  void onPeerWireGuardState(const types::key::NodePublic& k, wgengine::PeerWireGuardState s);
  // Records one state report and tells the watchers; runs on peerWGStateQueue_.
  void handlePeerWireGuardState(const types::key::NodePublic& k, vav::PeerWireGuardState st,
                                base::Time at);
  // HEADs the peer-API base of the peer owning ip: (peer, base URL, none) on a 200.
  std::tuple<std::optional<larkcfg::NodeView>, std::string, base::Error> pingPeerAPI(
      const base::Context& ctx, const base::netip::Addr& ip);
  // The short name of the peer whose WireGuard text form is s; the engine's log rewriter.
  std::pair<std::string, bool> lookupPeerWireGuardString(const std::string& s);
  // The peers' part of a status.
  void populatePeerStatusLocked(vav::ipnstate::StatusBuilder& sb);
  // Bus handlers and the pause rule (events.cc).
  void refreshInterfaceState(net::netmon::Monitor& mon);
  void onHomeVARUUpdate(const wgengine::magicsock::HomeVARUChanged& c);
  void onHomeVARUUpdateLocked(const wgengine::magicsock::HomeVARUChanged& c);
  void pauseOrResumeControlClientLocked();
  bool shouldPauseControlClientLocked(const vav::PrefsView& p);
  void setStateLocked(vav::State st);
  // The configuration file (events.cc).
  base::Error initPrefsFromConfig(std::shared_ptr<const vav::conffile::Config> conf);
  base::Error setConfigLocked(std::shared_ptr<const vav::conffile::Config> conf);
  void setStaticEndpointsFromConfigLocked(const vav::conffile::Config& conf);
  // Turns verbose logging back on for every component whose stored end still lies ahead;
  // NewLocalBackend's step.
  void restoreComponentDebugLogging();
  // The verbose-logging switch of a debuggable component; empty when it has none here.
  std::function<void(bool)> componentDebugSwitchLocked(std::string_view component);

  // ---- peerapi: private operations (peerapi_listeners.cc, app_connector.cc, intercept.cc) ----

  friend class peerAPIListener;
  friend struct PeerAPITestPeer;
  // Takes mu_ and rebuilds the peer-API listeners.
  void initPeerAPIListener();
  // The data path of profile id: <state dir>/profile-data/<id>/<elems...>; empty without a
  // state directory. An empty id stops the process.
  std::string profileDataPathLocked(const vav::ProfileID& id,
                                    std::initializer_list<std::string_view> elems = {});
  // Creates that directory (0700): "profile not found", "profile local data storage
  // unavailable", "create profile directory: %w".
  base::Result<std::string> profileMkdirAllLocked(
      const vav::ProfileID& id, std::initializer_list<std::string_view> elems = {});
  // Creates, replaces or closes the app connector for the preferences and feeds it the self
  // node's app-connector capability.
  void reconfigAppConnectorLocked(const larkcfg::NodeView& self, const vav::PrefsView& prefs);
  // Advertises the connector's learned addresses again (tracked task after a reconfiguration).
  void readvertiseAppConnectorRoutes();
  // Writes ri under the current profile's "_routeInfo" key; nothing without a profile ID.
  base::Error storeRouteInfo(const appc::RouteInfo& ri);
  // Reads that record: empty without a profile ID; the store's error for a missing key.
  base::Result<appc::RouteInfo> readRouteInfoLocked();
  // The connector's route updates, applied on appcTask_.
  void onAppConnectorRouteUpdate(const appc::RouteUpdate& u);
  // The connector's learned routes, stored while the AppCStoreRoutes knob is on.
  void onAppConnectorStoreRoutes(const appc::RouteInfo& ri);
  // Nothing: no web client is built in.
  void webClientShutdown() {}
  // Stores the VIP-service port predicate from ports by service name.
  void setVIPServicesTCPPortsInterceptedLocked(
      const std::map<std::string, std::vector<uint16_t>>& ports);
  // Set once the serve code's hooks are installed, at program start.
  static const bool serveHooksInstalled_;

  // ---- serve: configuration (serve.cc), web handlers (serve_web.cc), proxy (serve_proxy.cc) ----

  friend struct ServeTestPeer;
  static const bool serveConfigHooksInstalled_;
  // Checks, stores and applies config (null: none) when etag (empty: any) matches.
  base::Error setServeConfigLocked(std::shared_ptr<const vav::ServeConfig> config,
                                   const std::string& etag);
  // Whether a proxy or forward target of sc is "unix:" and the daemon's own socket.
  bool serveTargetsLarkspiredSocket(const vav::ServeConfig* sc);
  // Rereads the profile's stored configuration when it changed; foreground sessions without a
  // watch are left out.
  void reloadServeConfigLocked(const vav::PrefsView& prefs);
  // Reloads, reconciles the proxies and VIP-service ports; the serve ports to intercept.
  std::vector<uint16_t> serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(
      const vav::PrefsView& prefs);
  bool maybeUpdateHostinfoServicesHashLocked(larkcfg::Hostinfo& hi, const vav::PrefsView& prefs);
  bool maybeUpdateHostinfoFunnelLocked(larkcfg::Hostinfo& hi);
  // The web server for host (or the VIP service) and port.
  std::pair<vav::WebServerConfigView, bool> webServerConfig(const std::string& host,
                                                            const std::string& service,
                                                            uint16_t port);
  std::pair<vav::WebServerConfigView, bool> webServerConfigLocked(const std::string& host,
                                                                  const std::string& service,
                                                                  uint16_t port);
  // The handler for r and its mount point.
  std::optional<std::pair<std::shared_ptr<const vav::HTTPHandler>, std::string>> getServeHandler(
      const base::http::Request& r);
  void serveWebHandler(base::http::ResponseWriter& w, base::http::Request& r);
  // The certificate of an HTTPS serve port for a client hello: a pending tls-alpn-01
  // challenge's, else the server name's when a web server is configured for it and port.
  using TLSCertFunc = std::function<base::Result<std::shared_ptr<const base::tls::Certificate>>(
      const base::tls::ClientHelloInfo&)>;
  TLSCertFunc getTLSServeCertForPort(uint16_t port, const std::string& service);
  // The per-hello adjustment of a serve TLS server offering protos: with a pending tls-alpn-01
  // challenge for the hello (logged), the challenge's protocol ahead of protos.
  std::function<std::optional<std::vector<std::string>>(const base::tls::ClientHelloInfo&)>
  serveTLSConfig(std::vector<std::string> protos);
  // The certificate of name as a key pair, fetched under a 60-second deadline: by GetCertPEM,
  // or by GetCertPEMWithValidity when minValidity is given.
  base::Result<std::shared_ptr<const base::tls::Certificate>> serveCertFor(
      const std::string& name, std::optional<base::Duration> minValidity = std::nullopt);
  void serveFileOrDirectory(base::http::ResponseWriter& w, base::http::Request& r,
                            const std::string& fileOrDir, const std::string& mountPoint);
  // The handler of serve port dport for a client at src (f: relayed by ingress); empty for none.
  TCPConnHandler tcpHandlerForServe(uint16_t dport, const base::netip::AddrPort& src,
                                    std::shared_ptr<const funnelFlow> f);
  TCPConnHandler tcpHandlerForServeTCP(const vav::TCPPortHandlerView& h, uint16_t dport,
                                       const base::netip::AddrPort& src, serveHTTPContext sctx,
                                       const std::string& service);
  // ---- serve: TCP dispatch (serve_tcp.cc) ----
  static const bool serveTCPHooksInstalled_;
  // The handler of a flow to a VIP-service address: the service's handler for the port.
  TCPConnHandler tcpHandlerForVIPService(const base::netip::AddrPort& dst,
                                         const base::netip::AddrPort& src);
  // Forwards one connection to h's TCPForward target, after TLS termination when set.
  TCPConnHandler tcpForwardHandler(vav::TCPPortHandlerView h, uint16_t dport,
                                   base::netip::AddrPort src, std::string service);
  // Relays client and backend, after a PROXY header of version (0: none); ends with the
  // backend's copy once the client's stream ended, or with the client copy's error.
  base::Error forwardTCPWithProxyProtocol(base::net::Conn& client, base::net::Conn& backend,
                                          int version, uint16_t dport, const std::string& target,
                                          const base::netip::AddrPort& src);
  // The PROXY header's destination: the node's single-address mesh address of src's family
  // (loopback without one) and port.
  base::netip::AddrPort proxyProtocolDest(const base::netip::Addr& srcFamily, uint16_t port);
  // Reconciles the proxies with the Proxy strings of the configuration in force.
  void setServeProxyHandlersLocked();
  base::Result<std::shared_ptr<reverseProxy>> proxyHandlerForBackend(const std::string& backend);
  // Whether path is the same file as the daemon's IPC socket.
  bool isLarkspiredSocket(const std::string& path) const;
  // Closes c and fails when its peer is the daemon's IPC socket.
  base::Error refuseIfConnectedToLarkspiredSocket(base::net::Conn& c) const;
  base::Result<std::unique_ptr<base::net::Conn>> dialServeUnixSocket(const base::Context& ctx,
                                                                     const std::string& path);
  friend class reverseProxy;
  // Replaces the identity fields of an outbound request with the client's.
  void addLarkspireIdentityHeaders(base::http::Header& h,
                                   const std::optional<serveHTTPContext>& sctx);
  // The Larkspire-App-Capabilities value for r ("" for none).
  base::Result<std::string> serveAppCapabilitiesHeader(const base::http::Request& r,
                                                       const std::optional<serveHTTPContext>& sctx);

  // ---- serve: OS listeners (serve_listener.cc) ----
  friend class localListener;
  // Closes the listeners of ports not in ports, then opens one per self address and port that
  // lacks one; nothing in netstack-only mode, no new ones after shutdown.
  void updateServeTCPPortNetMapAddrListenersLocked(const std::vector<uint16_t>& ports);
  std::shared_ptr<localListener> newServeListener(const base::Context& ctx,
                                                  const base::netip::AddrPort& ap,
                                                  types::logger::Logf logf);
  // Closes every serve listener and the connections they accepted.
  void closeServeListenersLocked();

  // ---- node: network-map intake (netmap_intake.cc) ----

  friend struct NodeIntakeTestPeer;

  // Recomputes the TCP ports the netstack intercepts from the map and p.
  void setTCPPortsInterceptedFromNetmapAndPrefsLocked(const vav::PrefsView& p);
  // Sends the Hostinfo again when a Hostinfo hook changed it for p.
  void maybeSentHostinfoIfChangedLocked(const vav::PrefsView& p);
  // Forgets the network-map disk cache of the current profile.
  void discardDiskCacheLocked();
  // Writes nm with its peers to the disk cache; nothing for a cached map.
  base::Error writeNetmapToDiskLockedWithPeers(const types::netmap::NetworkMap& nm);

  // ---- cache: disk cache, deltas and policy (disk_cache.cc, deltas.cc, policy.cc) ----

  friend struct CacheTestPeer;
  // Makes the current profile's cache directory and, when it changed, a fresh cache over it.
  base::Error ensureDiskCacheLocked();
  // Whether maps may be written to the disk cache: the self node has "cache-network-maps"
  // and LK_USE_CACHED_NETMAP is not false.
  bool diskCacheWantedLocked();
  // Rewrites the self entries of nm in the disk cache; nothing for a cached map.
  base::Error writeNetmapToDiskLockedWithoutPeers(const types::netmap::NetworkMap& nm);
  // The two writers' body: nm whole (Store) or its self entries only (UpdateSelfOnly).
  base::Error writeNetmapToDiskLocked(const types::netmap::NetworkMap& nm, bool withPeers);
  // Writes changed peers and deletes removed ones in the disk cache; nothing when both are empty.
  base::Error writePeerDeltaToDiskLocked(const std::vector<larkcfg::NodeView>& changed,
                                         const std::vector<larkcfg::StableNodeID>& removed);
  // A shallow copy of nm whose self node carries the home region the magic socket reported last.
  types::netmap::NetworkMap patchNetmapHomeVARULocked(const types::netmap::NetworkMap& nm);
  // Removes every key of store; the failures come joined.
  base::Error clearStoreLocked(const base::Context& ctx, vav::ipnlocal::netmapcache::Store& store);
  // Turns AutoExitNode into a concrete ExitNodeID in p; whether p changed.
  bool resolveAutoExitNodeLocked(vav::Prefs& p);
  // Turns ExitNodeIP into the ExitNodeID of the peer owning it; whether p changed.
  bool resolveExitNodeIPLocked(vav::Prefs& p);
  // Applies the exit-node policy settings to p; whether p changed.
  bool applyExitNodeSysPolicyLocked(vav::Prefs& p);
  // Reconciles a copy of the current preferences and installs it when it changed. Takes mu_.
  std::pair<vav::PrefsView, bool> reconcilePrefs();
  // The device-wide policy change callback; must not be called with mu_ held.
  void sysPolicyChanged(const util::syspolicy::policyclient::PolicyChange& change);

  // The record. Fields before mu_ are set at construction and then only read, or are atomic or
  // name their own lock.
  base::Context ctx_;                 // the backend's lifetime; cancelled by shutdown
  base::CancelCauseFunc ctxCancel_;   // cancels ctx_ with a cause
  types::logger::Logf logf_;          // the backend's log
  types::logger::Logf keyLogf_;       // repeats a line only after 5 min ("peer keys")
  types::logger::Logf statsLogf_;     // repeats a line only after 5 min (traffic)
  std::shared_ptr<lkd::System> sys_;  // the registry; null for an Options backend
  std::shared_ptr<util::eventbus::Client> eventClient_;  // "ipnlocal.LocalBackend"
  std::vector<std::shared_ptr<void>> subs_;              // its subscriptions
  util::execqueue::ExecQueue appcTask_;                  // serialises app-connector route work
  std::shared_ptr<health::Tracker> health_;
  std::shared_ptr<util::syspolicy::policyclient::Client> polc_;
  backendMetrics metrics_;
  std::shared_ptr<wgengine::Engine> e_;
  std::shared_ptr<vav::StateStore> store_;
  std::shared_ptr<net::lkdial::Dialer> dialer_;
  std::shared_ptr<wgengine::magicsock::Conn> magicConn_;  // the registry's magic socket
  base::Mutex pushDeviceTokenMu_;                         // guards pushDeviceToken_ (a leaf lock)
  std::string pushDeviceToken_;  // push-notification device token for Hostinfo
  std::string backendLogID_;     // the daemon's public log id
  std::function<void()> unregisterSysPolicyWatch_;
  std::string varRoot_;  // the state directory; guarded by mu_
  // Extensions ask for the state directory from hooks that run with mu_ held, so it is also
  // kept under a leaf lock of its own.
  base::Mutex varRootCopyMu_;  // guards varRootCopy_ (a leaf lock)
  std::string varRootCopy_;    // varRoot_, readable with or without mu_
  std::unique_ptr<expiryManager> em_;
  std::atomic<bool> sshAtomicBool_{false};
  std::atomic<bool> webClientAtomicBool_{false};
  std::atomic<bool> exposeRemoteWebClientAtomicBool_{false};
  base::Once shutdownOnce_;
  bool shutdownCalled_ = false;                          // guarded by mu_
  std::shared_ptr<net::packet::CaptureSink> debugSink_;  // guarded by mu_
  using AddrPred = std::function<bool(const base::netip::Addr&)>;
  using PortPred = std::function<bool(uint16_t)>;
  using AddrPortPred = std::function<bool(const base::netip::AddrPort&)>;
  syncs::AtomicValue<std::shared_ptr<const AddrPred>> containsViaIPFuncAtomic_;
  portPredCell shouldInterceptTCPPortAtomic_;
  syncs::AtomicValue<std::shared_ptr<const AddrPortPred>> shouldInterceptVIPServicesTCPPortAtomic_;
  std::atomic<uint32_t> numClientStatusCalls_{0};
  // The watchdog keeps the Unix second of the last arming, the checks in flight and its two
  // timers under a lock of its own.
  std::unique_ptr<deadlockWatchdog> watchdog_;
  util::goroutines::Tracker goTracker_;     // the backend's background tasks
  base::Once startOnce_;                    // runs the extension host's Init at the first Start
  std::unique_ptr<ExtensionHost> extHost_;  // an empty host for an Options backend
  syncs::AtomicValue<std::shared_ptr<const std::map<base::netip::Addr, uint16_t>>> peerAPIPorts_;

  // The backend lock: guards the fields below, except those marked atomic or naming a lock.
  mutable base::Mutex mu_;
  syncs::AtomicValue<std::shared_ptr<nodeBackend>> currentNodeAtomic_;  // atomic; on switch
  diskCache diskCache_;
  std::shared_ptr<const vav::conffile::Config> conf_;
  std::unique_ptr<profileManager> pm_;
  std::shared_ptr<const filterInputs> lastFilterInputs_;
  std::shared_ptr<base::http::Client> httpTestClient_;
  ControlClientGenerator ccGen_;
  std::shared_ptr<SSHServer> sshServer_;
  std::shared_ptr<appc::AppConnector> appConnector_;
  std::shared_ptr<control::controlclient::Client> cc_;   // the attached coordination client
  control::controlclient::Auto* ccAuto_ = nullptr;       // cc_ when it is the Auto client
  std::atomic<bool> ignoreControlClientUpdates_{false};  // atomic
  types::key::MachinePrivate machinePrivKey_;            // zero until loaded or made
  std::shared_ptr<lkaState> lka_;
  base::Error lkaOpenErr_;  // why the profile's lock state could not be read; null otherwise
  vav::State state_ = vav::State::NoState;
  bool capLarknetLock_ = false;
  std::shared_ptr<larkcfg::Hostinfo> hostinfo_;  // none before Start
  std::optional<base::Timer> nmExpiryTimer_;
  std::string activeLogin_;
  vav::EngineStatus engineStatus_;
  std::optional<std::vector<larkcfg::Endpoint>> endpoints_;  // none until the engine reports
  bool blocked_ = false;     // engine updates held while an interactive login is pending
  bool keyExpired_ = false;  // the self key had expired at the last map
  std::string authURL_;      // the pending interactive login URL, or empty
  base::Time authURLTime_;   // when authURL_ was set
  std::shared_ptr<vav::ipnauth::Actor> authActor_;  // who asked for the interactive login
  // ---- nodemap: reconfiguration count ----
  // How many times authReconfigLocked ran, so that a caller can tell whether a step it just
  // took already reconfigured from the current state.
  uint64_t authReconfigRuns_ = 0;
  bool egg_ = false;
  net::netmon::StatePtr interfaceState_;
  std::shared_ptr<peerAPIServer> peerAPIServer_;
  // The bounds of the peer API's connections; null: the defaults. Tests shorten them.
  std::shared_ptr<const peerAPIBounds> peerAPIBounds_;
  std::vector<std::shared_ptr<peerAPIListener>> peerAPIListeners_;
  // Closed listeners whose connections may still be served; their connections end at shutdown.
  std::vector<std::weak_ptr<peerAPIListener>> retiredPeerAPIListeners_;
  control::controlclient::LoginFlags loginFlags_ = 0;
  // The VAV-bus watchers by session ID.
  std::map<std::string, std::shared_ptr<watchSession>> notifyWatchers_;
  // ---- bechecks: what a send reads of each watcher ----
  // Kept side by side in registration order, so that one send to many watchers walks one array
  // rather than each watcher's own allocations.
  struct watchSlot {
    watchSession* ws;
    base::Chan<NotifyPtr> ch;
    const vav::ipnauth::Actor* owner;
    vav::NotifyWatchOpt mask;
    uint8_t trim;  // its slot in TrimCache::byMask
    bool suspended;
  };
  std::vector<watchSlot> watchSlots_;  // in step with notifyWatchers_
  base::Time lastStatusTime_;
  std::map<std::string, componentLogState> componentLogUntil_;
  std::shared_ptr<vav::ipnauth::Actor> currentUser_;
  // Serialises peer WireGuard-state changes; watches of peer states wait for it to drain.
  util::execqueue::ExecQueue peerWGStateQueue_;
  std::map<larkcfg::StableNodeID, vav::PeerState> peerWGState_;
  std::map<types::key::NodePublic, larkcfg::StableNodeID> peerWGStableIDByKey_;
  std::shared_ptr<const std::string> lastServeConfJSON_;
  vav::ServeConfigView serveConfig_;
  std::map<base::netip::Addr, std::string> ipVIPServiceMap_;
  std::map<base::netip::AddrPort, std::shared_ptr<localListener>> serveListeners_;
  // The clock of the serve listeners' bind backoff; not owned.
  base::Clock* serveListenerClock_ = &base::RealClock();
  // Bounds of the serve connections, over the OS listeners and the userspace stack alike, so
  // that one client cannot hold the node's threads and descriptors. They cut no request being
  // served and no TCP forward whose client still sends. Tests shorten them.
  struct serveBounds {
    // HTTP(S) ports: from a request's first byte to its header, and the TLS handshake.
    base::Duration readHeader = 10 * base::Second;
    // HTTP(S) ports: between requests of a kept connection; TCP forwards: how long the backend
    // may stay silent once the client has ended its stream.
    base::Duration idle = 120 * base::Second;
    base::net::ConnLimiter::Limits conns{.PerClient = 64, .Total = 512};
  } serveBounds_;
  // Counts open serve connections per client address; made on first use from serveBounds_.
  std::shared_ptr<base::net::ConnLimiter> serveConnLimits_;
  std::once_flag serveConnLimitsOnce_;
  // h behind serve's connection bounds for a client at src.
  TCPConnHandler boundServeHandler(TCPConnHandler h, const base::netip::AddrPort& src);
  base::Mutex serveConnsMu_;  // guards serveConns_ (a leaf lock)
  // The connections the serve listeners accepted that are being served.
  std::set<std::shared_ptr<base::net::Conn>> serveConns_;
  base::Mutex serveProxyHandlersMu_;  // guards serveProxyHandlers_ (a leaf lock)
  std::map<std::string, std::shared_ptr<reverseProxy>> serveProxyHandlers_;
  dialPlanSlot dialPlan_;    // shared with the coordination client
  base::Mutex lkaSyncLock_;  // serialises network-lock synchronisation
  base::Clock* clock_ = nullptr;
  std::shared_ptr<larkcfg::ClientVersion> lastClientVersion_;
  friend class driveRemoteSource;
  friend struct DriveTestPeer;
  // Under mu_: edit turns the current shares into the new list (or fails); it is saved and
  // handed to the drive server; then the clients get the stored list.
  base::Error driveEditShares(
      const std::function<base::Result<std::vector<vav::Share>>(std::vector<vav::Share>)>& edit);
  // Saves shares as the current profile's and hands the saved list to fs.
  base::Error driveSetSharesLocked(std::vector<vav::Share> shares, drive::FileSystemForRemote& fs);
  // driveNotifyShares with lastNotifiedDriveSharesMu_ held.
  void driveNotifySharesLocked(const std::vector<vav::Share>& shares);
  base::Mutex lastNotifiedDriveSharesMu_;  // guards lastNotifiedDriveShares_; before mu_
  std::shared_ptr<const std::vector<vav::Share>> lastNotifiedDriveShares_;
  std::atomic<uint64_t> driveGen_{0};
  larkcfg::StableNodeID lastSuggestedExitNode_;
  allowedSuggestedExitNodes allowedSuggestedExitNodes_;  // has a lock of its own
  bool refreshAutoExitNode_ = false;
  bool overrideAlwaysOn_ = false;
  std::optional<base::Timer> reconnectTimer_;
  bool overrideExitNodePolicy_ = false;
  std::atomic<bool> hardwareAttested_{false};
  std::atomic<bool> existsPendingAuthReconfig_{false};
};

}  // namespace ipnlocal
