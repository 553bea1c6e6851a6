// The forwarder: the route table of upstream DNS servers by name suffix, the upgrade of public
// resolvers to DNS over HTTPS, the staggered race between a query's upstreams, and the
// transports (UDP with TCP fallback, TCP, DNS over HTTPS).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "types/dnstype/dnstype.h"
#include "types/logger/logger.h"
#include "util/dnsname/dnsname.h"

namespace control::controlknobs {
struct Knobs;
}
namespace health {
class Tracker;
struct Warnable;
}  // namespace health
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

// Closes what a query still holds open when the query ends; a blocked read then returns.
class closePool {
 public:
  // Records c under key, or closes it at once when the pool is already closed.
  void Add(const void* key, std::function<void()> closeFn);
  // Forgets key unless the pool is closed. Once it returns no close of key runs.
  void Remove(const void* key);
  // Closes everything recorded, once; later calls do nothing.
  void Close();

 private:
  std::mutex mu_;  // held while closing
  std::vector<std::pair<const void*, std::function<void()>>> m_;
  bool closed_ = false;
};

// One query as its upstream tasks share it.
struct forwardQuery {
  uint64_t txid = 0;
  std::string packet;  // EDNS size already lowered to 4095
  std::string family;  // "udp" or "tcp": how the client asked
  base::netip::AddrPort src;
  std::shared_ptr<closePool> closeOnCtxDone;
};

// A UDP answer with TC set for a TCP client, while the TCP attempt is still racing.
class truncatedResponseError : public base::ErrorBase {
 public:
  explicit truncatedResponseError(std::string res) : res(std::move(res)) {}
  std::string Message() const override { return "response truncated"; }
  std::string res;
};

// An upstream answer with SERVFAIL or REFUSED; it unwraps to errServerFailure or errRefused.
class rcodeResponseError : public base::ErrorBase {
 public:
  rcodeResponseError(uint16_t rcode, std::string res) : rcode(rcode), res(std::move(res)) {}
  std::string Message() const override;
  base::Error Unwrap() const override;
  uint16_t rcode;
  std::string res;
};

extern const base::Error& errServerFailure;  // "response code indicates server issue"
extern const base::Error& errRefused;        // "response code indicates refusal"
extern const base::Error& errTxidMismatch;   // "txid doesn't match"

// Raised while queries find no upstream that answers ("dns-forward-failing").
extern const health::Warnable* const dnsForwarderFailing;

class forwarder {
 public:
  // Sends one query to one upstream; returns the answer bytes (a test seam over send).
  using SendFunc = std::function<base::Result<std::string>(
      const base::Context&, const packet& query, const resolverAndDelay& upstream)>;

  forwarder(types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon,
            std::shared_ptr<ForwardLinkSelector> linkSel,
            std::shared_ptr<net::lkdial::Dialer> dialer, std::shared_ptr<health::Tracker> health,
            control::controlknobs::Knobs* knobs);
  // Waits for the upstream tasks of ended queries to finish.
  ~forwarder();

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

  // Sends fq to one upstream by the form of its address: plain DNS (UDP with TCP fallback),
  // DNS over HTTPS, or a peer's DNS over HTTPS.
  base::Result<std::string> send(const base::Context& ctx,
                                 const std::shared_ptr<const forwardQuery>& fq,
                                 const resolverAndDelay& rr);
  base::Result<std::string> sendUDP(const base::Context& ctx, const forwardQuery& fq,
                                    const types::dnstype::Resolver& rr);
  base::Result<std::string> sendTCP(const base::Context& ctx, const forwardQuery& fq,
                                    const types::dnstype::Resolver& rr);
  // POSTs packet to url as DNS over HTTPS; the answer body, at most 65,535 bytes.
  base::Result<std::string> sendDoH(const base::Context& ctx, std::string_view url,
                                    base::http::Client& c, std::string_view packet);
  // The shared DNS-over-HTTPS client for rr, made on first use; null when rr's host has no
  // address to dial.
  std::shared_ptr<base::http::Client> getDoHClientForResolver(const types::dnstype::Resolver& rr);

  // Replaces the transport (a test seam); by default send runs.
  void setSendFuncForTest(SendFunc f) { send_ = std::move(f); }
  // The clock of the start delays and of the TCP fallback (tests only; default the real one).
  void setClockForTest(base::Clock* c) { clock_ = c; }
  // The TLS settings of DNS-over-HTTPS clients made later (tests only: a test CA).
  void setDoHTLSConfigForTest(std::function<void(base::tls::Config&)> f) { dohTLS_ = std::move(f); }

