// The peer API's path table and what a peer API handler learns about its request.
#pragma once

#include <functional>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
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

}  // namespace ipnlocal
