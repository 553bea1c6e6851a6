// Backend extensions: optional packages register a named constructor at program start; the
// local backend's extension host builds one extension from each registration, in order, and
// hands it the narrow interfaces below. Extensions plug into the backend's decisions through the
// hook lists of Hooks, which the host owns and runs.
//
// Types of later subsystems appear here only as declarations; the host and the extensions
// include their definitions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "feature/feature.h"
#include "larkcfg/capmap.h"
#include "larkcfg/ids.h"
#include "larkcfg/record_views.h"
#include "types/logger/logger.h"

namespace lkd {
class System;
}
namespace vav {
enum class State : int;
struct Notify;
enum class NotifyWatchOpt : uint64_t;
class LoginProfileView;
class PrefsView;
struct WindowsUserID;
}  // namespace vav
namespace types::key {
class NodePublic;
}
namespace types::netmap {
struct NetworkMap;
}
namespace control::controlclient {
class Client;
}
namespace vav::ipnstate {
struct PeerStatus;
}
namespace net::packet {
class Parsed;
}

namespace ipnext {

// Returned, possibly wrapped, by a constructor or Init whose extension does not apply here.
inline const base::Error& ErrSkipExtension = base::Sentinel("skipping extension");

class Extension;
class SafeBackend;
class Host;
class NodeBackend;
class ProfileStore;

// Builds an extension.
using NewExtensionFn =
    std::function<base::Result<std::shared_ptr<Extension>>(types::logger::Logf, SafeBackend&)>;
// An audit-log function: an action and its description in, an error out.
using AuditLogFunc = std::function<base::Error(std::string_view action, std::string_view details)>;
// Provides the audit-log function of one audit logger.
using AuditLogProvider = AuditLogFunc();
// The profile to use when no user is connected; an empty view means no opinion.
using ProfileResolver = vav::LoginProfileView(ProfileStore&);
// Called when the current profile or its preferences change.
using ProfileStateChangeCallback = void(const vav::LoginProfileView&, const vav::PrefsView&,
                                        bool sameNode);
// Called when a coordination client is created; returns a clean-up function, possibly empty.
using NewControlClientCallback = std::function<void()>(control::controlclient::Client&,
                                                       const vav::LoginProfileView&);
// A packet-filter exception: a parsed packet in; whether to allow it, and why (a static text:
// the hook runs per packet).
using PacketMatch = std::pair<bool, std::string_view>(const net::packet::Parsed&);

class Extension {
 public:
  virtual ~Extension() = default;
  virtual base::Error Init(Host& host) = 0;
  virtual std::string Name() const = 0;
  virtual base::Error Shutdown() = 0;
};

// Offered by an extension type of which more than one extension may be created; the host's
// by-type lookup then answers with the last one created.
class DoubleRegisterPermitter {
 public:
  virtual ~DoubleRegisterPermitter() = default;
  virtual void PermitDoubleRegister() = 0;
};

// What a constructor may use of the backend.
class SafeBackend {
 public:
  virtual ~SafeBackend() = default;
  virtual base::Clock& Clock() = 0;
  virtual lkd::System* Sys() = 0;
  // The daemon's state directory; empty when there is none.
  virtual std::string LarkspireVarRoot() = 0;
};

class ExtensionServices {
 public:
  virtual ~ExtensionServices() = default;
  // The extension of that name, or null.
  virtual std::shared_ptr<Extension> FindExtensionByName(std::string_view name) = 0;
  // Offers each active extension, in activation order, to match until it returns true; reports
  // whether one matched. See the typed form below.
  virtual bool FindMatchingExtension(
      const std::function<bool(const std::shared_ptr<Extension>&)>& match) = 0;
};

// Stores in *target the first active extension that is an I; reports whether there was one.
template <class I>
bool FindMatchingExtension(ExtensionServices& s, std::shared_ptr<I>* target) {
  return s.FindMatchingExtension([target](const std::shared_ptr<Extension>& e) {
    if (auto m = std::dynamic_pointer_cast<I>(e)) {
      *target = std::move(m);
      return true;
    }
    return false;
  });
}

class ProfileServices {
 public:
  virtual ~ProfileServices() = default;
  virtual vav::PrefsView CurrentPrefs() = 0;
  virtual std::pair<vav::LoginProfileView, vav::PrefsView> CurrentProfileState() = 0;
  // Asks the backend to pick the best profile later.
  virtual void SwitchToBestProfileAsync(std::string reason) = 0;
};

// Read-only profile access for background profile resolvers.
class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  virtual vav::PrefsView CurrentPrefs() = 0;
  virtual vav::LoginProfileView CurrentProfile() = 0;
  virtual vav::WindowsUserID CurrentUserID() = 0;
  virtual vav::LoginProfileView DefaultUserProfile(const vav::WindowsUserID& uid) = 0;
};

