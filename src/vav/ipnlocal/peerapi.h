// The peer API: its path tables, the server, the listener on each self address, and what a
// handler learns about the connection its request came on.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/net/limit_listener.h"
#include "base/netip/netip.h"
#include "larkcfg/capmap.h"
#include "larkcfg/record_views.h"
#include "larkcfg/user.h"
#include "types/logger/logger.h"

namespace ipnlocal {

// Answers the DNS queries of peers that use this node as exit node or app connector; a name
// allowName rejects gets REFUSED.
class peerDNSQueryHandler {
 public:
  virtual ~peerDNSQueryHandler() = default;
  virtual base::Result<std::string> HandlePeerDNSQuery(
      const base::Context& ctx, std::span<const uint8_t> query, const base::netip::AddrPort& from,
      const std::function<bool(std::string_view)>& allowName) = 0;
  // Answers a peer's query from this node's upstream name servers, passing the query and its
  // reply on as they are; a name allowName rejects gets REFUSED.
  virtual base::Result<std::string> ForwardPeerDNSQuery(
      const base::Context& ctx, std::span<const uint8_t> query, const base::netip::AddrPort& from,
      const std::function<bool(std::string_view)>& allowName) = 0;
};

class LocalBackend;

// What a peer API handler receives for its request: the connection's peer and this node, as
// they were when the connection was accepted.
class PeerAPIHandler {
 public:
  virtual ~PeerAPIHandler() = default;
  // Whether the caller may use this node's debug endpoints.
  virtual bool CanDebug() const = 0;
  // Neither this node nor the peer is tagged, and both belong to the same user.
  virtual bool IsSelfUntagged() const = 0;
  // The node's backend.
  virtual ipnlocal::LocalBackend& LocalBackend() const = 0;
  // The backend's logger with "peerapi: " in front of each format.
  virtual types::logger::Logf Logf() const = 0;
  // The peer node.
  virtual const larkcfg::NodeView& Peer() const = 0;
  // The capabilities the packet filter grants the peer's address.
  virtual larkcfg::PeerCapMap PeerCaps() const = 0;
  // The peer's address and port.
  virtual const base::netip::AddrPort& RemoteAddr() const = 0;
  // This node.
  virtual const larkcfg::NodeView& Self() const = 0;
};

// Serves one peer API request.
using PeerAPIHandlerFunc =
    std::function<void(PeerAPIHandler&, base::http::ResponseWriter&, base::http::Request&)>;

// Adds handler for path; a path ending in "/" also serves every path below it. Call at program
// start only. A repeated path stops the process ("duplicate PeerAPI handler %q"), as does an
// empty handler.
void RegisterPeerAPIHandler(std::string_view path, PeerAPIHandlerFunc handler);

// The registered handler for exactly path; null when none.
const PeerAPIHandlerFunc* peerAPIHandlerFor(std::string_view path);
// The registered handler whose prefix begins path (the longest when several do); null when
// none.
const PeerAPIHandlerFunc* peerAPIHandlerPrefixFor(std::string_view path);
// Adds handler for every path that begins with prefix, and not for the prefix as an exact
// path; for this package's own start-up code. A repeated prefix stops the process.
void registerPeerAPIPrefix(std::string_view prefix, PeerAPIHandlerFunc handler);

// The facts about a peer API request that decide whether the caller may debug this node.
struct PeerAPICaller {
  // The capability map of this node's own record.
  larkcfg::NodeCapMap SelfCaps;
  // The capabilities the packet filter grants the calling peer.
  larkcfg::PeerCapMap PeerCaps;
  // The caller is limited to the unsigned part of the peer API.
  bool UnsignedPeerAPIOnly = false;
  // The caller belongs to this node's user.
  bool IsSelf = false;
};

// True only when this node holds the debug capability, the caller is not limited to unsigned
// peer API use, and the caller is this node's user or holds the debug-peer capability.
bool CanDebug(const PeerAPICaller& c);

class peerAPIListener;

// Bounds of the peer API's connections. The timeouts end a connection that sends no complete
// request header in time, or none at all after its last request; a request being served is cut
// only when its body stops coming: a read of it that waits longer than bodyIdle, or a body that
// has come slower than bodyMinRate bytes per second of waiting once its reads have waited
// bodyGrace in all, ends the connection.
struct peerAPIBounds {
  base::Duration readHeader = 10 * base::Second;  // from a request's first byte to its header
  base::Duration idle = 120 * base::Second;       // between requests of a kept connection
  size_t maxHeaderBytes = 16 << 10;               // a larger request header gets 431
  base::net::ConnLimiter::Limits conns{.PerClient = 64, .Total = 512};
  base::Duration bodyIdle = 30 * base::Second;
  base::Duration bodyGrace = 10 * base::Second;
  int64_t bodyMinRate = 512;
};

// The peer-API server of one rebuild of the listeners.
class peerAPIServer : public std::enable_shared_from_this<peerAPIServer> {
 public:
  explicit peerAPIServer(LocalBackend& b, peerAPIBounds bounds = {});
  // A listener on ip (on every address in netstack-only mode): the first free of five ports
  // derived from ip, then any port; when all fail, a listener that accepts nothing and reports
  // port 1. Never fails.
  std::shared_ptr<peerAPIListener> listen(const base::netip::Addr& ip);

