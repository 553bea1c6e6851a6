// LocalBackend: the node's local backend. This part holds the state that the optional
// features read (the current network map, the preferences, the clock, the policy client, the
// health tracker and the active extensions), and the VAV bus through which its clients watch it
// (bus.cc); the backend's own machinery drives it through the setters.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"
#include "health/tracker.h"
#include "larkcfg/ids.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/execqueue/execqueue.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/ipnauth/ipnauth.h"
#include "vav/ipnlocal/extension_host.h"
#include "vav/notify.h"
#include "vav/prefs.h"

namespace wgengine {
class Engine;
}

namespace ipnlocal {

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

// p with the private keys of its Persist removed (a deep copy); p itself when it is invalid or
// has no Persist.
vav::PrefsView stripKeysFromPrefs(const vav::PrefsView& p);

class LocalBackend final : public ipnext::NotifyWatcher {
 public:
  // The collaborators a backend is built from.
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
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  const types::logger::Logf& Logf() const { return logf_; }
  // The backend's clock.
  base::Clock& Clock() const { return *clock_; }
  // The policy client the backend reads policy through.
  util::syspolicy::policyclient::Client& PolicyClient() const;
  // The health tracker; null when the backend has none.
  health::Tracker* HealthTracker() const { return health_.get(); }

  // The current network map (self node, DNS configuration, capabilities); null before the
  // first map.
  std::shared_ptr<const types::netmap::NetworkMap> NetMapNoPeers() const;
  // Replaces the current network map; the backend keeps it without its peers.
  void SetNetMap(std::shared_ptr<const types::netmap::NetworkMap> nm);

  // The current preferences without private keys; the defaults until the first SetPrefs. Never
  // the empty view.
  vav::PrefsView Prefs() const;
  // Replaces the current preferences; an empty view stands for the defaults.
  void SetPrefs(vav::PrefsView p);

  // The extension host.
  ExtensionHost& Extensions() { return exts_; }
  // Appends an extension that started to the active ones.
  void AddActiveExtension(std::shared_ptr<ipnext::Extension> ext) {
    exts_.AddActive(std::move(ext));
  }
  // The first active extension of type T, or null when there is none.
  template <class T>
  std::shared_ptr<T> GetExt() {
    std::shared_ptr<T> ext;
    FindMatchingExtension(&ext);
    return ext;
  }
  // Stores in *target the first active extension of type T; reports whether there was one.
  template <class T>
  bool FindMatchingExtension(std::shared_ptr<T>* target) {
    return ipnlocal::FindMatchingExtension(&exts_, target);
  }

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

 private:
  friend struct BusTestPeer;
  struct watchSession;
  using NotifyPtr = std::shared_ptr<const vav::Notify>;

  // Queues n for the watchers that t matches, suspending or closing those that fell behind.
  void sendToLocked(const notificationTarget& t, const vav::Notify& n);
  // The first message of a watch with mask, or null when the mask asks for none. sb (may be
  // null) is the engine's share of the initial status.
  NotifyPtr buildInitialNotifyLocked(vav::NotifyWatchOpt mask, const std::string& sessionID,
                                     const vav::WindowsUserID& policyUID,
                                     vav::ipnstate::StatusBuilder* sb);
  // Trimmed copies of one message, by the mask bits that decide the trimming.
  using TrimCache = std::map<uint64_t, NotifyPtr>;
  // n as ws receives it: n itself when nothing needs trimming, else a trimmed copy, shared
  // through cache by the watchers that trim alike.
  NotifyPtr notifyForSessionLocked(watchSession& ws, const NotifyPtr& n, TrimCache& cache);
  void suspendLaggingWatchSessionLocked(watchSession& ws);
  void closeLaggingWatchSessionLocked(const std::shared_ptr<watchSession>& ws);
  // The status builder of a watch with mask (null without NotifyInitialStatus), filled by the
  // engine; and, with NotifyPeerWireGuardState, waits for the peer-state queue to drain.
  std::unique_ptr<vav::ipnstate::StatusBuilder> prepareInitial(const base::Context& ctx,
                                                               vav::NotifyWatchOpt mask);
  // Sends ws a fresh policy snapshot when its owner's policy changed; dropped when its queue
  // is full.
  void sysPolicyChangedForSession(const std::shared_ptr<watchSession>& ws);

  // Operations of other parts of the backend, in the form the bus needs them.

  // Adds the backend's facts (state, version, auth URL) to sb.
  void updateStatusLocked(vav::ipnstate::StatusBuilder& sb);
  // The suggested exit node; an error while no network map offers one.
  base::Result<larkcfg::StableNodeID> suggestExitNodeLocked();
  // Whether the self node has the capability "drive:share".
  bool DriveSharingEnabledLocked() const;
  // Removes the foreground serve configuration of sessionID.
  void DeleteForegroundSession(const std::string& sessionID);
  // The peer with that node ID in the current map.
  std::optional<larkcfg::NodeView> NodeByIDLocked(larkcfg::NodeID id) const;
  // Arms the deadlock watchdog for a call; returns the function that disarms it.
  std::function<void()> CheckDeadlocks();

  types::logger::Logf logf_;
  base::Clock* clock_;
  std::shared_ptr<util::syspolicy::policyclient::Client> polc_;
  std::shared_ptr<health::Tracker> health_;
  ExtensionHost exts_;

  std::shared_ptr<wgengine::Engine> e_;
  // Serialises peer WireGuard-state changes; watches of peer states wait for it to drain.
  util::execqueue::ExecQueue peerWGStateQueue_;

  // The backend lock: guards the fields below.
  mutable base::Mutex mu_;
  std::shared_ptr<const types::netmap::NetworkMap> netMapNoPeers_;
  std::map<larkcfg::NodeID, larkcfg::NodeView> peersByID_;  // the current map's peers
  vav::PrefsView prefs_;
  vav::State state_ = vav::State::NoState;
  std::string authURL_;  // the pending interactive login URL, or empty
  std::shared_ptr<larkcfg::ClientVersion> lastClientVersion_;
  std::map<larkcfg::StableNodeID, vav::PeerState> peerWGState_;
  // The VAV-bus watchers by session ID.
  std::map<std::string, std::shared_ptr<watchSession>> notifyWatchers_;
};

}  // namespace ipnlocal
