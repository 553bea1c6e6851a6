/*
 * Keeps the tables that lead from a peer API path or path prefix to its handler, and answers what
 * a handler may ask about its caller. Nothing here locks the tables, so registration has to be
 * over before requests look handlers up; a lookup returns a pointer into a table. Debug access is
 * decided by a free function from plain facts, which the handler of a connection gathers from its
 * two node records and the packet filter.
 */
#include "vav/ipnlocal/peerapi.h"

#include "base/http/handler.h"
#include "base/http/status.h"
#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/peercap/peercap.h"
#include "vav/ipnlocal/handler_table.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/peerapi_handlers.h"

namespace ipnlocal {

namespace {

constexpr std::string_view kNilHandler = "nil PeerAPI handler %q";
constexpr std::string_view kDupHandler = "duplicate PeerAPI handler %q";

// Exact URL path -> handler; this package's own paths are in it from the start.
detail::HandlerTable<PeerAPIHandlerFunc>& peerAPIHandlers() {
  // Made on first use, so start-up code in any file can register whatever the order of static
  // initialisation, and never deleted, so it stays usable during exit.
  static auto* t = [] {
    auto* t = new detail::HandlerTable<PeerAPIHandlerFunc>;
    t->Add("/v0/ingress", handleServeIngress, kNilHandler, kDupHandler);
    return t;
  }();
  return *t;
}

// URL path prefix -> handler.
detail::HandlerTable<PeerAPIHandlerFunc>& peerAPIHandlerPrefixes() {
  static auto* t = new detail::HandlerTable<PeerAPIHandlerFunc>;
  return *t;
}

}  // namespace

void RegisterPeerAPIHandler(std::string_view path, PeerAPIHandlerFunc handler) {
  // An empty handler skips this branch and goes to the single Add at the end.
  if (!path.empty() && path.back() == '/' && handler) {
    // Copies the handler; only the second Add may move it, or the first table would be given an
    // emptied function.
    peerAPIHandlers().Add(path, handler, kNilHandler, kDupHandler);
    peerAPIHandlerPrefixes().Add(path, std::move(handler), kNilHandler, kDupHandler);
    return;
  }
  peerAPIHandlers().Add(path, std::move(handler), kNilHandler, kDupHandler);
}

void registerPeerAPIPrefix(std::string_view prefix, PeerAPIHandlerFunc handler) {
  peerAPIHandlerPrefixes().Add(prefix, std::move(handler), kNilHandler, kDupHandler);
}

const PeerAPIHandlerFunc* peerAPIHandlerFor(std::string_view path) {
  return peerAPIHandlers().Find(path);
}

const PeerAPIHandlerFunc* peerAPIHandlerPrefixFor(std::string_view path) {
  const PeerAPIHandlerFunc* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [p, h] : peerAPIHandlerPrefixes().Map()) {
    // A prefix matches whole path segments: "/v0/drive" takes "/v0/drive/x" but not
    // "/v0/driveX".
    const bool segment = path.size() == p.size() || (!p.empty() && p.back() == '/') ||
                         (path.size() > p.size() && path[p.size()] == '/');
    // best is tested because bestLen starts at 0, which would shut out an empty prefix. With
    // "/v0/" and "/v0/drive" in the table, "/v0/drive/x" gets the second, 9 characters against 4.
    if (!path.starts_with(p) || !segment || (best && p.size() <= bestLen)) continue;
    best = &h;
    bestLen = p.size();
  }
  return best;
}

bool CanDebug(const PeerAPICaller& c) {
  if (!larkcfg::Contains(c.SelfCaps, larkcfg::nodecap::kCapDebug)) return false;
  // Comes before the IsSelf test, so the limit also binds a peer of this node's own user.
  if (c.UnsignedPeerAPIOnly) return false;
  return c.IsSelf || larkcfg::HasCapability(c.PeerCaps, larkcfg::peercap::kDebugPeer);
}

bool peerAPIHandler::CanDebug() const {
  if (!selfNode.Valid()) return false;
  PeerAPICaller c;
  c.SelfCaps = selfNode->CapMap;
  c.UnsignedPeerAPIOnly = peerNode.Valid() && peerNode->UnsignedPeerAPIOnly;
  c.IsSelf = isSelf;
  // The peer's capabilities are looked up only when they decide.
  if (!c.IsSelf && larkcfg::Contains(c.SelfCaps, larkcfg::nodecap::kCapDebug)) {
    c.PeerCaps = PeerCaps();
  }
  return ipnlocal::CanDebug(c);
}

bool peerAPIHandler::IsSelfUntagged() const {
  return selfNode.Valid() && !selfNode->IsTagged() && peerNode.Valid() && !peerNode->IsTagged() &&
         isSelf;
}

types::logger::Logf peerAPIHandler::Logf() const {
  return types::logger::WithPrefix(ps->b.Logf(), "peerapi: ");
}

larkcfg::PeerCapMap peerAPIHandler::PeerCaps() const {
  // Asks the current node state on each call, so a filter changed after the accept counts, while
  // selfNode and peerNode stay as they were.
  std::shared_ptr<nodeBackend> nb = ps->b.currentNode();
  return nb ? nb->PeerCaps(remoteAddr.Addr()) : larkcfg::PeerCapMap{};
}

}  // namespace ipnlocal
