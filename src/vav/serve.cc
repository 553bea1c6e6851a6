/*
 * Answers questions about a serve configuration by walking its own maps, those of its services and
 * those of its foreground configurations. The ServeConfig queries recurse through nested
 * foreground configurations, while the view's own searches go one level down. A search returns a
 * view with a found flag, and that view shares ownership of the whole configuration through p_, so
 * it outlives the view it came from. Entries may be null in the maps, so the walks test each
 * pointer before following it.
 */
#include "vav/serve.h"

#include <algorithm>

#include "types/views/clone.h"

namespace vav {

namespace {

bool IsUnix(const std::string& s) { return s.starts_with("unix:"); }

// Entries without a web server or without Handlers are skipped, since both may be absent in a
// decoded configuration.
bool WebHasPath(const WebMap& web) {
  for (const auto& [hp, w] : web) {
    if (!w || !w->Handlers) continue;
    for (const auto& [path, h] : *w->Handlers) {
      if (h && !h->Path.empty()) return true;
    }
  }
  return false;
}

bool ServesUnix(const TCPMap& tcp, const WebMap& web) {
  for (const auto& [port, h] : tcp) {
    if (h && IsUnix(h->TCPForward)) return true;
  }
  for (const auto& [hp, w] : web) {
    if (!w || !w->Handlers) continue;
    for (const auto& [path, h] : *w->Handlers) {
      if (h && IsUnix(h->Proxy)) return true;
    }
  }
  return false;
}

// The view points at the entry but shares owner's reference count, so nothing is copied and the
// whole configuration stays alive with it. A key mapped to null still reports true, with a view of
// null.
template <class V, class M, class K>
std::pair<V, bool> Lookup(const std::shared_ptr<const ServeConfig>& owner, const M& m, const K& k) {
  auto it = m.find(k);
  if (it == m.end()) return {V(), false};
  return {V(std::shared_ptr<const typename V::Record>(owner, it->second.get())), true};
}

}  // namespace

std::shared_ptr<ServeConfig> ServeConfig::Clone() const {
  return std::make_shared<ServeConfig>(types::views::DeepCopy(*this));
}

ServeConfigView ServeConfig::View() const {
  // The view gets its own deep copy, so later edits to this object do not show through it.
  return ServeConfigView(std::shared_ptr<const ServeConfig>(Clone()));
}

bool ServeConfig::HasPathHandler() const {
  if (WebHasPath(Web)) return true;
  for (const auto& [name, svc] : Services) {
    if (svc && WebHasPath(svc->Web)) return true;
  }
  for (const auto& [id, fg] : Foreground) {
    // The recursive call also covers the services and foreground configurations nested inside fg.
    if (fg && fg->HasPathHandler()) return true;
  }
  return false;
}

bool ServeConfig::IsServingUnixAny() const {
  if (ServesUnix(TCP, Web)) return true;
  for (const auto& [name, svc] : Services) {
    if (svc && ServesUnix(svc->TCP, svc->Web)) return true;
  }
  for (const auto& [id, fg] : Foreground) {
    if (fg && fg->IsServingUnixAny()) return true;
  }
  return false;
}

bool ServeConfig::IsFunnelOn() const {
  for (const auto& [hp, on] : AllowFunnel) {
    // An entry of false is present but off, so the search goes on.
    if (on) return true;
  }
  for (const auto& [id, fg] : Foreground) {
    if (fg && fg->IsFunnelOn()) return true;
  }
  return false;
}

bool IsServingUnixAny(const ServeConfig* sc) { return sc && sc->IsServingUnixAny(); }
bool IsFunnelOn(const ServeConfig* sc) { return sc && sc->IsFunnelOn(); }

StateKey ServeConfigKey(const ProfileID& id) { return StateKey("_serve/" + id.String()); }

std::vector<larkcfg::ProtoPortRange> ServiceConfigView::ServicePortRange() const {
  const ServiceConfig& s = Must();
  if (s.Tun) return {larkcfg::ProtoPortRange{0, larkcfg::PortRange{0, 65535}}};
  // The map's keys are sorted and distinct already.
  std::vector<larkcfg::ProtoPortRange> out;
  for (const auto& [port, h] : s.TCP) {
    // Port 0 sorts first, so dropping it here also keeps it out of a range that starts at port 1.
    if (port == 0) continue;
    // Ports 80, 81, 82 and 443 give 80-82 and then 443: 81 and 82 each extend the last range,
    // while 443 is not 83 and opens a new one.
    if (!out.empty() && out.back().Ports.Last + 1 == port) {
      out.back().Ports.Last = port;
    } else {
      out.push_back(larkcfg::ProtoPortRange{6, larkcfg::PortRange{port, port}});
    }
  }
  return out;
}

// Foreground is ordered by session ID, so if two sessions hold the same port, the one whose ID
// sorts first wins.
std::pair<TCPPortHandlerView, bool> ServeConfigView::FindForegroundTCP(uint16_t port) const {
  for (const auto& [id, fg] : Must().Foreground) {
    if (!fg) continue;
    auto it = fg->TCP.find(port);
    if (it != fg->TCP.end()) {
      return {TCPPortHandlerView(std::shared_ptr<const TCPPortHandler>(p_, it->second.get())),
              true};
    }
  }
  return {TCPPortHandlerView(), false};
}

std::pair<TCPPortHandlerView, bool> ServeConfigView::FindTCP(uint16_t port) const {
  if (auto fg = FindForegroundTCP(port); fg.second) return fg;
  return Lookup<TCPPortHandlerView>(p_, Must().TCP, port);
}

std::pair<WebServerConfigView, bool> ServeConfigView::FindWeb(const HostPort& hp) const {
  for (const auto& [id, fg] : Must().Foreground) {
    if (!fg) continue;
    if (auto r = Lookup<WebServerConfigView>(p_, fg->Web, hp); r.second) return r;
  }
  return Lookup<WebServerConfigView>(p_, Must().Web, hp);
}

std::pair<ServiceConfigView, bool> ServeConfigView::FindService(
    const larkcfg::ServiceName& svc) const {
  auto r = Lookup<ServiceConfigView>(p_, Must().Services, svc);
  // A service mapped to null counts as missing, which lets FindServiceTCP and FindServiceWeb
  // dereference the view once ok is true.
  if (r.second && !r.first.Valid()) return {ServiceConfigView(), false};
  return r;
}

std::pair<TCPPortHandlerView, bool> ServeConfigView::FindServiceTCP(const larkcfg::ServiceName& svc,
                                                                    uint16_t port) const {
  auto [s, ok] = FindService(svc);
  if (!ok) return {TCPPortHandlerView(), false};
  return Lookup<TCPPortHandlerView>(p_, s->TCP, port);
}

std::pair<WebServerConfigView, bool> ServeConfigView::FindServiceWeb(
    const larkcfg::ServiceName& svc, const HostPort& hp) const {
  auto [s, ok] = FindService(svc);
  if (!ok) return {WebServerConfigView(), false};
  return Lookup<WebServerConfigView>(p_, s->Web, hp);
}

bool ServeConfigView::HasAllowFunnel() const {
  if (!Must().AllowFunnel.empty()) return true;
  return std::ranges::any_of(
      Must().Foreground, [](const auto& e) { return e.second && !e.second->AllowFunnel.empty(); });
}

// One true entry is enough: false for hp here does not cancel true for it in a foreground
// configuration.
bool ServeConfigView::HasFunnelForTarget(const HostPort& hp) const {
  auto on = [&](const ServeConfig& c) {
    auto it = c.AllowFunnel.find(hp);
    return it != c.AllowFunnel.end() && it->second;
  };
  if (on(Must())) return true;
  return std::ranges::any_of(Must().Foreground,
                             [&](const auto& e) { return e.second && on(*e.second); });
}

void ServeConfigView::TCPs(
    const std::function<bool(uint16_t, const TCPPortHandlerView&)>& visit) const {
  // The result of walk tells the outer loop whether to go on, so a visitor's false ends the whole
  // visit and not just one map. A port held both here and in the foreground is visited twice.
  auto walk = [&](const TCPMap& m) {
    for (const auto& [port, h] : m) {
      if (!visit(port, TCPPortHandlerView(std::shared_ptr<const TCPPortHandler>(p_, h.get())))) {
        return false;
      }
    }
    return true;
  };
  if (!walk(Must().TCP)) return;
  for (const auto& [id, fg] : Must().Foreground) {
    if (fg && !walk(fg->TCP)) return;
  }
}

void ServeConfigView::Webs(
    const std::function<bool(const HostPort&, const WebServerConfigView&)>& visit) const {
  auto walk = [&](const WebMap& m) {
    for (const auto& [hp, w] : m) {
      if (!visit(hp, WebServerConfigView(std::shared_ptr<const WebServerConfig>(p_, w.get())))) {
        return false;
      }
    }
    return true;
  };
  if (!walk(Must().Web)) return;
  for (const auto& [id, fg] : Must().Foreground) {
    if (fg && !walk(fg->Web)) return;
  }
  // Services come last and are those of this configuration; services inside a foreground
  // configuration are not visited.
  for (const auto& [name, svc] : Must().Services) {
    if (svc && !walk(svc->Web)) return;
  }
}

}  // namespace vav
