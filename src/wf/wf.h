// The kill switch: filters that block all traffic outside the tunnel except the program's own,
// the tunnel interface, DNS, loopback, DHCP, neighbour discovery and the permitted local routes.
// They live in a dynamic session, so they go when the process that made them ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "types/logger/logger.h"
#include "wfp/wfp.h"

namespace wf {

class Firewall {
 public:
  // Opens the session, registers provider and sublayer and installs the base filters for the
  // tunnel interface luid.
  static base::Result<std::unique_ptr<Firewall>> New(uint64_t luid);

  // Makes the permitted-route filters match routes: removals first, then additions; a prefix
  // kept from the last call is left alone.
  base::Error UpdatePermittedRoutes(const std::vector<base::netip::Prefix>& routes);

  // The session that holds the filters.
  const wfp::Session& Session() const { return *session_; }

 private:
  Firewall() = default;
  base::Error enable();
  base::Result<std::vector<wfp::Rule>> addRules(const std::string& name, uint64_t weight,
                                                const std::vector<wfp::Match>& conditions,
                                                wfp::Action action, int family, int direction);
  // The outbound UDP filter from local to remote and the inbound one back, outbound first.
  base::Result<std::vector<wfp::Rule>> addUDPPairRules(const std::string& name,
                                                       const base::netip::Prefix& local,
                                                       const base::netip::Prefix& remote,
                                                       int family);
  base::Result<std::vector<wfp::Rule>> addLinkLocalMulticastRules(const base::netip::Prefix& p);
  base::Result<std::vector<wfp::Rule>> addLimitedBroadcastRules(const base::netip::Prefix& p);
  base::Error permitLarkspireService(uint64_t weight);
  base::Error permitTunInterface(uint64_t weight);
  base::Error permitDNS(uint64_t weight);
  base::Error permitLoopback(uint64_t weight);
  base::Error permitDHCPv4(uint64_t weight);
  base::Error permitDHCPv6(uint64_t weight);
  base::Error permitNDP(uint64_t weight);
  base::Error blockAll(uint64_t weight);

  uint64_t luid_ = 0;
  wfp::ProviderID providerID_;
  wfp::SublayerID sublayerID_;
  std::unique_ptr<wfp::Session> session_;
  std::map<base::netip::Prefix, std::vector<wfp::Rule>> permittedRoutes_;
};

// A filter's display name: "<action> <inbound|outbound> <name> (IPv4|IPv6)"; empty for a layer
// other than the four authorisation layers.
std::string ruleName(wfp::Action action, const wfp::LayerID& layer, const std::string& name);

// The kill-switch child's main loop (the daemon's "/firewall <GUID>" mode): installs the filters
// for the interface of the GUID, then reads JSON arrays of permitted prefixes from fd in until it
// ends. Logs through logf and returns the exit status (always 1: every way out is an end).
int RunKillswitchChild(const std::string& guid, int in, types::logger::Logf logf);

// Reads JSON values from fd in, each an array of prefixes (null: none), and calls update with
// each until a value does not decode, the input ends (the json package's EOF) or update fails;
// returns that error.
base::Error ReadPermittedRoutes(
    int in, const std::function<base::Error(const std::vector<base::netip::Prefix>&)>& update);

}  // namespace wf
