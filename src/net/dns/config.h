// The DNS configuration records that travel from the backend through the engine to the DNS
// manager, and the interface through which the manager applies settings to the OS.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "types/dnstype/dnstype.h"

namespace net::dns {

// The mesh-level DNS configuration. Names are fully qualified (end in ".").
struct Config {
  bool AcceptDNS = false;
  // Upstreams for names no route covers.
  std::vector<types::dnstype::Resolver> DefaultResolvers;
  // Split-DNS routes: suffix → resolvers; an empty list marks a local domain.
  std::map<std::string, std::vector<types::dnstype::Resolver>> Routes;
  std::vector<std::string> SearchDomains;
  std::map<std::string, std::vector<base::netip::Addr>> Hosts;
  std::set<std::string> SubdomainHosts;
  bool OnlyIPv6 = false;
  bool RurerUZOHostsUnrouted = false;

  LK_RECORD(Config, LK_FIELD(AcceptDNS), LK_FIELD(DefaultResolvers), LK_FIELD(Routes),
            LK_FIELD(SearchDomains), LK_FIELD(Hosts), LK_FIELD(SubdomainHosts), LK_FIELD(OnlyIPv6),
            LK_FIELD(RurerUZOHostsUnrouted));
};

// A read-only view of a Config: the caller's record, shared, never changed afterwards.
using ConfigView = std::shared_ptr<const Config>;

// Deep equality of two views; two absent ones are equal, one absent equals nothing.
bool Equal(const ConfigView& a, const ConfigView& b);

// One hosts-file line.
struct HostEntry {
  base::netip::Addr Addr;
  std::vector<std::string> Hosts;
  LK_RECORD(HostEntry, LK_FIELD(Addr), LK_FIELD(Hosts));
};

// What the manager applies to the OS.
struct OSConfig {
  std::vector<HostEntry> Hosts;
  std::vector<base::netip::Addr> Nameservers;
  std::vector<std::string> SearchDomains;
  // When present, the name servers serve only names under these suffixes.
  std::vector<std::string> MatchDomains;

  bool IsZero() const {
    return Hosts.empty() && Nameservers.empty() && SearchDomains.empty() && MatchDomains.empty();
  }
  LK_RECORD(OSConfig, LK_FIELD(Hosts), LK_FIELD(Nameservers), LK_FIELD(SearchDomains),
            LK_FIELD(MatchDomains));
};

inline const base::Error ErrBaseConfigNotSupported =
    base::NewError("getting OS base config is not supported");

// Applies DNS settings to the operating system.
class OSConfigurator {
 public:
  virtual ~OSConfigurator() = default;
  // Applies cfg, replacing what was applied before; an empty cfg removes everything.
  virtual base::Error SetDNS(const OSConfig& cfg) = 0;
  // Whether the OS can send only MatchDomains to the name servers.
  virtual bool SupportsSplitDNS() = 0;
  // The OS's own settings, without ours.
  virtual base::Result<OSConfig> GetBaseConfig() = 0;
  // Removes what was applied and releases the configurator.
  virtual base::Error Close() = 0;
};

// A configurator that accepts every setting and changes nothing.
std::shared_ptr<OSConfigurator> NewNoopManager();

}  // namespace net::dns
