// The peer API's request checks, its built-in pages and its DNS endpoints: the parts that work
// on a request alone, without a connection, so that tests and fuzzers reach them directly.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/io/io.h"
#include "base/netip/netip.h"
#include "larkcfg/record_views.h"

namespace ipnlocal {

class PeerAPIHandler;

// "/v0/ingress": an ingress peer hands over a public client's stream for a serve port.
void handleServeIngress(PeerAPIHandler& h, base::http::ResponseWriter& w, base::http::Request& r);

// Refuses requests that a web page may have made: any Referer or Origin, or a Host that is
// neither "peer" nor ip:port with ip one of this node's addresses as the peer sees them.
base::Error validatePeerAPIRequest(const base::http::Request& r, const larkcfg::NodeView& self,
                                   const larkcfg::NodeView& peer);
base::Error validateHost(std::string_view host, const larkcfg::NodeView& self,
                         const larkcfg::NodeView& peer);
// Whether a is this node's address in peer's eyes: its masquerade address for peer where peer
// has one of a's family, else a single-host address of self (a's zone ignored).
bool isAddressValid(const base::netip::Addr& a, const larkcfg::NodeView& self,
                    const larkcfg::NodeView& peer);
// Whether the request looks as if a browser sent it, so that it gets the hardening headers.
bool peerAPIRequestShouldGetSecurityHeaders(const base::http::Request& r);

// "NAME=value" environment entries as a debug peer may see them: values of names that hold
// KEY, TOKEN, SECRET, PASS or AUTH (in any case) become "[redacted]", and the password of every
// URL with user info becomes "xxxxx".
std::vector<std::string> redactEnv(std::vector<std::string> env);

// Decides from a question name (received case, final dot) whether a peer may ask for it.
using DNSNameFilter = std::function<bool(std::string_view name)>;

// Whether a hook grants the peer "/dns-query", and the filter its names must then pass (empty:
// every name the exit-node filter passes). Upstream, with a filter: the names it passes are
// answered from this node's upstream name servers, query and reply passed on as they are, in
// place of the exit-node service's synthesized answer (whatever other hooks grant).
struct PeerAPIDNSAccess {
  bool Allow = false;
  DNSNameFilter Filter;
  bool Upstream = false;
};
using PeerAPIDNSQueryHook = std::function<PeerAPIDNSAccess(PeerAPIHandler&, base::http::Request&)>;

// The hooks asked in order; the first grants exit-node and app-connector peers that the packet
// filter lets reach the internet. Features append theirs at program start only.
const std::vector<PeerAPIDNSQueryHook>& PeerAPIDNSQueryHooks();
void AddPeerAPIDNSQueryHook(PeerAPIDNSQueryHook hook);

// The largest DNS query that "/dns-query" takes, in bytes.
inline constexpr size_t kMaxDNSQuerySize = 256 << 10;

// The query of a DNS-over-HTTP request: the "dns" parameter of a GET (base64url, no padding),
// or the body of a POST of Content-Type "application/dns-message". The error is the text for
// the client.
base::Result<std::string> dohQuery(base::http::Request& r);
// A recursive query (ID 1, class IN) for name with type "txt", "aaaa" or else A; a final dot
// is added when missing. Fails on a name the DNS wire form cannot hold.
base::Result<std::string> dnsQueryForName(std::string_view name, std::string_view typ);
// Writes the readable form of a reply: a JSON array of its class-IN A, AAAA and TXT answers
// (null when none), or {"Error": ...} when it does not parse or its response code is not 0;
// a newline follows either. Returns the write error.
base::Error writePrettyDNSReply(base::io::Writer& w, std::span<const uint8_t> reply);

}  // namespace ipnlocal
