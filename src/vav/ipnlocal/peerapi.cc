#include "vav/ipnlocal/peerapi.h"

#include <map>
#include <string>

#include "base/format.h"
#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/peercap/peercap.h"

namespace ipnlocal {

namespace {

// Filled during program start, read afterwards without a lock.
std::map<std::string, PeerAPIHandlerFunc, std::less<>>& Table() {
  static auto* t = new std::map<std::string, PeerAPIHandlerFunc, std::less<>>;
  return *t;
}

}  // namespace

void RegisterPeerAPIHandler(std::string_view path, PeerAPIHandlerFunc handler) {
  if (!handler) base::Fatal(base::Sprintf("nil PeerAPI handler %q", path));
  auto [it, added] = Table().emplace(std::string(path), std::move(handler));
  if (!added) base::Fatal(base::Sprintf("duplicate PeerAPI handler %q", path));
}

const PeerAPIHandlerFunc* LookupPeerAPIHandler(std::string_view path) {
  auto& t = Table();
  if (auto it = t.find(path); it != t.end()) return &it->second;
  const PeerAPIHandlerFunc* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [p, h] : t) {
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