// Read access to the current network map.
class NodeBackend {
 public:
  virtual ~NodeBackend() = default;
  virtual std::vector<larkcfg::NodeView> AppendMatchingPeers(
      std::vector<larkcfg::NodeView> base,
      const std::function<bool(const larkcfg::NodeView&)>& pred) = 0;
  // The current map's CollectServices flag; false without a map.
  virtual bool CollectServices() = 0;
  virtual larkcfg::VARUMapView VARUMap() = 0;
  // The base URL of the peer's peer API; empty if none.
  virtual std::string PeerAPIBase(const larkcfg::NodeView& peer) = 0;
  virtual larkcfg::PeerCapMap PeerCaps(base::netip::Addr src) = 0;
  // Whether any address of peer, as a source, is granted the peer capability cap.
  virtual bool PeerHasCap(const larkcfg::NodeView& peer, std::string_view cap) = 0;
  virtual bool PeerHasPeerAPI(const larkcfg::NodeView& peer) = 0;
  virtual std::vector<larkcfg::NodeView> Peers() = 0;
  virtual larkcfg::NodeView Self() = 0;
};

class NotifyWatcher {
 public:
  virtual ~NotifyWatcher() = default;
  // Calls onWatchAdded once the watch is in place, then fn for each notification until fn
  // returns false or ctx ends.
  virtual void WatchNotifications(const base::Context& ctx, vav::NotifyWatchOpt mask,
                                  std::function<void()> onWatchAdded,
                                  std::function<bool(const vav::Notify&)> fn) = 0;
};

struct FilterHooks {
  // May admit an inbound packet that the packet filter would drop.
  feature::Hooks<PacketMatch> IngressAllowHooks;
  // May admit link-local traffic the filter would drop.
  feature::Hooks<PacketMatch> LinkLocalAllowHooks;
};

// The hook lists the extension host owns and runs. Add and Set from a disabled feature's code
// are ignored, as for every feature hook.
struct Hooks {
  feature::Hooks<void(vav::State)> BackendStateChange;
  feature::Hooks<ProfileStateChangeCallback> ProfileStateChange;
  feature::Hooks<ProfileResolver> BackgroundProfileResolvers;
  feature::Hooks<AuditLogProvider> AuditLoggers;
  feature::Hooks<NewControlClientCallback> NewControlClient;
  feature::Hooks<void(std::shared_ptr<const types::netmap::NetworkMap>)> OnNetMapToggle;
  feature::Hooks<void(const larkcfg::NodeView&)> OnSelfChange;
  feature::Hooks<void(vav::Notify&)> MutateNotifyLocked;
  feature::Hooks<void(vav::ipnstate::PeerStatus&, const larkcfg::NodeView&, NodeBackend&)>
      SetPeerStatus;
  feature::Hook<bool()> ShouldUploadServices;
  FilterHooks Filter;
  feature::Hook<std::map<larkcfg::NodeID, std::vector<base::netip::Prefix>>(
      const std::vector<std::pair<larkcfg::NodeID, types::key::NodePublic>>&)>
      ExtraWireGuardAllowedIPs;
  feature::Hook<std::vector<base::netip::Prefix>()> ExtraRouterConfigRoutes;
};

// What the host offers an extension from Init on.
class Host {
 public:
  virtual ~Host() = default;
  virtual AuditLogFunc AuditLogger() = 0;
  // Asks the backend to recompute and apply its configuration later, on its own task.
  virtual void AuthReconfigAsync() = 0;
  virtual ExtensionServices& Extensions() = 0;
  virtual ipnext::Hooks& Hooks() = 0;
  virtual ipnext::NodeBackend& NodeBackend() = 0;
  virtual ProfileServices& Profiles() = 0;
  // Sends n to the VAV-bus watchers later.
  virtual void SendNotifyAsync(vav::Notify n) = 0;
};

// One registered extension.
class Definition {
 public:
  Definition(std::string name, NewExtensionFn newFn)
      : name_(std::move(name)), newFn_(std::move(newFn)) {}
  const std::string& Name() const { return name_; }
  // Calls the constructor. Its error is returned unchanged; an extension whose Name differs
  // from the registered one is discarded with "extension name mismatch: registered %q;
  // actual %q".
  base::Result<std::shared_ptr<Extension>> MakeExtension(types::logger::Logf logf,
                                                         SafeBackend& sb) const;

 private:
  std::string name_;
  NewExtensionFn newFn_;
};

// Registers an extension from an optional package's start-up code. Nothing is registered when
// the feature of that name was vetoed (feature::Register refused it); an extension that belongs
// to no feature, such as the panel's, cannot be vetoed. An empty constructor or a repeated name
// stops the process.
void RegisterExtension(std::string_view name, NewExtensionFn newExt);
// The registered definitions, in registration order.
std::vector<const Definition*> Extensions();

}  // namespace ipnext
