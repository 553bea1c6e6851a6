#include "control/controlclient/map_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "util/clientmetric/clientmetric.h"

namespace control::controlclient {
namespace {

using larkcfg::MapResponse;
using larkcfg::Node;
using larkcfg::NodeID;
using types::netmap::NetworkMap;

// Records what the session hands over; accepts deltas, filters and profiles when told to.
class FakeUpdater : public NetmapUpdater,
                    public NetmapDeltaUpdater,
                    public PacketFilterUpdater,
                    public UserProfileUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const NetworkMap> nm) override { fulls.push_back(nm); }
  bool UpdateNetmapDelta(const std::vector<types::netmap::NodeMutation>& m) override {
    deltas.push_back(m);
    return acceptDeltas;
  }
  bool UpdatePacketFilter(const types::views::Slice<larkcfg::FilterRule>&,
                          const std::vector<wgengine::filter::filtertype::Match>&) override {
    filters++;
    return acceptDeltas;
  }
  bool UpdateUserProfiles(const std::map<larkcfg::UserID, larkcfg::UserProfileView>&) override {
    return acceptDeltas;
  }
  std::vector<std::shared_ptr<const NetworkMap>> fulls;
  std::vector<std::vector<types::netmap::NodeMutation>> deltas;
  int filters = 0;
  bool acceptDeltas = false;
};

Node Peer(int id, const char* ep = "192.0.2.1:1") {
  Node n;
  n.ID = NodeID(id);
  n.Name = base::Sprintf("peer%d.example.", id);
  n.Key = types::key::NewNode().Public();
  n.Addresses = std::vector{*base::netip::ParsePrefix(base::Sprintf("100.64.0.%d/32", id))};
  n.Endpoints = std::vector{*base::netip::ParseAddrPort(ep)};
  n.HomeVARU = larkcfg::VARURegionID(1);
  return n;
}

Node Self() {
  Node n = Peer(1);
  n.Name = "self.example.";
  return n;
}

MapResponse Full(std::vector<Node> peers) {
  MapResponse r;
  r.Node = Self();
  r.Peers.emplace();
  for (auto& p : peers) r.Peers->push_back(p);
  return r;
}

std::vector<int64_t> PeerIDs(const NetworkMap& nm) {
  std::vector<int64_t> ids;
  for (const auto& p : nm.Peers) ids.push_back(p->ID.value());
  return ids;
}

int64_t MetricValue(const char* name) {
  for (auto* m : *util::clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

TEST(MapSessionTest, FullMapsReplacePeers) {
  FakeUpdater u;
  mapSession ms(types::key::NewNode(), &u, nullptr);
  auto r1 = Full({Peer(3), Peer(2)});
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), r1));
  ASSERT_EQ(u.fulls.size(), 1u);
  EXPECT_EQ(PeerIDs(*u.fulls[0]), (std::vector<int64_t>{2, 3}));  // sorted by ID
  EXPECT_TRUE(u.fulls[0]->SelfNode.Valid());

  auto r2 = Full({Peer(2)});
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), r2));
  EXPECT_EQ(PeerIDs(*u.fulls.back()), (std::vector<int64_t>{2}));

  MapResponse r3;
  r3.Peers.emplace();  // an empty list is no list
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), r3));
  EXPECT_EQ(PeerIDs(*u.fulls.back()), (std::vector<int64_t>{2}));
}

TEST(MapSessionTest, NamedPacketFilters) {
  FakeUpdater u;
  mapSession ms(types::key::NewNode(), &u, nullptr);
  auto rule = [](const char* src) {
    larkcfg::FilterRule r;
    r.SrcIPs = std::vector<std::string>{src};
    return r;
  };
  auto r1 = Full({});
  r1.PacketFilter = std::vector{rule("100.64.0.1")};
  r1.PacketFilters.emplace();
  (*r1.PacketFilters)["aaa"] = std::vector{rule("100.64.0.2")};
  (*r1.PacketFilters)["zzz"] = std::vector{rule("100.64.0.3")};
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), r1));
  auto rules = u.fulls.back()->PacketFilterRules;
  ASSERT_EQ(rules.Len(), 3u);
  EXPECT_EQ(rules.At(0).SrcIPs->at(0), "100.64.0.2");  // "aaa" < "base" < "zzz"
  EXPECT_EQ(rules.At(1).SrcIPs->at(0), "100.64.0.1");
  EXPECT_EQ(rules.At(2).SrcIPs->at(0), "100.64.0.3");

  MapResponse r2;
  r2.Node = Self();
  r2.PacketFilters.emplace();
  (*r2.PacketFilters)["*"] = std::nullopt;
  (*r2.PacketFilters)["other"] = std::vector{rule("100.64.0.9")};
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), r2));
  rules = u.fulls.back()->PacketFilterRules;
  ASSERT_EQ(rules.Len(), 1u);
  EXPECT_EQ(rules.At(0).SrcIPs->at(0), "100.64.0.9");
}

