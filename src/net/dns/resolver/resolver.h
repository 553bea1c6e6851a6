// The quad-100 resolver: answers queries about the mesh's own names and addresses from its
// tables (and from the backend's live source of node names), and hands every other query to its
// forwarder.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/io/io.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "net/dns/resolver/exitnode.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/reply.h"
#include "types/dnstype/dnstype.h"
#include "types/logger/logger.h"
#include "util/dnsname/dnsname.h"

namespace net::dns::resolver {

using base::netip::Addr;
using util::dnsname::FQDN;

// The resolver's own name; A and AAAA give the service addresses.
inline constexpr std::string_view kLarkspireDaemonName = "rureruzo.localhost-larkspire-daemon.";

// The network domains under which "-via-" names are recognised (without the trailing dot): the
// coordination service's node-name domain and its older one.
inline constexpr std::string_view kNodeNameDomain = "larkspire.net";
inline constexpr std::string_view kOlderNodeNameDomain = "larkspire.io";

// respond's answer for a name that is not the resolver's own: "not a Larkspire DNS name".
extern const base::Error& errNotOurName;

// The resolver's configuration.
struct Config {
  bool AcceptDNS = false;  // handed to the forwarder with Routes
  // Suffix to upstreams; only the forwarder reads it.
  std::map<FQDN, std::vector<types::dnstype::Resolver>> Routes;
  // Mesh names and extra records.
  std::map<FQDN, std::vector<Addr>> Hosts;
  // Suffixes for which the resolver answers NXDOMAIN itself instead of forwarding.
  std::vector<FQDN> LocalDomains;
  // Names whose subdomains get the name's own addresses.
  std::set<FQDN> SubdomainHosts;

  // The one-line log form.
  void WriteToBufioWriter(base::io::Writer& w) const;
};

// The log form of a route table: "{suffix:[resolvers] ...}" with .arpa suffixes counted.
void WriteRoutes(base::io::Writer& w,
                 const std::map<FQDN, std::vector<types::dnstype::Resolver>>& routes);
// "[a b c]".
void WriteDNSResolvers(base::io::Writer& w, std::span<const types::dnstype::Resolver> rs);
// The address, then the bootstrap addresses in parentheses when there are any.
void WriteDNSResolver(base::io::Writer& w, const types::dnstype::Resolver& r);

// The live source of node names, implemented by the backend.
class RurerUZOHosts {
 public:
  virtual ~RurerUZOHosts() = default;
  // The addresses of the node named name, if there is one.
  virtual std::optional<std::vector<Addr>> LookupHost(const FQDN& name) = 0;
  // The name of the node that owns ip, if any.
  virtual std::optional<FQDN> LookupPTR(const Addr& ip) = 0;
  // Whether names below name resolve to name.
  virtual bool SubdomainHost(const FQDN& name) = 0;
};

// Whether name is a DNS-SD browse-domain query (b, db, r, dr or lb, then "_dns-sd._udp.").
bool hasRDNSBonjourPrefix(std::string_view name);

class Resolver {
 public:
  // Stops the process without a dialer ("nil Dialer") or a tracker ("nil health"); the
  // forwarder stops it without the dialer's network monitor.
  static std::shared_ptr<Resolver> New(types::logger::Logf logf,
                                       std::shared_ptr<ForwardLinkSelector> linkSel,
                                       std::shared_ptr<net::lkdial::Dialer> dialer,
                                       std::shared_ptr<health::Tracker> health,
                                       control::controlknobs::Knobs* knobs);
  ~Resolver();

  // Replaces the tables and the forwarder's routes. Never fails.
  base::Error SetConfig(const Config& cfg);
  void SetRurerUZOHosts(std::shared_ptr<RurerUZOHosts> h);
  // Answers one query from a client at from over family ("udp" or "tcp").
  base::Result<std::string> Query(const base::Context& ctx, std::span<const uint8_t> bs,
                                  std::string_view family, const base::netip::AddrPort& from);
  // Final: later queries fail with the closed-connection error.
  void Close();
  void ProbeLocks();
  base::Error RegisterCustomScheme(const std::string& scheme, CustomSchemeHandler h);
  std::vector<types::dnstype::Resolver> GetUpstreamResolvers(const FQDN& name);
  // Answers a peer's query through the host's own resolver (this node as its exit node); a
  // name allowName rejects gets REFUSED.
  base::Result<std::string> HandlePeerDNSQuery(const base::Context& ctx,
                                               std::span<const uint8_t> query,
                                               const base::netip::AddrPort& from,
                                               const DNSNameFilter& allowName);

  // The local answer to query in out, or errNotOurName. out is cleared; its capacity reused.
  base::Error respond(std::span<const uint8_t> query, std::string& out);
  // The local address and response code for name and type; kRCodeRefused: not ours.
  std::pair<Addr, uint8_t> resolveLocal(std::string_view name, uint16_t type);
  // The name for a reverse (.arpa) name and the response code; kRCodeRefused: not ours.
  std::pair<FQDN, uint8_t> resolveLocalReverse(std::string_view name);

  // The forwarder (tests replace its transport).
  forwarder& fwd() { return *forwarder_; }

 private:
  struct tables;
  Resolver() = default;
  std::shared_ptr<const tables> snapshot();
  base::Error respondReverse(std::string_view name, response& resp, std::string& out);
  std::pair<FQDN, uint8_t> fqdnForIPLocked(const Addr& ip, std::string_view qname);
  std::string_view authoritativeZoneFor(const tables& t, std::string_view name) const;

  types::logger::Logf logf_;
  std::shared_ptr<net::netmon::Monitor> netMon_;
  std::shared_ptr<net::lkdial::Dialer> dialer_;
  std::shared_ptr<health::Tracker> health_;
  std::unique_ptr<forwarder> forwarder_;
  std::atomic<bool> closed_{false};

  base::Mutex mu_;  // guards tables_ and magicHosts_
  std::shared_ptr<const tables> tables_;
  std::shared_ptr<RurerUZOHosts> magicHosts_;
};

// Site-mapped names: "<a-b-c-d>-via-<site>" alone or under a network domain. For A, AAAA and ANY
// the address (the zero address for A, or when the mapping fails); nullopt when name is none.
std::optional<Addr> resolveViaDomain(std::string_view name, uint16_t type);
// The addresses of reverse names ("4.3.2.1.in-addr.arpa." without the suffix, and the 63-byte
// nibble form of ip6.arpa.).
std::optional<Addr> rdnsNameToIPv4(std::string_view name);
std::optional<Addr> rdnsNameToIPv6(std::string_view name);

}  // namespace net::dns::resolver
