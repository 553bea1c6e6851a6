/*
 * Builds a sorted snapshot of a Conn25's address state, ready to be written as JSON.
 * GetActiveState is the entry: it returns an empty result when the feature is not configured, and
 * otherwise calls one builder for the client and one for the connector. The client side does all
 * its work inside the lock callback because it reads records through borrowed pointers, while the
 * connector side works on its own vector. Both group through std::map, so apps come out in string
 * order however the records were stored.
 */
#include "feature/conn25/state.h"

#include <algorithm>
#include <map>

#include "base/strings.h"

namespace feature::conn25 {

// Compares label by label from the right. "a.example.com." against "b.example.com." ties on com
// and example, then a < b gives -1. The last character is dropped without a look, so names must
// come with their final dot. An empty name yields one empty label, just as "." does.
int compareFQDNHierarchical(std::string_view a, std::string_view b) {
  auto labels = [](std::string_view s) {
    if (!s.empty()) s.remove_suffix(1);
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  std::vector<std::string_view> la = labels(a), lb = labels(b);
  for (size_t i = 0; i < la.size() && i < lb.size(); i++) {
    std::string_view x = la[la.size() - 1 - i], y = lb[lb.size() - 1 - i];
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  // The shared labels are all equal here, so the shorter name is the parent: "example.com." has 2
  // labels and precedes "a.example.com." with 3.
  if (la.size() != lb.size()) return la.size() < lb.size() ? -1 : 1;
  return 0;
}

namespace {

Conn25ClientState clientState(client& cl) {
  // The four pools share one type, so the compiler would not notice a swapped pair in this list or
  // in the stats calls below.
  return cl.withLock([](addrAssignments& as, std::optional<ippool>& v4m, std::optional<ippool>& v4t,
                        std::optional<ippool>& v6m, std::optional<ippool>& v6t) {
    // These pointers borrow from the assignments and must not leave the callback; the output holds
    // strings made from them.
    std::vector<const addrs*> recs;
    recs.reserve(as.size());
    for (const auto& a : as.all()) recs.push_back(a.get());
    // This order by destination survives as the tie-break for the later sort by flow count, which
    // only works because that sort is stable.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const addrs* x, const addrs* y) { return x->dst.Compare(y->dst) < 0; });
    std::map<std::string, std::map<std::string, std::vector<Conn25ClientAddressState>>> byApp;
    for (const addrs* a : recs) {
      byApp[a->app][a->domain.String()].push_back({a->activeFlowCount, a->dst.String(),
                                                   a->magic.String(), a->transit.String(),
                                                   a->expiresAt});
    }
    Conn25ClientState out;
    for (auto& [app, domains] : byApp) {
      Conn25ClientAppState as{app, {}};
      for (auto& [d, list] : domains) {
        // Busiest first: flow counts 2, 5, 2 at destinations .1, .2, .3 become .2, .1, .3.
        std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) {
          return x.ActiveFlowCount > y.ActiveFlowCount;
        });
        as.Domains.push_back({d, std::move(list)});
      }
      // The map yields "a.org." before "b.com."; comparing from the top label puts "b.com." first.
      std::sort(as.Domains.begin(), as.Domains.end(), [](const auto& x, const auto& y) {
        return compareFQDNHierarchical(x.Domain, y.Domain) < 0;
      });
      out.Apps.push_back(std::move(as));
    }
    // An absent pool reports 0 in use of 0.
    auto stats = [](const std::optional<ippool>& p, int64_t& inUse, int64_t& cap) {
      inUse = p ? int64_t(p->inUseCount()) : 0;
      cap = p ? p->capacity() : 0;
    };
    Conn25ClientIPPoolStats& s = out.IPPoolStats;
    stats(v4m, s.IPv4MagicIPsInUse, s.IPv4MagicIPsCapacity);
    stats(v6m, s.IPv6MagicIPsInUse, s.IPv6MagicIPsCapacity);
    stats(v4t, s.IPv4TransitIPsInUse, s.IPv4TransitIPsCapacity);
    stats(v6t, s.IPv6TransitIPsInUse, s.IPv6TransitIPsCapacity);
    return out;
  });
}

Conn25ConnectorState connectorState(connector& cn) {
  std::vector<transitMapping> ms = cn.mappings();
  std::sort(ms.begin(), ms.end(), [](const transitMapping& x, const transitMapping& y) {
    if (int c = x.peer.Compare(y.peer); c != 0) return c < 0;
    return x.transit.Compare(y.transit) < 0;
  });
  Conn25ConnectorState out;
  // Each pass takes the run [i, j) of one peer, which the sort has made adjacent. Peers A, A, B
  // give [0, 2) and [2, 3). Index i always matches itself, so j moves on at least once and the
  // loop ends.
  for (size_t i = 0; i < ms.size();) {
    Conn25ConnectorPeerState ps{ms[i].peer.String(), {}};
    std::map<std::string, std::vector<Conn25ConnectorAddressState>> byApp;
    size_t j = i;
    for (; j < ms.size() && ms[j].peer == ms[i].peer; j++) {
      byApp[ms[j].app].push_back({ms[j].dst.String(), ms[j].transit.String()});
    }
    for (auto& [app, list] : byApp) ps.Apps.push_back({app, std::move(list)});
    out.Peers.push_back(std::move(ps));
    i = j;
  }
  return out;
}

}  // namespace

Conn25ActiveState GetActiveState(Conn25& c) {
  if (!c.cfg()->isConfigured) return {};
  // The client is read first and the connector after it, so the two parts need not show the same
  // instant.
  return {.Configured = true,
          .Client = clientState(c.client_),
          .Connector = connectorState(c.connector_)};
}

}  // namespace feature::conn25