TEST(MapSessionTest, VARUMapMergeAndHealthMessages) {
  FakeUpdater u;
  mapSession ms(types::key::NewNode(), &u, nullptr);
  auto r1 = Full({});
  r1.VARUMap.emplace();
  r1.VARUMap->Regions.emplace();
  larkcfg::VARURegion reg;
  reg.RegionID = larkcfg::VARURegionID(5);
  (*r1.VARUMap->Regions)[reg.RegionID] = reg;
  r1.VARUMap->OmitDefaultRegions = true;
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), r1));

  MapResponse r2;
  r2.Node = Self();
  r2.VARUMap.emplace();  // no Regions: keep the previous ones
  r2.Health = std::vector<std::string>{"a", "b"};
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), r2));
  const auto& nm = *u.fulls.back();
  ASSERT_TRUE(nm.VARUMap && nm.VARUMap->Regions);
  EXPECT_EQ(nm.VARUMap->Regions->size(), 1u);
  EXPECT_TRUE(nm.VARUMap->OmitDefaultRegions);
  ASSERT_EQ(nm.DisplayMessages.size(), 2u);
  for (const auto& [id, m] : nm.DisplayMessages) {
    EXPECT_EQ(id.size(), 7u + 64u);
    EXPECT_EQ(id.rfind("health-", 0), 0u);
    EXPECT_EQ(m.Title, "Coordination server reports an issue");
    EXPECT_EQ(m.Severity, "medium");
  }
}

// The session keeps a full map's peers past the response they came in, in ID order whatever
// order they came in, the last of the same ID winning and null entries skipped.
TEST(MapSessionTest, FullMapPeersOutliveTheResponse) {
  FakeUpdater u;
  mapSession ms(types::key::NewNode(), &u, nullptr);
  {
    auto r = Full({Peer(2), Peer(5), Peer(3), Peer(5, "192.0.2.9:9"), Peer(7)});
    r.Peers->insert(r.Peers->begin() + 1, std::nullopt);
    ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), r));
  }
  auto nm = ms.netmap();
  EXPECT_EQ(PeerIDs(*nm), (std::vector<int64_t>{2, 3, 5, 7}));
  EXPECT_EQ(nm->Peers[2]->Endpoints->at(0).String(), "192.0.2.9:9");
  EXPECT_EQ(nm->Peers[3]->Name, "peer7.example.");
}

TEST(MapSessionTest, DeltasAndPatches) {
  FakeUpdater u;
  u.acceptDeltas = true;
  mapSession ms(types::key::NewNode(), &u, nullptr);
  auto r1 = Full({Peer(2), Peer(3)});
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), r1));
  ASSERT_EQ(u.fulls.size(), 1u);

  int64_t inc = MetricValue("controlclient_map_response_handled_incrementally");
  MapResponse online;
  online.OnlineChange = std::map<NodeID, bool>{{NodeID(2), true}};
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), online));
  EXPECT_EQ(u.fulls.size(), 1u);  // no full map
  EXPECT_EQ(MetricValue("controlclient_map_response_handled_incrementally"), inc + 1);

  // A whole node that differs only in endpoints and home region becomes a patch.
  int64_t patched = MetricValue("controlclient_patchified_peer");
  MapResponse changed;
  Node p3 = *ms.netmap()->Peers[1];
  p3.Endpoints = std::vector{*base::netip::ParseAddrPort("198.51.100.7:9")};
  p3.HomeVARU = larkcfg::VARURegionID(4);
  changed.PeersChanged = std::vector<std::optional<Node>>{p3};
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), changed));
  EXPECT_FALSE(changed.PeersChanged);
  ASSERT_TRUE(changed.PeersChangedPatch);
  EXPECT_EQ(MetricValue("controlclient_patchified_peer"), patched + 1);
  auto nm = ms.netmap();
  EXPECT_EQ(nm->Peers[1]->Endpoints->at(0).String(), "198.51.100.7:9");
  EXPECT_EQ(nm->Peers[1]->HomeVARU, larkcfg::VARURegionID(4));
  EXPECT_EQ(u.fulls.size(), 1u);

  // A node whose home region went back to unset cannot be a patch: it stays whole and the
  // stored peer takes the unset value.
  Node p2 = *nm->Peers[0];
  p2.HomeVARU = larkcfg::VARURegionID();
  MapResponse cleared;
  cleared.PeersChanged = std::vector<std::optional<Node>>{p2};
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), cleared));
  ASSERT_TRUE(cleared.PeersChanged);
  EXPECT_EQ(ms.netmap()->Peers[0]->HomeVARU, larkcfg::VARURegionID());

  // With deltas refused, the same kind of change comes as a full map.
  u.acceptDeltas = false;
  MapResponse off;
  off.OnlineChange = std::map<NodeID, bool>{{NodeID(3), false}};
  ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), off));
  EXPECT_EQ(u.fulls.size(), 2u);
  EXPECT_EQ(u.fulls.back()->Peers[1]->Online, false);
}

