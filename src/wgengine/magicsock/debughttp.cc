// The magic socket's debug page: VARU connections, path addresses and peer endpoints.
#include <algorithm>

#include "base/format.h"
#include "base/http/message.h"
#include "base/strings.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/magicsock/internal.h"

namespace wgengine::magicsock {

namespace {

// "-" for a time never set, else the time since t to the millisecond.
std::string ago(monoTime t, monoTime now) {
  if (t.IsZero()) return "-";
  return now.Sub(t).Round(base::Millisecond).String();
}

// The key's short form without its brackets, used as an anchor name.
std::string bareShort(const types::key::NodePublic& k) {
  std::string s = k.ShortString();
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

void printEndpointHTML(std::string& w, endpoint& ep) {
  int64_t lastRecvWG = ep.lastRecvWG.load();
  std::lock_guard lk(ep.mu);
  if (ep.lastSendExt.IsZero() && lastRecvWG == 0) return;
  base::Time wallNow = base::Now();
  monoTime now = lktime::mono::Now();
  w += base::Sprintf("<p>Best: <b>%s</b>, %s ago (for %s)</p>\n", ep.bestAddr.String(),
                     ago(ep.bestAddrAt, now),
                     ep.trustBestAddrUntil.Sub(now).Round(base::Millisecond).String());
  w += base::Sprintf("<p>heartbeating: %v</p>\n", ep.heartBeatArmed);
  w += base::Sprintf("<p>lastSend: %s ago</p>\n", ago(ep.lastSendExt, now));
  w += base::Sprintf("<p>lastFullPing: %s ago</p>\n", ago(ep.lastFullPing, now));
  w += "<p>Endpoints:</p><ul>";
  std::vector<base::netip::AddrPort> ipps;
  for (const auto& [ipp, _] : ep.endpointStateMap) ipps.push_back(ipp);
  std::sort(ipps.begin(), ipps.end(), addrPortLess);
  for (const auto& ipp : ipps) {
    const endpointState& st = ep.endpointStateMap.at(ipp);
    if (ipp == ep.bestAddr.ap && !ep.bestAddr.vni.IsSet()) {
      w += base::Sprintf("<li><b>%s</b>: (best)<ul>", ipp.String());
    } else {
      w += base::Sprintf("<li>%s: ...<ul>", ipp.String());
    }
    w += base::Sprintf("<li>lastPing: %s ago</li>\n", ago(st.lastPing, now));
    if (st.lastGotPing.IsZero()) {
      w += "<li>disco-learned-at: -</li>\n";
    } else {
      w += base::Sprintf("<li>disco-learned-at: %s ago</li>\n",
                         wallNow.Sub(st.lastGotPing).Round(base::Second).String());
    }
    w += base::Sprintf("<li>callMeMaybeTime: %s</li>\n", st.callMeMaybeTime.String());
    int n = int(st.recentPongs.size());
    for (int i = 0; i < 5 && i < n; i++) {
      int pos = (int(st.recentPong) - i) % n;
      if (pos < 0) pos += n;
      const pongReply& pr = st.recentPongs[size_t(pos)];
      w += base::Sprintf("<li>pong %s ago: in %s, from %s src %s</li>\n", ago(pr.pongAt, now),
                         pr.latency.Round(100 * base::Microsecond).String(), pr.from.String(),
                         pr.pongSrc.String());
    }
    w += "</ul></li>\n";
  }
  w += "</ul>";
}

}  // namespace

bool addrPortLess(const base::netip::AddrPort& a, const base::netip::AddrPort& b) {
  return a.Compare(b) < 0;
}

bool epAddrLess(const epAddr& a, const epAddr& b) {
  if (int c = a.ap.Addr().Compare(b.ap.Addr()); c != 0) return c < 0;
  if (a.ap.Port() == b.ap.Port()) return a.vni.Get() < b.vni.Get();
  return a.ap.Port() < b.ap.Port();
}

std::string peerDebugName(const larkcfg::NodeView& n) {
  if (!n.Valid()) return "";
  if (size_t dot = n->Name.find('.'); dot != std::string::npos) return n->Name.substr(0, dot);
  if (n->Hostinfo.Valid()) return n->Hostinfo->Hostname;
  return "";
}

std::string Conn::renderDebugPage() {
  std::string w;
  std::lock_guard lk(mu_);
  base::Time now = base::Now();
  w += "<h1>magicsock</h1>";
  w += "<h2 id=varu><a href=#varu>#</a> VARU</h2><ul>";
  if (varuMap_) {
    foreachActiveVaruSortedLocked([&](larkcfg::VARURegionID r, const activeVaru& ad) {
      std::string code = varuRegionCodeLocked(int(r.value()));
      if (!varuMap_->Regions || !varuMap_->Regions->contains(r)) return;
      w += base::Sprintf("<li>%s %d - %s: created %s ago, write %s ago</li>\n",
                         r == myVaru_ ? "\U0001F3E0" : "", r.value(), base::HTMLEscape(code),
                         now.Sub(ad.createTime).Round(base::Second).String(),
                         now.Sub(*ad.lastWrite).Round(base::Second).String());
    });
  }
  w += "</ul>\n";

  w += "<h2 id=ipport><a href=#ipport>#</a> ip:port to endpoint</h2><ul>";
  std::vector<std::pair<epAddr, std::shared_ptr<endpoint>>> byAddr;
  peerMap_.forEachEpAddr(
      [&](const epAddr& a, const std::shared_ptr<endpoint>& ep) { byAddr.emplace_back(a, ep); });
  std::sort(byAddr.begin(), byAddr.end(),
            [](const auto& x, const auto& y) { return epAddrLess(x.first, y.first); });
  for (const auto& [a, ep] : byAddr)
    w += base::Sprintf("<li>%s: <a href='#%s'>%s</a></li>\n", a.String(), bareShort(ep->publicKey),
                       ep->publicKey.ShortString());
  w += "</ul>\n";

  w += "<h2 id=bykey><a href=#bykey>#</a> endpoints by key</h2>";
  std::unordered_map<types::key::NodePublic, larkcfg::NodeView> nodeOf;
  for (const auto& [_, n] : peersByID_) nodeOf[n->Key] = n;
  std::vector<std::shared_ptr<endpoint>> eps;
  peerMap_.forEachEndpoint([&](const std::shared_ptr<endpoint>& ep) { eps.push_back(ep); });
  std::sort(eps.begin(), eps.end(),
            [](const auto& x, const auto& y) { return x->publicKey.Less(y->publicKey); });
  for (const auto& ep : eps) {
    auto it = nodeOf.find(ep->publicKey);
    std::string name = it == nodeOf.end() ? "" : peerDebugName(it->second);
    std::string bare = bareShort(ep->publicKey);
    w += base::Sprintf("<h3 id=%s><a href='#%s'>%s</a> - %s</h3>\n", bare, bare,
                       ep->publicKey.ShortString(), base::HTMLEscape(name));
    printEndpointHTML(w, *ep);
  }
  return w;
}

void Conn::ServeHTTPDebug(base::http::ResponseWriter& w, base::http::Request&) {
  // Rendered under the locks, written after releasing them: a client that stops reading holds
  // up nothing but its own response.
  std::string page = renderDebugPage();
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(page.data()), page.size()));
}

}  // namespace wgengine::magicsock
