// The forwarder as far as the resolver uses it: the route table, the upstream lookup by name
// suffix and forwarding one query. The wire transports (UDP with TCP fallback, TCP,
// DNS-over-HTTPS) and the staggered race between upstreams plug in through send; until they do,
// a query whose upstreams all fail, or that has none, is answered SERVFAIL.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "types/dnstype/dnstype.h"
#include "types/logger/logger.h"
#include "util/dnsname/dnsname.h"

namespace control::controlknobs {
struct Knobs;
}
namespace health {
class Tracker;
}
namespace net::lkdial {
class Dialer;
}
namespace net::netmon {
class Monitor;
}

namespace net::dns::resolver {

// Chooses the network interface for an upstream address.
class ForwardLinkSelector {
 public:
  virtual ~ForwardLinkSelector() = default;
  // The interface name for ip, or empty to leave the choice to the system.
  virtual std::string PickLink(const base::netip::Addr& ip) = 0;
};

// Rewrites a resolver address of a registered scheme into another address.
using CustomSchemeHandler = std::function<base::Result<std::string>(std::string_view addr)>;

// One DNS message on its way through the resolver: its bytes, the client's transport ("udp" or
// "tcp") and the client's address.
struct packet {
  std::string bs;
  std::string family;
  base::netip::AddrPort addr;
};

// An upstream and the delay before it is tried.
struct resolverAndDelay {
  types::dnstype::Resolver name;
  base::Duration startDelay;
};

class forwarder {
 public:
  // Sends one query to one upstream; returns the answer bytes.
  using SendFunc = std::function<base::Result<std::string>(
      const base::Context&, const packet& query, const resolverAndDelay& upstream)>;

  forwarder(types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon,
            std::shared_ptr<ForwardLinkSelector> linkSel,
            std::shared_ptr<net::lkdial::Dialer> dialer, std::shared_ptr<health::Tracker> health,
            control::controlknobs::Knobs* knobs);

  // Replaces the route table: suffix to upstreams, most specific suffix first.
  void setRoutes(const std::map<util::dnsname::FQDN, std::vector<types::dnstype::Resolver>>& routes,
                 bool acceptDNS);
  // The upstreams for a lower-case FQDN.
  std::vector<resolverAndDelay> resolvers(const util::dnsname::FQDN& name);
  std::vector<types::dnstype::Resolver> GetUpstreamResolvers(const util::dnsname::FQDN& name);
  // Adds a handler for addresses that begin with scheme and ":".
  base::Error RegisterCustomScheme(const std::string& scheme, CustomSchemeHandler h);
  // Forwards query; on success exactly one answer packet has been put on responseChan, on an
  // error none. A non-empty rr replaces the route lookup.
  base::Error forwardWithDestChan(const base::Context& ctx, const base::Chan<packet>& responseChan,
                                  const packet& query, std::span<const resolverAndDelay> rr = {});
  void probeLocks() { std::lock_guard lk(mu_); }
  base::Error Close();

  // Replaces the transport (a test seam); the default fails every send.
  void setSendFuncForTest(SendFunc f) { send_ = std::move(f); }

 private:
  struct route {
    util::dnsname::FQDN Suffix;
    std::vector<resolverAndDelay> Resolvers;
  };
  base::Error handOver(const base::Context& ctx, const base::Chan<packet>& ch, packet p,
                       const char* what);

  types::logger::Logf logf_;
  std::shared_ptr<net::netmon::Monitor> netMon_;
  std::shared_ptr<ForwardLinkSelector> linkSel_;
  std::shared_ptr<net::lkdial::Dialer> dialer_;
  std::shared_ptr<health::Tracker> health_;
  control::controlknobs::Knobs* knobs_;
  SendFunc send_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  base::Mutex mu_;  // guards the members below
  std::vector<route> routes_;
  std::map<std::string, CustomSchemeHandler> schemes_;
  bool acceptDNS_ = false;
};

// The lower-case FQDN and type of msg's first question. Fails on a response ("not a DNS query"),
// on a message without a question and on a name that is not a valid DNS name.
base::Error nameFromQuery(std::span<const uint8_t> msg, util::dnsname::FQDN& name, uint16_t& type);
// The query's header and first question with the response bit set, recursion-available copied
// from recursion-desired and NXDOMAIN; no other records, no compression.
base::Result<std::string> nxDomainResponse(const packet& req);
// Likewise with the authoritative bit and SERVFAIL, recursion-available clear.
base::Result<std::string> servfailResponse(const packet& req);

}  // namespace net::dns::resolver
