// The backend's share of a status report (self, peers, users), and who is behind a mesh address
// or a node key.

#include <algorithm>
#include <mutex>

#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "lkd/lkd.h"
#include "net/lkaddr/lkaddr.h"
#include "proxymap/proxymap.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "version/version.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

namespace {

// The first entry of a self node's Capabilities list: the list is kept for old clients, which
// are pointed at CapMap instead.
constexpr std::string_view kDeprecatedNodeCapsMarker =
    "HTTPS://LARKSPIRE.COM/S/DEPRECATED-NODE-CAPS#see-capmap";

// Gives null for a missing list and for an empty one, which callers use to leave their field
// untouched. Otherwise the elements are copied, so the status doesn't depend on the node's own
// list.
template <class T>
vav::ipnstate::ListView<T> listViewOf(const std::optional<std::vector<T>>& v) {
  if (!v || v->empty()) return nullptr;
  return std::make_shared<const std::vector<T>>(*v);
}

// The peer-API URL of n on its first single address of one family, with the port of that
// family's peer-API service; empty when either is missing.
std::string peerAPIURL(const larkcfg::Node& n, bool v4) {
  if (!n.Hostinfo.Valid() || !n.Addresses) return "";
  std::string_view proto = v4 ? larkcfg::kPeerAPI4 : larkcfg::kPeerAPI6;
  uint16_t port = 0;
  if (const auto& services = n.Hostinfo->Services) {
    for (const auto& s : *services) {
      if (s.Proto == proto) {
        // The first service of the family wins. A port left at 0, whether unlisted or listed as 0,
        // means no URL.
        port = s.Port;
        break;
      }
    }
  }
  if (port == 0) return "";
  for (const auto& p : *n.Addresses) {
    if (p.IsSingleIP() && p.Addr().Is4() == v4) {
      return "http://" + base::netip::AddrPortFrom(p.Addr(), port).String();
    }
  }
  return "";
}

// up in the form the status builder stores.
larkcfg::RecordView<larkcfg::UserProfile> userView(const larkcfg::UserProfileView& up) {
  return larkcfg::RecordView<larkcfg::UserProfile>(
      std::make_shared<const larkcfg::UserProfile>(*up));
}

}  // namespace

