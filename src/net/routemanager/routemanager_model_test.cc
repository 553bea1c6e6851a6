// The route manager's incremental commits against a model that recomputes every answer from
// the peers, preferences and extras alone, over random sequences of changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "base/format.h"
#include "net/lkaddr/lkaddr.h"
#include "net/routemanager/routemanager.h"

namespace net::routemanager {
namespace {

Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

types::key::NodePublic Key(int id) {
  std::array<uint8_t, 32> b{};
  b[0] = uint8_t(id), b[1] = uint8_t(id >> 8), b[31] = 1;
  return types::key::NodePublicFromRaw32(b);
}

// The whole input the manager has seen, and every answer recomputed from it.
struct Model {
  std::map<NodeID, larkcfg::NodeView> peers;
  std::map<NodeID, std::vector<Prefix>> extras;
  Prefs prefs;
  LarknetConfig cfg;

  static constexpr uint8_t kSelf = 1, kRoute = 2, kExtra = 4;

  std::map<Prefix, uint8_t> contribs(const larkcfg::Node& n) const {
    std::map<Prefix, uint8_t> c;
    if (n.Expired || (n.DiscoKey.IsZero() && n.HomeVARU == 0 && !n.IsWireGuardOnly)) return c;
    for (const Prefix& p : *n.AllowedIPs) {
      if (p != p.Masked()) continue;
      bool self = p.IsSingleIP() && net::lkaddr::IsLarkspireIP(p.Addr());
      self |= std::find(n.Addresses->begin(), n.Addresses->end(), p) != n.Addresses->end();
      c[p] |= self ? kSelf : kRoute;
    }
    if (auto it = extras.find(n.ID); !c.empty() && it != extras.end()) {
      for (const Prefix& p : it->second) {
        if (p == p.Masked()) c[p] |= kExtra;
      }
    }
    return c;
  }
  // Eligibility, and whether it makes x an OS route.
  std::pair<bool, bool> eligible(NodeID id, uint8_t f, const Prefix& x) const {
    if ((f & kSelf) && !(x.Addr().Is4() && cfg.DisableIPv4)) return {true, true};
    if (f & (kSelf | kRoute)) {
      bool ok =
          x.Bits() == 0 ? prefs.ExitNodeID != NodeID() && prefs.ExitNodeID == id : prefs.RouteAll;
      return {ok, ok};
    }
    return {(f & kExtra) != 0, false};
  }
  std::vector<Prefix> allowed(NodeID id) const {
    std::vector<Prefix> out;
    auto it = peers.find(id);
    if (it == peers.end()) return out;
    for (const auto& [p, f] : contribs(*it->second)) {
      if (eligible(id, f, p).first) out.push_back(p);
    }
    net::lkaddr::SortPrefixes(out);
    return out;
  }
  // Prefix → winner's key, and the OS route set.
  std::pair<std::map<Prefix, types::key::NodePublic>, std::set<Prefix>> routes() const {
    std::map<Prefix, types::key::NodePublic> table;
    std::map<Prefix, bool> osFlag;
    for (const auto& [id, n] : peers) {  // ascending ID: the first eligible wins
      for (const auto& [p, f] : contribs(*n)) {
        auto [ok, os] = eligible(id, f, p);
        if (!ok) continue;
        table.try_emplace(p, n->Key);
        osFlag[p] |= os;
      }
    }
    std::set<Prefix> os, cgnat;
    bool ula = false;
    for (const auto& [p, on] : osFlag) {
      if (!on) continue;
      if (p.IsSingleIP() && p.Addr().Is4() && net::lkaddr::CGNATRange().Contains(p.Addr())) {
        cgnat.insert(p);
      } else if (p.IsSingleIP() && net::lkaddr::LarkspireULARange().Contains(p.Addr())) {
        ula = true;
      } else {
        os.insert(p);
      }
    }
    if (prefs.ExitNodeSelected) os.insert({P("0.0.0.0/0"), P("::/0")});
    if (ula) os.insert(net::lkaddr::LarkspireULARange());
    if (cgnat.size() > (cfg.OneCGNAT ? 1u : 10000u)) {
      os.insert(net::lkaddr::CGNATRange());
    } else {
      os.insert(cgnat.begin(), cgnat.end());
    }
    return {table, os};
  }
};

// A random peer: a mesh address pair, some of a few routes (one with host bits set), sometimes
// unreachable, expired, jailed or masqueraded, sometimes under another key.
larkcfg::NodeView RandomPeer(std::mt19937& r, int id) {
  static const std::vector<Prefix> routes = {
      P("10.0.0.0/24"),    P("10.0.1.0/24"), P("10.0.0.0/16"),   P("0.0.0.0/0"),    P("::/0"),
      P("192.168.0.0/16"), P("10.0.0.1/24"), P("2001:db8::/32"), P("100.64.9.9/32")};
  auto n = std::make_shared<larkcfg::Node>();
  n->ID = NodeID(id);
  n->Key = Key(r() % 4 == 0 ? id + 30000 : id);
  std::array<uint8_t, 32> d{};
  d[0] = 9;
  if (r() % 8) n->DiscoKey = types::key::DiscoPublicFromRaw32(d);
  n->Expired = r() % 10 == 0;
  n->IsJailed = r() % 5 == 0;
  if (r() % 5 == 0) n->SelfNodeV4MasqAddrForThisPeer = base::netip::MustParseAddr("100.99.0.1");
  auto a4 = P(base::Sprintf("100.64.%d.%d/32", id / 256, id % 256));
  auto a6 = P(base::Sprintf("fd7a:115c:a1e0::%x/128", id));
  n->Addresses = std::vector<Prefix>{a4, a6};
  std::vector<Prefix> allowed;
  if (r() % 6) allowed.push_back(a4);
  if (r() % 6) allowed.push_back(a6);
  for (const Prefix& p : routes) {
    if (r() % 4 == 0) allowed.push_back(p);
  }
  n->AllowedIPs = allowed;
  return larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
}

// v under another key.
larkcfg::NodeView WithKey(const larkcfg::NodeView& v, const types::key::NodePublic& key) {
  auto n = std::make_shared<larkcfg::Node>(*v);
  n->Key = key;
  return larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(std::move(n)));
}

// Random commits over peers 1 to ids against the model. Every replaceEvery rounds a commit
// removes every peer and brings most back under new views; in the rounds halfway between, a
// long commit of upserts and removals alone (ids repeated, removals of absent peers); with
// fraction set, every other round replaces about that share of the peers. With once set, the
// replacing commits touch each peer once instead, in random order: they remove a third of the
// peers, give another third new views, bring in half the absent ones (some under a removed
// peer's key), and now and then end by touching one of those peers again.
void RunModel(uint32_t seed, int ids, int rounds, int replaceEvery, double fraction = 0,
              bool once = false) {
  std::mt19937 r(seed);
  RouteManager rm({});
  Model m;
  // Each key's peer: a peer that would take a key another peer holds (one that took it over)
  // gets a key of its own.
  std::map<types::key::NodePublic, int> holder;
  auto put = [&](Mutation& mut, int id, larkcfg::NodeView v) {
    if (auto h = holder.find(v->Key); h != holder.end() && h->second != id) {
      v = WithKey(v, Key(id + 40000));
    }
    if (auto was = m.peers.find(NodeID(id)); was != m.peers.end()) holder.erase(was->second->Key);
    holder[v->Key] = id;
    mut.UpsertPeer(v);
    m.peers[NodeID(id)] = v;
  };
  auto upsert = [&](Mutation& mut, int id) { put(mut, id, RandomPeer(r, id)); };
  auto remove = [&](Mutation& mut, int id) {
    if (auto was = m.peers.find(NodeID(id)); was != m.peers.end()) holder.erase(was->second->Key);
    mut.RemovePeer(NodeID(id));
    m.peers.erase(NodeID(id));
  };
  for (int round = 0; round < rounds; round++) {
    Model before = m;
    auto mut = rm.Begin();
    const bool replacing = round % replaceEvery == replaceEvery - 1;
    if (once && replacing) {
      std::vector<int> order(static_cast<size_t>(ids));
      std::iota(order.begin(), order.end(), 1);
      std::shuffle(order.begin(), order.end(), r);
      std::vector<types::key::NodePublic> freed;
      for (int id : order) {
        if (m.peers.count(NodeID(id))) {
          if (r() % 3 == 0) {
            freed.push_back(m.peers.at(NodeID(id))->Key);
            remove(mut, id);
          } else if (r() % 2) {
            upsert(mut, id);
          }
        } else if (r() % 2) {
          if (freed.empty() || r() % 4) {
            upsert(mut, id);
            continue;
          }
          put(mut, id, WithKey(RandomPeer(r, id), freed.back()));
          freed.pop_back();
        }
      }
      if (r() % 3 == 0) upsert(mut, order.front());
    } else if (replacing) {
      for (int id = 1; id <= ids; id++) {
        remove(mut, id);
        if (r() % 4) upsert(mut, id);
      }
    }
    if (fraction > 0 && round % 2 == 0) {
      // About fraction of the peers replaced, under new views or gone, in random order.
      for (int id = 1; id <= ids; id++) {
        if (r() % 1000 >= uint32_t(fraction * 1000)) continue;
        if (r() % 5 == 0) {
          remove(mut, id);
        } else {
          if (r() % 2) remove(mut, id);
          upsert(mut, id);
        }
      }
    }
    const bool long_ = round % replaceEvery == replaceEvery / 2;
    // A replacing commit that touches each peer once holds nothing else.
    const bool alone = once && replacing;
    for (int ops = long_ ? 12 + int(r() % 30) : 0; ops > 0; ops--) {
      const int id = 1 + int(r() % uint32_t(ids));
      r() % 3 == 0 ? remove(mut, id) : upsert(mut, id);
    }
    for (int ops = long_ || alone ? -1 : int(r() % 4); ops >= 0; ops--) {
      const int id = 1 + int(r() % uint32_t(ids));
      switch (r() % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
          upsert(mut, id);
          break;
        case 4:
        case 5:
          remove(mut, id);
          break;
        case 6:
        case 7: {
          Prefs p;
          p.RouteAll = r() % 2;
          p.ExitNodeSelected = r() % 3 == 0;
          if (p.ExitNodeSelected && r() % 2) p.ExitNodeID = NodeID(1 + int(r() % uint32_t(ids)));
          mut.SetPrefs(p);
          m.prefs = p;
          break;
        }
        case 8: {
          LarknetConfig c;
          c.DisableIPv4 = r() % 4 == 0;
          c.OneCGNAT = r() % 2;
          mut.SetLarknetConfig(c);
          m.cfg = c;
          break;
        }
        case 9: {
          std::map<NodeID, std::vector<Prefix>> ex;
          for (int i = int(r() % 3); i > 0; i--) {
            ex[NodeID(1 + int(r() % uint32_t(ids)))] = {P("192.168.7.0/24"), P("10.0.0.0/24")};
          }
          mut.SetExtraAllowedIPs(ex);
          m.extras = ex;
          break;
        }
      }
    }
    auto got = mut.Commit();
    SCOPED_TRACE(base::Sprintf("seed %d round %d", seed, round));

    // The reported lists: every key whose list changed, under the rules for key changes. A key
    // that a peer gave up and another took (after it, in the replacing commits) has the new
    // holder's list.
    std::map<types::key::NodePublic, std::vector<Prefix>> want;
    std::set<types::key::NodePublic> left;
    for (int i = 1; i <= ids; i++) {
      const NodeID id(i);
      auto was = before.peers.find(id), is = m.peers.find(id);
      auto a = before.allowed(id), b = m.allowed(id);
      if (was != before.peers.end() && is != m.peers.end() && was->second->Key != is->second->Key) {
        if (!a.empty()) left.insert(was->second->Key);
        if (!b.empty()) want[is->second->Key] = b;
      } else if (is != m.peers.end()) {
        if (a != b) want[is->second->Key] = b;
      } else if (was != before.peers.end() && !a.empty()) {
        left.insert(was->second->Key);
      }
    }
    for (const auto& k : left) want.try_emplace(k);
    ASSERT_EQ(got.value_or(PeersWithRouteChanges{}),
              PeersWithRouteChanges::FromSorted({want.begin(), want.end()}));

    auto [table, os] = m.routes();
    ASSERT_EQ(rm.OSRoutes()->List(), std::vector<Prefix>(os.begin(), os.end()));
    auto out = rm.Outbound();
    ASSERT_EQ(out->Size(), table.size());
    std::map<types::key::NodePublic, NodeID> byKey;
    for (const auto& [id, v] : m.peers) byKey.try_emplace(v->Key, id);
    for (const auto& [p, k] : table) {
      const PeerRoute* pr = out->Get(p);
      ASSERT_NE(pr, nullptr) << p.String();
      ASSERT_EQ(pr->Key, k) << p.String();
      const auto& n = *m.peers.at(byKey.at(k));
      ASSERT_EQ(pr->Jailed, n.IsJailed);
      ASSERT_EQ(pr->MasqAddr4, n.SelfNodeV4MasqAddrForThisPeer);
      // The longest match finds the same route for an address of a single-address prefix.
      if (p.IsSingleIP()) {
        ASSERT_EQ(out->Lookup(p.Addr()), pr) << p.String();
      }
    }
    for (int i = 1; i <= ids; i++) {
      auto a = m.allowed(NodeID(i));
      auto got = rm.PeerAllowedIPs(NodeID(i));
      ASSERT_EQ(got.value_or(std::vector<Prefix>{}), a) << i;
      ASSERT_EQ(got.has_value(), !a.empty()) << i;
    }
    bool attrs = false;
    for (const auto& [id, n] : m.peers) {
      attrs |= n->IsJailed || n->SelfNodeV4MasqAddrForThisPeer.has_value();
    }
    ASSERT_EQ(rm.HasDataPlaneAttrs(), attrs);
  }
}

TEST(RouteManagerModel, RandomCommitsMatchARecomputation) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) RunModel(seed, 8, 300, 25);
}

