// The packet filter the backend installs in the engine, built from the network map and the
// preferences, and the interface-route operations beside it: the split of the machine's
// networks into internal and external ones, and the narrowing of an advertised default route
// to what may really be reached through this node.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "health/warnable.h"
#include "larkcfg/ids.h"
#include "larkcfg/record_views.h"
#include "larkcfg/ssh.h"
#include "net/netmon/state.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "vav/prefs.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace health {
class Tracker;
}
namespace wgengine {
class Engine;
}

namespace ipnlocal {

using base::netip::Addr;
using base::netip::Prefix;

// An inclusive range of addresses of one family.
struct IPRange {
  Addr From;
  Addr To;

  friend bool operator==(const IPRange&, const IPRange&) = default;
};

// An immutable set of addresses, held as sorted disjoint ranges per family.
class IPSet {
 public:
  IPSet() = default;

  // Whether ip is in the set (an IPv4-mapped address counts as IPv6).
  bool Contains(const Addr& ip) const;
  // Whether any address of p is in the set.
  bool OverlapsPrefix(const Prefix& p) const;
  // The fewest prefixes that cover exactly the set, IPv4 first, ascending.
  std::vector<Prefix> Prefixes() const;
  // The ranges, IPv4 first, ascending, disjoint and not adjacent.
  std::vector<IPRange> Ranges() const;
  bool Empty() const { return v4_.empty() && v6_.empty(); }

  friend bool operator==(const IPSet&, const IPSet&) = default;

 private:
  friend class IPSetBuilder;
  // One family's range as numbers, inclusive.
  struct Span {
    unsigned __int128 lo, hi;
    friend bool operator==(const Span&, const Span&) = default;
  };
  std::vector<Span> v4_, v6_;
};

// Collects additions and removals, applied in the order made, into an IPSet.
class IPSetBuilder {
 public:
  // Adds or removes one address, a prefix (invalid ones are ignored), a range or a whole set.
  void Add(const Addr& ip);
  void AddPrefix(const Prefix& p);
  void AddRange(const IPRange& r);
  void AddSet(const IPSet& s);
  void Remove(const Addr& ip);
  void RemovePrefix(const Prefix& p);
  void RemoveSet(const IPSet& s);
  // The set as built so far; the builder can go on.
  ipnlocal::IPSet Build() const;

 private:
  void apply(bool v6, unsigned __int128 lo, unsigned __int128 hi, bool add);
  ipnlocal::IPSet set_;
};

// Everything the filter is built from; equal inputs build equal filters.
struct filterInputs {
  bool HaveNetmap = false;
  std::vector<Prefix> Addrs;                                     // the self node's addresses
  std::vector<wgengine::filter::filtertype::Match> FilterMatch;  // empty when rejected
  IPSet LocalNets;
  IPSet LogNets;
  bool ShieldsUp = false;
  std::shared_ptr<const larkcfg::SSHPolicy> SSHPolicy;  // the map's, or none

  // Deep equality of every field.
  bool Equal(const filterInputs& o) const;
  // A field-by-field copy.
  filterInputs Clone() const { return *this; }
};
// Both absent are equal, one absent is not.
bool Equal(const filterInputs* a, const filterInputs* b);

// The nine ranges taken out of an advertised default route, in order: the private IPv4
// ranges, link-local, multicast and the mesh ranges of both families.
std::span<const Prefix> DefaultRouteExclusions();

// Registers a Warnable whose text takes no arguments.
const health::Warnable* registerFixedTextWarnable(std::string code, std::string title,
                                                  std::string text, const char* severity);

// The health warning raised while the coordination server's filter admits unlocked peers.
extern const health::Warnable* const invalidPacketFilterWarnable;

// Adds the service addresses of the self node's "service-host" capability to b; the
// capability's decoding error is returned. No self node adds nothing.
base::Error addServiceIPs(IPSetBuilder& b, const larkcfg::NodeView& selfNode);

// The machine's interface prefixes (mesh and single-address ones skipped) and its host
// addresses on them, in interface order.
struct InterfaceRoutes {
  IPSet Routes;
  std::vector<Addr> HostIPs;
};
InterfaceRoutes interfaceRoutesFrom(const net::netmon::InterfaceList& ifs);
// The same over the machine's current interfaces.
base::Result<InterfaceRoutes> interfaceRoutes();

// The default route narrowed to destinations reached through this node: the machine's local
// networks removed (its own addresses on them kept), then the nine fixed ranges removed.
base::Result<IPSet> shrinkDefaultRoute(const Prefix& route, const IPSet& localInterfaceRoutes,
                                       std::span<const Addr> hostIPs);

// The machine's networks split into internal ones (loopback, and on "windows" those of
// adapters whose hardware address begins 00:15:5D) and external ones; each a minimal prefix
// list. Mesh and single-address prefixes are skipped.
struct InternalExternal {
  std::vector<Prefix> Internal;
  std::vector<Prefix> External;
};
base::Result<InternalExternal> internalAndExternalInterfacesFrom(
    const net::netmon::InterfaceList& ifs, std::string_view goos);
// The same over the machine's current interfaces, for "windows".
base::Result<InternalExternal> internalAndExternalInterfaces();

// What the filter derivation reads and where it installs what it builds. The backend fills it
// from its own state under its lock.
struct filterEnv {
  types::logger::Logf Logf;
  const types::netmap::NetworkMap* NetMap = nullptr;  // null: no map yet
  // Whether the map's filter lets peers that failed the network-lock check in (the node
  // state's unlockedNodesPermitted); null: no such peers.
  std::function<bool(std::span<const wgengine::filter::filtertype::Match>)> UnlockedNodesPermitted;
  vav::PrefsView Prefs;  // invalid: no preferences (shields up)
  health::Tracker* Health = nullptr;
  wgengine::Engine* Engine = nullptr;
  // The capability test of the map's peers (used with a map, not shields up).
  wgengine::filter::CapTestFunc CapTest;
  // The extension hooks handed to the normal filter; the ingress hooks to the shields-up one too.
  std::vector<wgengine::filter::PacketMatch> IngressAllowHooks;
  std::vector<wgengine::filter::PacketMatch> LinkLocalAllowHooks;
  // The machine's interface routes; defaults to interfaceRoutes.
  std::function<base::Result<ipnlocal::InterfaceRoutes>()> GetInterfaceRoutes;
  // Installs the normal filter (node state slot, engine, magic socket).
  std::function<void(std::shared_ptr<const wgengine::filter::Filter>)> SetFilter;
};

// The inputs of env's state, raising or clearing invalidPacketFilterWarnable.
filterInputs computeFilterInputs(const filterEnv& env);

// Builds and installs both filters from env unless the inputs equal *last (the normal filter
// through env.SetFilter, the jailed one in the engine); *last becomes the new inputs. Reports
// whether the filters were (re)installed.
bool updateFilter(const filterEnv& env, std::shared_ptr<const filterInputs>* last);

}  // namespace ipnlocal