// Fills in the facts that self and peers have in common. Identity fields are overwritten, while an
// empty list, a false Expired or a zero KeyExpiry leaves what ps already holds.
void peerStatusFromNode(vav::ipnstate::PeerStatus& ps, const larkcfg::NodeView& node) {
  const larkcfg::Node& n = *node;
  ps.PublicKey = n.Key;
  ps.ID = n.StableID;
  ps.NodeID = n.ID;
  ps.Created = n.Created;
  ps.ExitNodeOption = n.AllowedIPs && net::lkaddr::ContainsExitRoutes(
                                          std::span<const base::netip::Prefix>(*n.AllowedIPs));
  if (auto v = listViewOf(n.Tags)) ps.Tags = std::move(v);
  if (auto v = listViewOf(n.PrimaryRoutes)) ps.PrimaryRoutes = std::move(v);
  if (auto v = listViewOf(n.AllowedIPs)) ps.AllowedIPs = std::move(v);
  if (n.Expired) ps.Expired = true;
  if (!n.KeyExpiry.IsZero()) {
    // Rounded to the nearest second.
    int64_t ns = n.KeyExpiry.UnixNano();
    // Adding half a second before the integer division does the rounding: 1'600'000'000 ns becomes
    // 2'100'000'000 and gives 2 s, while 1'400'000'000 gives 1 s.
    ps.KeyExpiry = base::Time::Unix((ns + 500'000'000) / 1'000'000'000, 0);
  }
}

void LocalBackend::UpdateStatus(vav::ipnstate::StatusBuilder& sb) {
  // The engine fills the path facts first, without the backend lock: it takes its own.
  if (e_) e_->UpdateStatus(sb);
  // Held for the whole build, so the state, login URL, preferences and profile belong to one
  // moment. Code that already holds mu_ has to call updateStatusLocked instead.
  std::lock_guard lk(mu_);
  updateStatusLocked(sb);
}

// Builds the report in three steps: the backend-wide part, the self node, then users and, if
// wanted, peers. The map and preferences are fetched once up front, so the first two steps
// describe the same snapshot.
void LocalBackend::updateStatusLocked(vav::ipnstate::StatusBuilder& sb) {
  mu_.AssertHeld();
  std::shared_ptr<nodeBackend> nb = currentNode();
  std::shared_ptr<const types::netmap::NetworkMap> nm = nb->NetMap();
  vav::PrefsView prefs = pm_ ? pm_->CurrentPrefs() : vav::PrefsView();
  // True as well when there is no sys_; only a system that reports netstack turns it off.
  bool tun = !(sys_ && sys_->IsNetstack());
  std::vector<std::string> health = health_ ? health_->Strings() : std::vector<std::string>();
  bool haveNodeKey = prefs.Valid() && prefs->Persist && !prefs->Persist->PrivateNodeKey.IsZero();

  sb.MutateStatus([&](vav::ipnstate::Status& s) {
    s.Version = version::Long();
    s.TUN = tun;
    s.BackendState = vav::String(state_);
    s.AuthURL = authURL_;
    // Left unset when update checking is off, even if a client version is known.
    if (prefs.Valid() && prefs->AutoUpdate.Check) s.ClientVersion = lastClientVersion_;
    s.Health = health;
    s.HaveNodeKey = haveNodeKey;
    // Ends this callback only. Without a map the report still carries the version, state, login
    // URL and health, and the self part below still runs.
    if (!nm) return;
    s.CertDomains = nm->DNS.CertDomains;
    s.ExtraRecords = nm->DNS.ExtraRecords;
    s.RurerUZOSuffix = types::netmap::RurerUZOSuffix(nm.get());
    // An existing record is filled in rather than replaced, so whatever else it holds survives.
    if (!s.CurrentLarknet) s.CurrentLarknet = std::make_shared<vav::ipnstate::LarknetStatus>();
    s.CurrentLarknet->RurerUZOSuffix = s.RurerUZOSuffix;
    s.CurrentLarknet->RurerUZOEnabled = nm->DNS.Proxied;
    s.CurrentLarknet->Name = nm->Domain;
    s.CurrentLarknet->StableID = nm->StableLarknetID();
    if (!prefs.Valid()) return;
    std::vector<larkcfg::NodeView> peers = nb->Peers();
    // One warning covers the whole network, however many peers advertise routes. It goes into this
    // report's list and not into the health tracker.
    if (!prefs->RouteAll) {
      bool anyRoutes = std::any_of(peers.begin(), peers.end(), [](const larkcfg::NodeView& p) {
        return p.Valid() && p->PrimaryRoutes && !p->PrimaryRoutes->empty();
      });
      if (anyRoutes) {
        if (!s.Health) s.Health.emplace();
        s.Health->push_back("Some peers are advertising routes but --accept-routes is false");
      }
    }
    if (!prefs->ExitNodeID.IsZero()) {
      // The first match in the map's own peer order.
      for (const auto& p : nm->Peers) {
        // If no peer in the map has the chosen ID, the loop ends without a match and
        // ExitNodeStatus stays unset.
        if (!p.Valid() || p->StableID != prefs->ExitNodeID) continue;
        auto ens = std::make_shared<vav::ipnstate::ExitNodeStatus>();
        ens->ID = prefs->ExitNodeID;
        // An unknown online state is reported as offline.
        ens->Online = p->Online.value_or(false);
        if (p->Addresses) ens->LarkspireIPs = *p->Addresses;
        s.ExitNodeStatus = std::move(ens);
        break;
      }
    }
  });

  bool inPoll = health_ && health_->GetInPollNetMap();
  std::vector<base::netip::Addr> selfIPs;
  sb.MutateSelfStatus([&](vav::ipnstate::PeerStatus& ss) {
    ss.OS = "windows";
    // For this node, online means that the health tracker reports a network-map poll in progress;
    // without a tracker it is false.
    ss.Online = inPoll;
    if (!nm || !nm->SelfNode.Valid()) {
      // Without a self node the system's host name is the one identity available. If that lookup
      // fails, HostName is left as it was.
      if (auto h = hostinfo::Hostname()) ss.HostName = *h;
      return;
    }
    const larkcfg::NodeView& self = nm->SelfNode;
    ss.InNetworkMap = true;
    if (self->Hostinfo.Valid()) ss.HostName = self->Hostinfo->Hostname;
    ss.DNSName = self->Name;
    ss.UserID = self->User;
    peerStatusFromNode(ss, self);
    if (!self->CapMap.empty()) {
      std::vector<larkcfg::nodecap::Cap> caps;
      caps.reserve(self->CapMap.size() + 1);
      for (const auto& [k, _] : self->CapMap) caps.push_back(k);
      // Sorting makes the list independent of the map's iteration order. The marker goes in
      // afterwards so that it stays first: keys b and a give marker, a, b.
      std::sort(caps.begin(), caps.end());
      caps.insert(caps.begin(), std::string(kDeprecatedNodeCapsMarker));
      ss.Capabilities = std::move(caps);
      ss.CapMap = self->CapMap;
    }
    if (self->Addresses) {
      for (const auto& p : *self->Addresses) {
        // Keeps full-length prefixes only, /32 for IPv4 and /128 for IPv6; a wider prefix is not
        // an address of this node.
        if (p.Bits() != p.Addr().BitLen()) continue;
        selfIPs.push_back(p.Addr());
        if (!ss.LarkspireIPs) ss.LarkspireIPs.emplace();
        ss.LarkspireIPs->push_back(p.Addr());
      }
    }
  });
  // Added once the self callback has returned, so the builder is not called from inside its own
  // mutation.
  for (const auto& ip : selfIPs) sb.AddLarkspireIP(ip);

  if (nm && nm->SelfNode.Valid()) {
    // The self node's user is added even when peers are not wanted, so the report can name the
    // owner of this node. A missing or invalid profile is skipped.
    auto it = nm->UserProfiles.find(nm->SelfNode->User);
    if (it != nm->UserProfiles.end() && it->second.Valid())
      sb.AddUser(it->first, userView(it->second));
  }
  if (sb.WantPeers) populatePeerStatusLocked(sb);
}

// Adds every valid user profile of the map and one record per valid peer. Needs mu_ held, and does
// nothing without a map.
void LocalBackend::populatePeerStatusLocked(vav::ipnstate::StatusBuilder& sb) {
  mu_.AssertHeld();
  std::shared_ptr<nodeBackend> nb = currentNode();
  std::shared_ptr<const types::netmap::NetworkMap> nm = nb->NetMap();
  if (!nm) return;
  for (const auto& [id, up] : nm->UserProfiles) {
    if (up.Valid()) sb.AddUser(id, userView(up));
  }
  // Stays zero without valid preferences, or when no exit node is chosen.
  larkcfg::StableNodeID exitNodeID;
  if (vav::PrefsView prefs = pm_ ? pm_->CurrentPrefs() : vav::PrefsView(); prefs.Valid()) {
    exitNodeID = prefs->ExitNodeID;
  }
  // The peers come from the node state rather than from the map's own list; the predicate accepts
  // all of them.
  std::vector<larkcfg::NodeView> peers =
      nb->AppendMatchingPeers({}, [](const auto&) { return true; });
  for (const larkcfg::NodeView& node : peers) {
    if (!node.Valid()) continue;
    const larkcfg::Node& n = *node;
    auto ps = std::make_shared<vav::ipnstate::PeerStatus>();
    ps->InNetworkMap = true;
    ps->UserID = n.User;
    ps->AltSharerUserID = n.Sharer;
    if (n.Addresses) {
      for (const auto& p : *n.Addresses) {
        // Both tests are needed: a peer can also carry subnets or addresses outside the mesh
        // range, and those are not listed as its mesh addresses.
        if (p.IsSingleIP() && net::lkaddr::IsLarkspireIP(p.Addr())) {
          if (!ps->LarkspireIPs) ps->LarkspireIPs.emplace();
          ps->LarkspireIPs->push_back(p.Addr());
        }
      }
    }
    if (n.Hostinfo.Valid()) {
      ps->HostName = n.Hostinfo->Hostname;
      ps->OS = n.Hostinfo->OS;
      ps->ShareeNode = n.Hostinfo->ShareeNode;
      ps->SSH_HostKeys = n.Hostinfo->SSH_HostKeys;
      if (n.Hostinfo->Location) {
        ps->Location = std::make_shared<larkcfg::Location>(*n.Hostinfo->Location);
      }
    }
    ps->DNSName = n.Name;
    ps->LastSeen = n.LastSeen.value_or(base::Time());
    ps->Online = n.Online.value_or(false);
    // The zero test matters: with no exit node chosen, a peer that has no stable ID would
    // otherwise equal the zero exitNodeID and be marked as the exit node.
    ps->ExitNode = !n.StableID.IsZero() && n.StableID == exitNodeID;
    ps->Capabilities = n.Capabilities;
    // Hooks run with mu_ held and before the steps below. A key, ID or ExitNodeOption set by a
    // hook is overwritten by peerStatusFromNode, and the peer-API URLs are not there yet for a
    // hook to read.
    for (const auto& f : extHost_->Hooks().SetPeerStatus) f(*ps, node, *nb);
    if (!n.CapMap.empty()) ps->CapMap = n.CapMap;
    peerStatusFromNode(*ps, node);
    // IPv4 goes first, so its URL leads the list when both exist. A peer with neither keeps
    // PeerAPIURL unset.
    for (bool v4 : {true, false}) {
      if (std::string u = peerAPIURL(n, v4); !u.empty()) {
        if (!ps->PeerAPIURL) ps->PeerAPIURL.emplace();
        ps->PeerAPIURL->push_back(std::move(u));
      }
    }
    sb.AddPeer(n.Key, std::move(ps));
  }
}

// Looks for a node that owns the address itself; failing that, asks the proxy mapper which mesh
// address stands behind this IP and port. The node found must also have a user profile, or the
// answer is empty.
std::optional<std::pair<larkcfg::NodeView, larkcfg::UserProfile>> LocalBackend::WhoIs(
    std::string_view proto, const base::netip::AddrPort& ippIn) {
  base::netip::AddrPort ipp = base::netip::AddrPortFrom(ippIn.Addr().Unmap(), ippIn.Port());
  // Read once, on the first call; changing the setting later has no effect in a running process.
  static const bool debug = envknob::Bool("LK_DEBUG_WHOIS");
  auto fail = [&](const std::string& reason) {
    if (debug) logf_("whois(%q, %v) :%s", proto, ipp, reason);
    return std::nullopt;
  };

  std::lock_guard lk(mu_);
  std::shared_ptr<nodeBackend> nb = currentNode();
  std::optional<larkcfg::NodeID> id = nb->NodeByAddr(ipp.Addr());
  if (!id) {
    std::optional<base::netip::Addr> mapped;
    proxymap::Mapper* pm = sys_ ? sys_->ProxyMapper() : nullptr;
    // The mapper is keyed by address and port, so port 0 skips it and the lookup fails straight
    // away.
    if (ipp.Port() != 0 && pm != nullptr) {
      if (!proto.empty()) {
        mapped = pm->WhoIsIPPort(std::string(proto), ipp);
      } else {
        // With no protocol given, TCP is tried before UDP, so a TCP entry wins if both exist for
        // the same address and port.
        mapped = pm->WhoIsIPPort("tcp", ipp);
        if (!mapped) mapped = pm->WhoIsIPPort("udp", ipp);
      }
    }
    if (!mapped) return fail(base::Sprintf(" no IP found in ProxyMapper for %v", ipp));
    // The mapper yields an address, not a node, so it goes through the same lookup as a direct one
    // and can still fail.
    id = nb->NodeByAddr(*mapped);
    if (!id) return fail(base::Sprintf(" no node for proxymapped IP %v", *mapped));
  }
  if (!nb->NetMap()) return fail(" no netmap");
  std::optional<larkcfg::NodeView> n = nb->NodeByID(*id);
  if (!n) return std::nullopt;
  std::optional<larkcfg::UserProfileView> up = nb->UserByID((*n)->User);
  if (!up) return fail(base::Sprintf(" no userprofile for node %v", (*n)->Key));
  // The profile is copied, so the caller can keep it after mu_ is released.
  return std::pair{*n, larkcfg::UserProfile(**up)};
}

// Goes from key to ID to node, and is empty if either lookup fails.
std::optional<std::pair<larkcfg::NodeView, larkcfg::UserProfile>> LocalBackend::WhoIsNodeKey(
    const types::key::NodePublic& k) {
  // The node state's own lock only.
  std::shared_ptr<nodeBackend> nb = currentNode();
  std::optional<larkcfg::NodeID> id = nb->NodeByKey(k);
  if (!id) return std::nullopt;
  std::optional<larkcfg::NodeView> n = nb->NodeByID(*id);
  if (!n) return std::nullopt;
  std::optional<larkcfg::UserProfileView> up = nb->UserByID((*n)->User);
  // Unlike WhoIs, a node without a user profile still counts as found and comes back with an empty
  // profile, so callers must not take the profile as proof of a known user.
  return std::pair{*n, up ? larkcfg::UserProfile(**up) : larkcfg::UserProfile()};
}

}  // namespace ipnlocal