// One sequence of responses through the delta path and through full maps gives the same peers.
TEST(MapSessionTest, DeltaAndFullPathsAgree) {
  std::vector<MapResponse> script;
  script.push_back(Full({Peer(2), Peer(3), Peer(4)}));
  MapResponse d1;
  d1.PeersRemoved = std::vector{NodeID(4)};
  d1.OnlineChange = std::map<NodeID, bool>{{NodeID(2), true}, {NodeID(9), true}};
  script.push_back(d1);
  MapResponse d2;
  larkcfg::PeerChange pc;
  pc.NodeID = NodeID(3);
  pc.Endpoints = std::vector{*base::netip::ParseAddrPort("203.0.113.5:7")};
  d2.PeersChangedPatch = std::vector<std::optional<larkcfg::PeerChange>>{pc};
  d2.PeersChanged = std::vector<std::optional<Node>>{Peer(5)};
  script.push_back(d2);

  auto run = [&](bool deltas) {
    FakeUpdater u;
    u.acceptDeltas = deltas;
    mapSession ms(types::key::NewNode(), &u, nullptr);
    for (auto r : script) EXPECT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), r));
    std::vector<std::string> out;
    auto nm = ms.netmap();
    for (const auto& p : nm->Peers) {
      out.push_back(base::Sprintf("%d %v %v", p->ID.value(), p->Online.value_or(false),
                                  p->Endpoints ? p->Endpoints->at(0).String() : ""));
    }
    return out;
  };
  auto viaDeltas = run(true);
  EXPECT_EQ(viaDeltas, run(false));
  EXPECT_EQ(viaDeltas, (std::vector<std::string>{"2 true 192.0.2.1:1", "3 false 203.0.113.5:7",
                                                 "5 false 192.0.2.1:1"}));
}

TEST(MapSessionTest, UpgradeNodeLegacyRelay) {
  struct Case {
    const char* legacy;
    int home;
    int want;
  } cases[] = {
      {"127.3.3.40:7", 0, 7}, {"10.0.0.1:7", 0, 0}, {"127.3.3.40:7", 3, 3}, {"127.3.3.40:x", 0, 0}};
  for (const auto& c : cases) {
    Node n;
    n.LegacyVARUString = c.legacy;
    n.HomeVARU = larkcfg::VARURegionID(c.home);
    n.Addresses = std::vector{*base::netip::ParsePrefix("100.64.0.1/32")};
    upgradeNode(&n);
    EXPECT_EQ(n.HomeVARU, larkcfg::VARURegionID(c.want)) << c.legacy;
    EXPECT_TRUE(n.LegacyVARUString.empty());
    EXPECT_EQ(n.AllowedIPs, n.Addresses);
  }
}

TEST(MapSessionTest, PeriodicSummaryAtMostEveryFiveMinutes) {
  FakeUpdater u;
  base::FakeClock clock;
  mapSession ms(types::key::NewNode(), &u, nullptr);
  ms.altClock = &clock;
  int lines = 0;
  ms.logf = [&](std::string_view format, std::span<const types::logger::Arg>) {
    if (format.find("periodic") != std::string_view::npos) lines++;
  };
  for (int i = 0; i < 4; i++) {  // at 0, 2, 4 and 6 minutes
    auto r = Full({Peer(2)});
    ASSERT_FALSE(ms.HandleNonKeepAliveMapResponse(base::Background(), r));
    clock.Advance(2 * base::Minute);
  }
  EXPECT_EQ(lines, 2);  // at 0 and at 6 minutes
}

}  // namespace
}  // namespace control::controlclient