  LocalBackend& b;
  const peerAPIBounds bounds;
  // The open connections of each peer address and of all peers together, over every listener
  // of this server: a peer beyond its bound is closed at accept, so that one peer cannot use up
  // the node's threads and descriptors.
  std::shared_ptr<base::net::ConnLimiter> conns;
  // The DNS query handler of the peer API's DNS endpoints: the DNS manager's resolver; none
  // without a DNS manager.
  std::shared_ptr<peerDNSQueryHandler> resolver;
};

// The HTTP handler of one accepted peer API connection.
class peerAPIHandler final : public PeerAPIHandler {
 public:
  peerAPIHandler(peerAPIServer* ps, base::netip::AddrPort remoteAddr, bool isSelf,
                 larkcfg::NodeView selfNode, larkcfg::NodeView peerNode,
                 larkcfg::UserProfile peerUser)
      : ps(ps),
        remoteAddr(remoteAddr),
        isSelf(isSelf),
        selfNode(std::move(selfNode)),
        peerNode(std::move(peerNode)),
        peerUser(std::move(peerUser)) {}

  // Checks the request, adds the browser-hardening headers when a browser seems to ask, and
  // routes it: a registered prefix, "/dns-query", the built-in paths, a registered exact path,
  // the greeting page at "/", else 404.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);

  bool CanDebug() const override;
  bool IsSelfUntagged() const override;
  ipnlocal::LocalBackend& LocalBackend() const override { return ps->b; }
  types::logger::Logf Logf() const override;
  const larkcfg::NodeView& Peer() const override { return peerNode; }
  larkcfg::PeerCapMap PeerCaps() const override;
  const base::netip::AddrPort& RemoteAddr() const override { return remoteAddr; }
  const larkcfg::NodeView& Self() const override { return selfNode; }

  // Bounds r's body by the server's body bounds, cutting the connection when it stalls; a
  // failed read of it cancels r's context, so that work done for r ends with its client.
  void boundBody(base::http::Request& r) const;
  // Whether the peer may relay ingress connections to this node.
  bool canIngress() const;
  // Whether the packet filter grants the peer's address the capability.
  bool peerHasCap(std::string_view cap) const;
  // "/dns-query" and everything below it: DNS over HTTP for exit-node and app-connector peers.
  void handleDNSQuery(base::http::ResponseWriter& w, base::http::Request& r);
  // "/v0/dnsfwd": the forwarder's debug page, for peers with debug access.
  void handleServeDNSFwd(base::http::ResponseWriter& w, base::http::Request& r);
  // Whether the peer may use "/dns-query", the filter its names must pass, and the filter of
  // the names answered from this node's upstream name servers (empty: none is).
  struct dnsAccess {
    bool allowed = false;
    std::function<bool(std::string_view)> filter;
    std::function<bool(std::string_view)> upstream;
  };
  dnsAccess isPeerAPIDNSAllowed(base::http::Request& r);
  // Whether this node, as exit node, may answer a peer's query for name.
  bool allowExitNodeDNSProxyToServeName(std::string_view name) const;

  peerAPIServer* const ps;
  const base::netip::AddrPort remoteAddr;
  const bool isSelf;  // the peer node's user is the self node's user
  const larkcfg::NodeView selfNode;
  const larkcfg::NodeView peerNode;
  const larkcfg::UserProfile peerUser;
  // The connection the requests come on, set before the first; closed when a body stalls.
  std::weak_ptr<base::net::Conn> conn;
};

// A listener that never yields a connection: Accept blocks until Close, then fails with
// base::net::ErrClosed. It stands in when no port could be opened, so connections to the
// address arrive only through the userspace network stack.
class fakePeerAPIListener final : public base::net::Listener {
 public:
  explicit fakePeerAPIListener(const base::netip::Addr& ip)
      : addr{"tcp", base::netip::AddrPortFrom(ip, 1), ""} {}
  base::Result<std::unique_ptr<base::net::Conn>> Accept() override;
  base::Error Close() override;
  base::net::Addr LocalAddr() const override { return addr; }

  const base::net::Addr addr;

 private:
  std::mutex mu_;  // guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
};

// One self address's peer-API listener.
class peerAPIListener : public std::enable_shared_from_this<peerAPIListener> {
 public:
  peerAPIListener(std::shared_ptr<peerAPIServer> ps, LocalBackend& lb, base::netip::Addr ip);
  ~peerAPIListener();
  // The accept loop: hands every connection to ServeConn until the listener is closed or
  // fails. Returns at once without a network listener; closes it when it returns.
  void serve();
  // Serves HTTP/1.1 and cleartext HTTP/2 on c, whose remote end is src, in a task of its own.
  // Closes c before any byte when src is no node of the mesh or there is no network map.
  // Returns at once.
  void ServeConn(const base::netip::AddrPort& src, std::unique_ptr<base::net::Conn> c);
  // Closes the network listener; connections being served go on until they end. Later calls
  // do nothing.
  base::Error Close();
  // Closes the connections being served; for the backend's shutdown.
  void closeConns();

  const std::shared_ptr<peerAPIServer> ps;
  const base::netip::Addr ip;
  LocalBackend& lb;
  std::unique_ptr<base::net::Listener> ln;  // none for a netstack-only extra address
  std::string urlStr;                       // "http://ip:port"
  int port = 0;

 private:
  // Serves c with h until the connection ends.
  void serveHTTP(std::unique_ptr<base::net::Conn> c, std::shared_ptr<peerAPIHandler> h);

  // Serves every connection of this listener, each with the handler made at its accept.
  base::http::Server srv_;
  std::mutex mu_;  // guards closed_ and conns_
  bool closed_ = false;
  std::set<std::shared_ptr<base::net::Conn>> conns_;  // being served
};

// The five listening ports tried for ip: the 16-bit CRC-32 (IEEE) of ip's last three bytes with
// i added to the first of them, with bit 0x8000 set.
std::array<uint16_t, 5> peerAPIPortCandidates(const base::netip::Addr& ip);

}  // namespace ipnlocal