// Commits of thousands of peers, which are worked in parts: whole replacements above and below
// the size that splits them, and replacements of about half the peers, around the share that
// refills every prefix.
TEST(RouteManagerModel, LargeCommitsMatchARecomputation) {
  struct Case {
    uint32_t seed;
    int ids;
    double fraction;
  };
  for (const Case& c : std::vector<Case>{{5, 5000, 0},  // peers and prefixes in parts
                                         {6, 3000, 0},  // prefixes in parts, peers not
                                         {7, 2000, 0},  // neither
                                         {8, 5000, 0.3},
                                         {9, 5000, 0.4}}) {
    SCOPED_TRACE(base::Sprintf("%d peers", c.ids));
    RunModel(c.seed, c.ids, 8, 3, c.fraction);
  }
}

// Large commits that touch each peer once are applied by several threads at once; one that
// touches a peer again is applied in order.
TEST(RouteManagerModel, LargeCommitsOfEachPeerOnceMatchARecomputation) {
  for (uint32_t seed : {10u, 11u, 12u}) {
    SCOPED_TRACE(base::Sprintf("seed %d", seed));
    RunModel(seed, 9000, 9, 3, 0, true);
  }
}

// Table versions share shards: a small change leaves the old version as it was, and the
// longest match follows inserts and deletes of every length.
TEST(RouteManagerTable, VersionsAndLongestMatch) {
  const PeerRoute r1{Key(1), false, {}, {}};
  const PeerRoute r2{Key(2), false, {}, {}};
  TableBuilder tb;
  for (int i = 0; i < 2000; i++) {
    tb.Insert(P(base::Sprintf("10.%d.%d.0/24", i / 256, i % 256)), r1);
  }
  tb.Insert(P("10.0.0.0/8"), r2);
  tb.Insert(P("2001:db8::/32"), r2);
  auto v1 = tb.Build();
  ASSERT_EQ(v1->Size(), 2002u);

  TableBuilder next(*v1);
  next.Delete(P("10.0.5.0/24"));
  next.Insert(P("10.0.6.7/32"), r2);
  next.Delete(P("10.200.0.0/24"));  // absent: nothing
  auto v2 = next.Build();
  EXPECT_EQ(v2->Size(), 2002u);
  EXPECT_EQ(v1->Lookup(base::netip::MustParseAddr("10.0.5.1"))->Key, Key(1)) << "old version kept";
  EXPECT_EQ(v2->Lookup(base::netip::MustParseAddr("10.0.5.1"))->Key, Key(2)) << "falls to the /8";
  EXPECT_EQ(v2->Lookup(base::netip::MustParseAddr("10.0.6.7"))->Key, Key(2));
  EXPECT_EQ(v2->Lookup(base::netip::MustParseAddr("10.0.6.8"))->Key, Key(1));
  EXPECT_EQ(v1->Lookup(base::netip::MustParseAddr("10.0.6.7"))->Key, Key(1));
  EXPECT_EQ(v2->Lookup(base::netip::MustParseAddr("11.0.0.1")), nullptr);
  EXPECT_EQ(v2->Lookup(base::netip::MustParseAddr("2001:db8::1"))->Key, Key(2));
  EXPECT_EQ(v2->Get(P("10.0.6.0/24"))->Key, Key(1));

  // Deleting every entry in turn keeps the rest findable (probe chains stay whole).
  TableBuilder drain(*v2);
  for (int i = 0; i < 2000; i += 2)
    drain.Delete(P(base::Sprintf("10.%d.%d.0/24", i / 256, i % 256)));
  auto v3 = drain.Build();
  for (int i = 1; i < 2000; i += 2) {
    if (i == 5) continue;  // deleted above
    ASSERT_NE(v3->Get(P(base::Sprintf("10.%d.%d.0/24", i / 256, i % 256))), nullptr) << i;
  }
  EXPECT_EQ(v3->Lookup(base::netip::MustParseAddr("10.0.0.1"))->Key, Key(2));
  EXPECT_EQ(v3->Size(), 1002u);

  // Versions that each replace every entry's route: every version keeps its own routes.
  std::vector<std::shared_ptr<const Table>> versions = {v3};
  for (int k = 3; k < 6; k++) {
    TableBuilder b(*versions.back());
    for (int i = 1; i < 2000; i += 2) {
      if (i == 5) continue;  // deleted above
      b.Insert(P(base::Sprintf("10.%d.%d.0/24", i / 256, i % 256)),
               PeerRoute{Key(k), false, {}, {}});
    }
    versions.push_back(b.Build());
  }
  for (size_t v = 0; v < versions.size(); v++) {
    const auto want = v == 0 ? Key(1) : Key(int(v) + 2);
    EXPECT_EQ(versions[v]->Lookup(base::netip::MustParseAddr("10.7.201.9"))->Key, want) << v;
    EXPECT_EQ(versions[v]->Size(), 1002u) << v;
  }
}

