// A map install that follows only the changed nodes leaves the same indexes as a fresh node
// state given that map.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>

#include "larkcfg/nodecap/nodecap.h"
#include "types/netmap/netmap.h"
#include "util/dnsname/dnsname.h"
#include "vav/ipnlocal/dns_config.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_check_test.h"
#include "vav/ipnlocal/node_backend_test_util.h"

namespace ipnlocal {
namespace {

using testutil::MakeNode;
using testutil::Map;
using testutil::NodeOpts;

std::shared_ptr<nodeBackend> NewNB() {
  return std::make_shared<nodeBackend>(base::Background(), types::logger::Logf(), nullptr);
}

std::vector<larkcfg::NodeView> Peers(int from, int to) {
  std::vector<larkcfg::NodeView> out;
  for (int id = from; id <= to; id++) out.push_back(MakeNode({.id = id}));
  return out;
}

TEST(NodeIndex, FollowingChangedNodesMatchesAFreshInstall) {
  const auto self = MakeNode({.id = 1, .name = "self.net.example."});
  const auto first = Peers(2, 9);
  struct Case {
    const char* name;
    std::function<std::shared_ptr<types::netmap::NetworkMap>()> next;
  };
  const Case cases[] = {
      {"peer removed", [&] { return Map(self, Peers(3, 9)); }},
      {"peer added", [&] { return Map(self, Peers(2, 12)); }},
      {"address changed",
       [&] {
         auto p = Peers(2, 9);
         p[3] = MakeNode({.id = 5, .addrs = {"100.64.9.9/32"}});
         return Map(self, p);
       }},
      {"key changed",
       [&] {
         auto p = Peers(2, 9);
         p[0] = MakeNode({.id = 2, .key = 77});
         return Map(self, p);
       }},
      {"renamed",
       [&] {
         auto p = Peers(2, 9);
         p[1] = MakeNode({.id = 3, .name = "Other.net.example."});
         return Map(self, p);
       }},
      {"address and name taken over by a new node",
       [&] {
         auto p = Peers(2, 8);  // 9 goes
         p.push_back(MakeNode({.id = 40, .name = "n9.net.example.", .addrs = {"100.64.0.9/32"}}));
         return Map(self, p);
       }},
      {"self renamed under the same suffix",
       [&] { return Map(MakeNode({.id = 1, .name = "me.net.example."}), Peers(2, 9)); }},
      {"self under another suffix",
       [&] { return Map(MakeNode({.id = 1, .name = "self.other.example."}), Peers(2, 9)); }},
      {"every node replaced",
       [&] {
         std::vector<larkcfg::NodeView> p;
         for (int id = 2; id <= 9; id++) {
           p.push_back(MakeNode({.id = id + 100,
                                 .name = base::Sprintf("n%d.net.example.", id),
                                 .addrs = {testutil::Addr4(id) + "/32"},
                                 .key = id + 100}));
         }
         return Map(self, p);
       }},
      {"same content, fresh views", [&] { return Map(self, Peers(2, 9)); }},
      {"most nodes new, two views kept",
       [&] {
         auto p = Peers(20, 27);
         p.push_back(first[0]);
         p.push_back(first[5]);
         return Map(self, p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto followed = NewNB();
    followed->SetNetMap(Map(self, first));
    auto nm = c.next();
    followed->SetNetMap(nm);
    auto fresh = NewNB();
    fresh->SetNetMap(nm);
    const auto indexes = nodeBackendTestPeer::Indexes(*followed);
    EXPECT_EQ(indexes, nodeBackendTestPeer::Indexes(*fresh));
    // A rebuild in a pass of its own finds the same entries.
    nodeBackendTestPeer::RebuildIndexes(*followed);
    EXPECT_EQ(indexes, nodeBackendTestPeer::Indexes(*followed));
    nodeBackendTestPeer::CheckConsistent(*followed, true);
    // The allowed IPs follow the same map.
    for (const auto& p : nm->Peers) {
      EXPECT_EQ(followed->PeerAllowedIPs(p->Key), fresh->PeerAllowedIPs(p->Key)) << p->ID.value();
    }
  }
}

// Installs that replace thousands of peers fill the indexes beside the route commit; what they
// leave must be what a fresh node state (a smaller install, done in turn) and a rebuild give.
TEST(NodeIndex, LargeReplacementsMatchAFreshInstall) {
  const auto self = MakeNode({.id = 1, .name = "self.net.example."});
  auto withExtra = [](std::shared_ptr<types::netmap::NetworkMap> nm, const char* ip) {
    nm->DNS.ExtraRecords = std::vector<larkcfg::DNSRecord>{{"extra.example.", "", ip}};
    return nm;
  };
  struct Case {
    const char* name;
    std::function<std::shared_ptr<types::netmap::NetworkMap>()> next;
  };
  const Case cases[] = {
      {"every peer new, in ID order",
       [&] { return withExtra(Map(self, Peers(3000, 4099)), "10.0.0.2"); }},
      {"every peer new, out of order with an ID twice",
       [&] {
         auto nm = withExtra(Map(self, Peers(3000, 4099)), "10.0.0.3");
         std::swap(nm->Peers[10], nm->Peers[700]);
         // The later of two views of one ID holds its entries.
         nm->Peers.push_back(MakeNode({.id = 3005, .name = "again.net.example.", .key = 9005}));
         return nm;
       }},
      {"half the peers go, half are new",
       [&] { return withExtra(Map(self, Peers(600, 2299)), "10.0.0.4"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto followed = NewNB();
    followed->SetNetMap(withExtra(Map(self, Peers(2, 1101)), "10.0.0.1"));
    auto nm = c.next();
    const auto changes = followed->SetNetMap(nm);
    auto fresh = NewNB();
    fresh->SetNetMap(nm);
    const auto indexes = nodeBackendTestPeer::Indexes(*followed);
    EXPECT_EQ(indexes, nodeBackendTestPeer::Indexes(*fresh));
    EXPECT_EQ(indexes.byAddr.size(), 2 * (fresh->Peers().size() + 1));
    nodeBackendTestPeer::RebuildIndexes(*followed);
    EXPECT_EQ(indexes, nodeBackendTestPeer::Indexes(*followed));
    nodeBackendTestPeer::CheckConsistent(*followed);
    EXPECT_EQ(followed->ExtraDNSByName("extra.example"), fresh->ExtraDNSByName("extra.example"));
    // Each key is named once: every new peer's, and none of a peer kept as it was.
    std::set<types::key::NodePublic> keys;
    for (const auto& [k, _] : changes.routeChanges) EXPECT_TRUE(keys.insert(k).second);
    for (const auto& p : fresh->Peers()) {
      EXPECT_EQ(keys.contains(p->Key), p->ID.value() > 1101) << p->ID.value();
      EXPECT_EQ(followed->PeerAllowedIPs(p->Key), fresh->PeerAllowedIPs(p->Key)) << p->ID.value();
    }
  }
}

// Installs that replace thousands of peers build the DNS configuration's names beside the
// route commit. The configuration asked for next, after whatever changed since, must be the one
// built afresh from the node state's map and peers.
TEST(NodeIndex, NamesBuiltBesideALargeInstallServeOnlyTheirMap) {
  auto prefs = vav::NewPrefs();
  prefs->CorpDNS = true;
  const auto self = MakeNode({.id = 1, .name = "self.net.example."});
  const auto aaaa = std::string(larkcfg::nodecap::kRureruzoAaaa);
  auto big = [&](int from, larkcfg::NodeView s) {
    auto nm = Map(std::move(s), Peers(from, from + 1099));
    nm->DNS.ExtraRecords = std::vector<larkcfg::DNSRecord>{{"extra.example.", "", "10.0.0.1"},
                                                           {"extra.example.", "AAAA", "fd00::1"}};
    return nm;
  };
  // Other preferences for the configuration that follows: DNS not accepted, an exit node.
  auto noCorpDNS = vav::NewPrefs();
  noCorpDNS->CorpDNS = false;
  auto viaExit = vav::NewPrefs();
  viaExit->CorpDNS = true;
  viaExit->ExitNodeID = larkcfg::StableNodeID("stable3007");
  struct Case {
    const char* name;
    std::function<void(nodeBackend&)> next;
    bool ahead;                        // names held when the configuration is asked for
    const vav::Prefs* with = nullptr;  // the preferences it is asked for with, if not prefs
  };
  const Case cases[] = {
      {"every peer new", [&](nodeBackend& nb) { nb.SetNetMap(big(3000, self)); }, true},
      {"every peer new, with AAAA answers",
       [&](nodeBackend& nb) { nb.SetNetMap(big(3000, MakeNode({.id = 1, .caps = {aaaa}}))); },
       true},
      {"every peer new, a self node of IPv6 only",
       [&](nodeBackend& nb) {
         nb.SetNetMap(big(3000, MakeNode({.id = 1, .addrs = {"fd7a:115c:a1e0::1/128"}})));
       },
       true},
      {"every peer new, DNS not accepted", [&](nodeBackend& nb) { nb.SetNetMap(big(3000, self)); },
       true, noCorpDNS.get()},
      {"every peer new, through an exit node",
       [&](nodeBackend& nb) { nb.SetNetMap(big(3000, self)); }, true, viaExit.get()},
      {"two large installs, no configuration between",
       [&](nodeBackend& nb) {
         nb.SetNetMap(big(3000, self));
         nb.SetNetMap(big(6000, MakeNode({.id = 1, .caps = {aaaa}})));
       },
       true},
      {"a peer renamed by a delta since",
       [&](nodeBackend& nb) {
         nb.SetNetMap(big(3000, self));
         types::netmap::NodeMutation m = types::netmap::NodeMutationUpsert{
             MakeNode({.id = 3005, .name = "delta.net.example."})};
         nb.UpdateNetmapDelta(std::span(&m, 1));
       },
       true},
      {"the same peers again, with AAAA answers",
       [&](nodeBackend& nb) {
         auto nm = big(3000, self);
         nb.SetNetMap(nm);
         nb.SetNetMap(Map(MakeNode({.id = 1, .caps = {aaaa}}), nm->Peers));
       },
       false},
      {"out of ID order, an ID twice",
       [&](nodeBackend& nb) {
         auto nm = big(3000, self);
         std::swap(nm->Peers[10], nm->Peers[700]);
         nm->Peers.push_back(MakeNode({.id = 3005, .name = "again.net.example.", .key = 9005}));
         nb.SetNetMap(nm);
       },
       false},
      {"after a configuration for an expired key",
       [&](nodeBackend& nb) {
         nb.dnsConfigForNetmap(prefs->View(), true, {}, "windows");
         nb.SetNetMap(big(3000, self));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto nb = NewNB();
    nb->SetNetMap(big(2, self));
    ASSERT_NE(nb->dnsConfigForNetmap(prefs->View(), false, {}, "windows"), nullptr);
    c.next(*nb);
    EXPECT_EQ(nodeBackendTestPeer::NamesAhead(*nb), c.ahead);
    const vav::PrefsView with = c.with ? c.with->View() : prefs->View();
    auto got = nb->dnsConfigForNetmap(with, false, {}, "windows");
    EXPECT_FALSE(nodeBackendTestPeer::NamesAhead(*nb));
    peerMap byID;
    for (const auto& p : nb->Peers()) byID.emplace(p->ID, p);
    auto fresh = dnsConfigForNetmap(nb->NetMap().get(), byID, with, false, {}, "windows");
    ASSERT_NE(got, nullptr);
    EXPECT_GT(got->Hosts.size(), 1100u);
    EXPECT_TRUE(base::reflect::Equal(*got, *fresh));
  }
}

}  // namespace
// Keys on either side of the inline limit keep their text through copies, moves, assignments
// between the two kinds, and the moves of an index's backward-shift erase.
TEST(IndexKey, KeepsItsTextInPlaceOrOnTheHeap) {
  auto text = [](size_t n, char c) {
    std::string s(n, c);
    for (size_t i = 0; i < n; i++) s[i] = char(c + i % 7);
    return s;
  };
  const std::vector<size_t> sizes = {0, 1, 17, indexKey::kInline, indexKey::kInline + 1, 64, 300};
  for (size_t n : sizes) {
    const std::string s = text(n, 'a');
    indexKey k(s);
    EXPECT_EQ(k.view(), s) << n;
    indexKey copy(k);
    indexKey moved(std::move(copy));
    EXPECT_EQ(moved.view(), s) << n;
    EXPECT_EQ(copy.view(), "") << n;
    for (size_t m : sizes) {
      indexKey other(text(m, 'k'));
      other = k;
      EXPECT_EQ(other.view(), s) << n << " over " << m;
      indexKey target(text(m, 'q'));
      indexKey source(k);
      target = std::move(source);
      EXPECT_EQ(target.view(), s) << n << " moved over " << m;
      const indexKey& same = target;
      target = same;
      EXPECT_EQ(target.view(), s) << n;
    }
  }

  flatIndex<indexKey, int, stringHash> index;
  for (int i = 0; i < 400; i++)
    index.insert_or_assign(text(size_t(i % 50) + 1, char('a' + i / 50)), i);
  index.erase_if([](const auto& e) { return e.second % 3 == 0; });
  for (int i = 0; i < 400; i++) {
    auto it = index.find(std::string_view(text(size_t(i % 50) + 1, char('a' + i / 50))));
    if (i % 3 == 0) {
      EXPECT_EQ(it, index.end()) << i;
    } else {
      ASSERT_NE(it, index.end()) << i;
      EXPECT_EQ(it->second, i);
    }
  }
}

// Two nodes with one key, address and name: when one of them goes, by a map or by a delta, the
// other keeps its entries, as a fresh install of what is left has them.
TEST(NodeIndex, ASharedValueStaysIndexedWhenOneOfItsNodesGoes) {
  const auto self = MakeNode({.id = 1, .name = "self.net.example."});
  // Node 12 has peer 7's key, IPv4 address and name.
  const auto twin =
      MakeNode({.id = 12, .name = "n7.net.example.", .addrs = {testutil::Addr4(7) + "/32"}, .key = 7});
  auto withTwin = [&] {
    auto p = Peers(2, 9);
    p.push_back(twin);
    return Map(self, p);
  };
  auto delta = [](nodeBackend& nb, types::netmap::NodeMutation m) {
    EXPECT_TRUE(nb.UpdateNetmapDelta(std::span(&m, 1)).applied);
  };
  struct Case {
    const char* name;
    std::function<void(nodeBackend&)> run;
  };
  const Case cases[] = {
      {"a delta adds the twin, a map leaves it out",
       [&](nodeBackend& nb) {
         nb.SetNetMap(Map(self, Peers(2, 9)));
         delta(nb, types::netmap::NodeMutationUpsert{twin});
         nb.SetNetMap(Map(self, Peers(2, 9)));
       }},
      {"a map with the twin, then one without",
       [&](nodeBackend& nb) {
         nb.SetNetMap(withTwin());
         nb.SetNetMap(Map(self, Peers(2, 9)));
       }},
      {"a map with the twin, a delta removes it",
       [&](nodeBackend& nb) {
         nb.SetNetMap(withTwin());
         delta(nb, types::netmap::NodeMutationRemove{larkcfg::NodeID(12)});
       }},
      {"a delta adds the twin and removes it",
       [&](nodeBackend& nb) {
         nb.SetNetMap(Map(self, Peers(2, 9)));
         delta(nb, types::netmap::NodeMutationUpsert{twin});
         delta(nb, types::netmap::NodeMutationRemove{larkcfg::NodeID(12)});
       }},
  };
  auto fresh = NewNB();
  fresh->SetNetMap(Map(self, Peers(2, 9)));
  const auto want = nodeBackendTestPeer::Indexes(*fresh);
  const auto key7 = MakeNode({.id = 7})->Key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto nb = NewNB();
    c.run(*nb);
    EXPECT_EQ(nb->NodeByKey(key7), larkcfg::NodeID(7));
    EXPECT_EQ(nb->NodeByName("n7"), larkcfg::NodeID(7));
    EXPECT_EQ(nodeBackendTestPeer::Indexes(*nb), want);
    // Peer 7 gone as well: its values leave the indexes.
    nb->SetNetMap(Map(self, Peers(2, 6)));
    EXPECT_FALSE(nb->NodeByKey(key7));
  }
}

// Of two entries with one ID the later holds, whether the map comes first (every index built
// afresh), after an ordered one or after itself.
TEST(NodeIndex, AnIDTwiceTheLaterViewHolds) {
  const auto self = MakeNode({.id = 1, .name = "self.net.example."});
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first map" : "after an ordered map");
    auto nb = NewNB();
    if (!first) nb->SetNetMap(Map(self, Peers(2, 9)));
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      auto nm = Map(self, Peers(2, 9));
      nm->Peers.push_back(MakeNode({.id = 3, .name = "again.net.example."}));
      nb->SetNetMap(nm);
      EXPECT_EQ(nb->NodeByName("again"), larkcfg::NodeID(3));
      EXPECT_FALSE(nb->NodeByName("n3"));
      EXPECT_EQ(nb->PeerByID(larkcfg::NodeID(3)).value().get(), nm->Peers.back().get());
      EXPECT_EQ(nb->Peers().size(), 8u);
    }
  }
}

// The name index holds each name's key and, when the key ends in "." and the suffix, its short
// form, by the general name rules, for plain and odd suffixes and names alike, whether the
// index is built afresh or follows the changed nodes.
TEST(NodeIndex, ShortNamesFollowTheSuffixRules) {
  const char* selfNames[] = {"self.net.example.", "Self.Net.Example", "self..net.example.",
                             "self.net.example..", "self."};
  const char* peerNames[] = {
      "a.net.example.", "b.net.example", "C.NET.Example.",   "d.net.example..", "net.example.",
      ".net.example.",  "enet.example.", "f.g.net.example.", "h.other.",        ""};
  auto lower = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const char* selfName : selfNames) {
    SCOPED_TRACE(selfName);
    const auto self = MakeNode({.id = 1, .name = selfName});
    std::vector<larkcfg::NodeView> peers;
    for (int i = 0; i < int(std::size(peerNames)); i++) {
      peers.push_back(MakeNode({.id = 2 + i, .name = peerNames[i]}));
    }
    const std::string suffix = lower(types::netmap::RurerUZOSuffixOfNodeName(selfName));
    std::map<std::string, larkcfg::NodeID> want;
    std::vector<larkcfg::NodeView> all{self};
    all.insert(all.end(), peers.begin(), peers.end());
    for (const auto& n : all) {
      if (n->Name.empty()) continue;
      std::string key = lower(n->Name);
      if (key.ends_with('.')) key.pop_back();
      want.insert_or_assign(key, n->ID);
      if (util::dnsname::HasSuffix(key, suffix)) {
        want.insert_or_assign(std::string(util::dnsname::TrimSuffix(key, suffix)), n->ID);
      }
    }
    auto fresh = NewNB();
    fresh->SetNetMap(Map(self, peers));
    EXPECT_EQ(nodeBackendTestPeer::Indexes(*fresh).byName, want);
    // Following one renamed node at a time adds and drops its names by the same rules.
    const int last = 2 + int(std::size(peerNames)) - 1;
    auto followed = NewNB();
    followed->SetNetMap(Map(self, Peers(2, last)));
    for (size_t i = 0; i < peers.size(); i++) {
      auto p = Peers(2, last);
      for (size_t j = 0; j <= i; j++) p[j] = peers[j];
      followed->SetNetMap(Map(self, p));
    }
    EXPECT_EQ(nodeBackendTestPeer::Indexes(*followed).byName, want);
  }
}

}  // namespace ipnlocal
