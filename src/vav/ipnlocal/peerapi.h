// The peer API's path table and what a peer API handler learns about its request.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "larkcfg/capmap.h"

namespace ipnlocal {

class LocalBackend;

// What a peer API handler receives for its request.
class PeerAPIHandler {
 public:
  virtual ~PeerAPIHandler() = default;
  // Whether the caller may use this node's debug endpoints.
  virtual bool CanDebug() const = 0;
  // The node's backend.
  virtual ipnlocal::LocalBackend& LocalBackend() const = 0;
};

// Serves one peer API request.
using PeerAPIHandlerFunc =
    std::function<void(PeerAPIHandler&, base::http::ResponseWriter&, base::http::Request&)>;

// Adds handler for path; a path ending in "/" also serves every path below it. Call at program
// start only. A repeated path stops the process ("duplicate PeerAPI handler %q"), as does an
// empty handler.
void RegisterPeerAPIHandler(std::string_view path, PeerAPIHandlerFunc handler);

// The handler for a request path: the exact registration, else the longest registered path
// ending in "/" that the path begins with; null when none matches.
const PeerAPIHandlerFunc* LookupPeerAPIHandler(std::string_view path);

// The facts about a peer API request that decide whether the caller may debug this node.
struct PeerAPICaller {
  // The capability map of this node's own record.
  larkcfg::NodeCapMap SelfCaps;
  // The capabilities the packet filter grants the calling peer.
  larkcfg::PeerCapMap PeerCaps;
  // The caller is limited to the unsigned part of the peer API.
  bool UnsignedPeerAPIOnly = false;
  // The request comes from this node itself.
  bool IsSelf = false;
};

// True only when this node holds the debug capability, the caller is not limited to unsigned
// peer API use, and the caller is this node or holds the debug-peer capability.
bool CanDebug(const PeerAPICaller& c);

// A PeerAPIHandler over given facts.
class PeerAPIRequestHandler final : public PeerAPIHandler {
 public:
  PeerAPIRequestHandler(ipnlocal::LocalBackend& b, PeerAPICaller caller)
      : b_(b), caller_(std::move(caller)) {}
  bool CanDebug() const override { return ipnlocal::CanDebug(caller_); }
  ipnlocal::LocalBackend& LocalBackend() const override { return b_; }

 private:
  ipnlocal::LocalBackend& b_;
  PeerAPICaller caller_;
};

class peerAPIListener;

// The peer-API server of one rebuild of the listeners.
class peerAPIServer {
 public:
  explicit peerAPIServer(LocalBackend& b) : b(b) {}
  // A listener on ip (on every address in netstack-only mode): the first free of five ports
  // derived from ip, then any port; when all fail, one that accepts nothing and reports port 1.
  // Never fails.
  std::shared_ptr<peerAPIListener> listen(const base::netip::Addr& ip);

  LocalBackend& b;
};

// One self address's peer-API listener.
class peerAPIListener : public std::enable_shared_from_this<peerAPIListener> {
 public:
  peerAPIListener(peerAPIServer* ps, LocalBackend& lb, base::netip::Addr ip)
      : ps(ps), ip(ip), lb(lb) {}
  ~peerAPIListener();
  // The accept loop: hands every connection to ServeConn until the listener is closed. Returns
  // at once without a network listener.
  void serve();
  // Serves HTTP with the peer-API handler on c from src; closes c when src belongs to no known
  // node. Returns when the connection is done.
  void ServeConn(const base::netip::AddrPort& src, std::unique_ptr<base::net::Conn> c);
  // Closes the network listener and the connections being served.
  void Close();

  peerAPIServer* const ps;
  const base::netip::Addr ip;
  LocalBackend& lb;
  std::unique_ptr<base::net::Listener> ln;  // none for a netstack-only extra address
  std::string urlStr;                       // "http://ip:port"
  int port = 0;

 private:
  std::mutex mu_;  // guards closed_ and conns_
  bool closed_ = false;
  std::set<base::net::Conn*> conns_;  // being served
};

// The five listening ports tried for ip: the 16-bit CRC-32 (IEEE) of ip's last three bytes with
// i added to the first of them, with bit 0x8000 set.
std::array<uint16_t, 5> peerAPIPortCandidates(const base::netip::Addr& ip);

}  // namespace ipnlocal