// A table built in two parts on two threads and absorbed into one answers as one built whole:
// entries of every part, and the longest match across lengths that only one part holds.
TEST(RouteManagerTable, PartsBuildTheWholeTable) {
  std::vector<std::pair<Prefix, PeerRoute>> entries;
  for (int i = 0; i < 3000; i++) {
    entries.emplace_back(P(base::Sprintf("10.%d.%d.0/24", i / 256, i % 256)),
                         PeerRoute{Key(i % 7), false, {}, {}});
  }
  entries.emplace_back(P("10.0.0.0/8"), PeerRoute{Key(8), false, {}, {}});
  entries.emplace_back(P("2001:db8::/32"), PeerRoute{Key(9), false, {}, {}});
  TableBuilder whole, first, second;
  whole.Reserve(entries.size());
  first.ReservePart(entries.size(), 0, 2);
  for (const auto& [p, r] : entries) {
    whole.InsertMasked(p, r);
    const size_t h = TableBuilder::HashOf(p);
    if (TableBuilder::PartOf(h, 2) == 0) first.InsertMaskedHashed(p, h, r);
  }
  std::thread other([&] {
    second.ReservePart(entries.size(), 1, 2);
    for (const auto& [p, r] : entries) {
      const size_t h = TableBuilder::HashOf(p);
      if (TableBuilder::PartOf(h, 2) == 1) second.InsertMaskedHashed(p, h, r);
    }
  });
  other.join();
  first.Absorb(std::move(second));
  const auto a = whole.Build(), b = first.Build();
  ASSERT_EQ(b->Size(), a->Size());
  for (const auto& [p, r] : entries) ASSERT_EQ(*b->Get(p), r) << p.String();
  for (const char* ip : {"10.1.2.3", "10.200.0.1", "2001:db8::5", "11.0.0.1"}) {
    const auto addr = base::netip::MustParseAddr(ip);
    const PeerRoute *x = a->Lookup(addr), *y = b->Lookup(addr);
    ASSERT_EQ(x == nullptr, y == nullptr) << ip;
    if (x) {
      EXPECT_EQ(*y, *x) << ip;
    }
  }
}

}  // namespace
}  // namespace net::routemanager
