#include "vav/ipnlocal/peerapi.h"

#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/peercap/peercap.h"
#include "vav/ipnlocal/handler_table.h"

namespace ipnlocal {

namespace {

detail::HandlerTable<PeerAPIHandlerFunc>& Table() {
  static auto* t = new detail::HandlerTable<PeerAPIHandlerFunc>;
  return *t;
}

}  // namespace

void RegisterPeerAPIHandler(std::string_view path, PeerAPIHandlerFunc handler) {
  Table().Add(path, std::move(handler), "nil PeerAPI handler %q", "duplicate PeerAPI handler %q");
}

const PeerAPIHandlerFunc* LookupPeerAPIHandler(std::string_view path) {
  if (const PeerAPIHandlerFunc* h = Table().Find(path)) return h;
  const PeerAPIHandlerFunc* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [p, h] : Table().Map()) {
    if (p.empty() || p.back() != '/' || !path.starts_with(p)) continue;
    if (p.size() > bestLen) {
      best = &h;
      bestLen = p.size();
    }
  }
  return best;
}

bool CanDebug(const PeerAPICaller& c) {
  if (!larkcfg::Contains(c.SelfCaps, larkcfg::nodecap::kCapDebug)) return false;
  if (c.UnsignedPeerAPIOnly) return false;
  return c.IsSelf || larkcfg::HasCapability(c.PeerCaps, larkcfg::peercap::kDebugPeer);
}

}  // namespace ipnlocal