 private:
  struct route {
    util::dnsname::FQDN Suffix;
    std::vector<resolverAndDelay> Resolvers;
  };
  using schemeMap = std::map<std::string, CustomSchemeHandler>;
  base::Error handOver(const base::Context& ctx, const base::Chan<packet>& ch, packet p,
                       const char* what);
  std::vector<resolverAndDelay> resolversWithDelays(
      const std::vector<types::dnstype::Resolver>& list);
  std::vector<resolverAndDelay> applySchemes(const std::vector<resolverAndDelay>& list,
                                             const std::shared_ptr<const schemeMap>& schemes);
  std::shared_ptr<const schemeMap> schemeCacheLocked();
  void raiseFailing(const std::vector<resolverAndDelay>& ups);
  void clearFailing();
  base::Result<std::string> sendPlain(const base::Context& ctx,
                                      const std::shared_ptr<const forwardQuery>& fq,
                                      const types::dnstype::Resolver& rr);
  base::Result<std::unique_ptr<base::net::Conn>> dial(const base::Context& ctx,
                                                      std::string_view network,
                                                      std::string_view addr);
  // A socket for one UDP exchange with upstream.
  base::Result<std::unique_ptr<base::net::PacketConn>> dialUDP(
      const base::Context& ctx, const base::netip::AddrPort& upstream);
  std::shared_ptr<base::http::Client> newDoHClientLocked(const std::string& host,
                                                         std::vector<base::netip::Addr> addrs);
  bool tcpRetriesOff() const;
  // Counts a task that may outlive its query; the destructor waits for the count to drop.
  void taskStarted();
  void taskDone();

  types::logger::Logf logf_;
  std::shared_ptr<net::netmon::Monitor> netMon_;
  std::shared_ptr<ForwardLinkSelector> linkSel_;
  std::shared_ptr<net::lkdial::Dialer> dialer_;
  std::shared_ptr<health::Tracker> health_;
  control::controlknobs::Knobs* knobs_;
  bool verboseFwd_ = false;
  SendFunc send_;
  base::Clock* clock_;
  std::function<void(base::tls::Config&)> dohTLS_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;

  base::Mutex mu_;  // guards the members below
  std::map<std::string, std::shared_ptr<base::http::Client>> dohClient_;
  // Replaced whole by setRoutes, so a lookup takes the current table without copying it.
  std::shared_ptr<const std::vector<route>> routes_;
  std::shared_ptr<const std::vector<resolverAndDelay>> cloudHostFallback_;
  schemeMap schemes_;
  std::shared_ptr<const schemeMap> schemeCache_;
  bool acceptDNS_ = false;
};

// The checks of one UDP datagram from the upstream (n bytes in buf, cut when larger than buf):
// nullopt to read on (too short, another ID), else the answer or the upstream's SERVFAIL or
// REFUSED as an rcodeResponseError.
std::optional<base::Result<std::string>> checkUDPAnswer(const types::logger::Logf& logf,
                                                        std::string_view buf, size_t n, bool cut,
                                                        const forwardQuery& fq);
// The checks of one TCP answer: the query's ID, SERVFAIL and REFUSED; an answer shorter than a
// header has ID 0 and counts as REFUSED.
base::Result<std::string> checkTCPAnswer(const types::logger::Logf& logf, std::string res,
                                         uint64_t txid);

// Whether dials on the resolver's behalf follow the mesh routes: LK_DEBUG_DNS_FORWARD_USE_ROUTES
// when set, else true.
bool ShouldUseRoutes(control::controlknobs::Knobs* knobs);

// The lower-case FQDN and type of msg's first question. Fails on a response ("not a DNS query"),
// on a message without a question and on a name that is not a valid DNS name.
base::Error nameFromQuery(std::span<const uint8_t> msg, util::dnsname::FQDN& name, uint16_t& type);
// The query's header and first question with the response bit set, recursion-available copied
// from recursion-desired and NXDOMAIN; no other records, no compression.
base::Result<std::string> nxDomainResponse(const packet& req);
// Likewise with the authoritative bit and SERVFAIL, recursion-available clear.
base::Result<std::string> servfailResponse(const packet& req);

}  // namespace net::dns::resolver
