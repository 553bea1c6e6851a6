// One streaming map request's session: everything learned from the server so far (self node,
// peers, user profiles, relay map, packet filters, DNS, SSH policy, display messages,
// network-lock state), turned after each response into an incremental update of the consumer's
// map or a complete new NetworkMap.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"
#include "control/controlclient/netmap_updater.h"
#include "control/controlclient/patchify.h"
#include "control/controlknobs/controlknobs.h"
#include "larkcfg/map.h"
#include "larkcfg/netlock.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/set/set.h"

namespace control::controlclient {

class mapSession {
 public:
  mapSession(const types::key::NodePrivate& privateNodeKey, NetmapUpdater* netmapUpdater,
             controlknobs::Knobs* controlKnobs);
  ~mapSession();
  mapSession(const mapSession&) = delete;
  mapSession& operator=(const mapSession&) = delete;

  // Handles one decoded response that is not a keep-alive, in stream order, modifying it in
  // place: a full map's peers move into the session, leaving Peers empty. An error ends the map
  // request.
  base::Error HandleNonKeepAliveMapResponse(const base::Context& ctx, larkcfg::MapResponse& resp);
  // Ends sessionAliveCtx.
  void Close();
  // A new NetworkMap from the current state.
  std::shared_ptr<types::netmap::NetworkMap> netmap();

  // Rewrites the response's PeersChanged and PeersChangedPatch: peers whose changes a patch can
  // carry become patches, unchanged ones are dropped.
  void patchifyPeersChanged(larkcfg::MapResponse& resp);
  PatchResult patchifyPeer(const larkcfg::Node& n, const PatchifyMissHook& miss);

  // Set by the owner before the first response.
  std::function<void()> cancel = [] {};
  types::logger::Logf logf = types::logger::Discard;
  types::logger::Logf vlogf = types::logger::Discard;
  base::Clock* altClock = nullptr;
  types::key::MachinePublic machinePubKey;
  std::function<base::Error(const larkcfg::Debug&)> onDebug = [](const larkcfg::Debug&) {
    return base::Error();
  };
  std::function<void(const types::netmap::NetworkMap&)> onSelfNodeChanged =
      [](const types::netmap::NetworkMap&) {};

  // Used only by the owning request's decoder and loop.
  std::string keepAliveZ;
  std::string lastPopBrowserURL;

  base::Context sessionAliveCtx() const { return sessionAliveCtx_; }

 private:
  void updateStateFromResponse(larkcfg::MapResponse& resp);
  void updatePeersStateFromResponse(larkcfg::MapResponse& resp);
  bool tryHandleIncrementally(const larkcfg::MapResponse& resp);
  void occasionallyPrintSummary(const std::string& summary);
  base::Time now() const;

  NetmapUpdater* netmapUpdater_;
  controlknobs::Knobs* controlKnobs_;
  types::key::NodePrivate privateNodeKey_;
  types::key::NodePublic publicNodeKey_;
  base::Context sessionAliveCtx_;
  base::CancelFunc sessionAliveCtxClose_;

  base::Time lastPrintMap_;
  larkcfg::NodeView lastNode_;
  util::set::Set<std::string> lastCapSet_;
  larkcfg::DNSConfig lastDNSConfig_;
  std::shared_ptr<const larkcfg::VARUMap> lastVARUMap_;
  std::map<larkcfg::UserID, larkcfg::UserProfileView> lastUserProfile_;
  types::views::Slice<larkcfg::FilterRule> lastPacketFilterRules_;
  std::optional<std::map<std::string, std::vector<larkcfg::FilterRule>>> namedPacketFilters_;
  std::vector<wgengine::filter::filtertype::Match> lastParsedPacketFilter_;
  std::shared_ptr<const larkcfg::SSHPolicy> lastSSHPolicy_;
  bool collectServices_ = false;
  std::string lastDomain_;
  std::string lastDomainAuditLogID_;
  std::vector<std::string> lastHealth_;
  std::optional<std::map<larkcfg::DisplayMessageID, larkcfg::DisplayMessage>> lastDisplayMessages_;
  std::optional<larkcfg::LKAInfo> lastLKAInfo_;
  std::string lastNetmapSummary_;

  base::RWMutex peersMu_;                               // guards peers_
  std::map<larkcfg::NodeID, larkcfg::NodeView> peers_;  // ordered by node ID
};

// Upgrades a node as received: the legacy relay text becomes HomeVARU, AllowedIPs defaults to
// Addresses.
void upgradeNode(larkcfg::Node* n);

// Sets the display names of the response's nodes from the self node's DNS suffix.
void initDisplayNames(const larkcfg::Node* self, larkcfg::MapResponse& resp);

}  // namespace control::controlclient
