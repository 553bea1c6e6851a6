/*
 * Drives the choice of a suggested exit node over hand-built network maps and checks which
 * candidates get as far as the final pick. Peer specs become node views in a map with a self node
 * and relay regions; the suggestion code then runs with choosers that record their input and pick
 * predictably, so a test can compare whole candidate lists and not just the winner. The node state
 * points into the fixture's own map, so an edit to that map takes effect at the next call. Further
 * tests cover traffic steering, the policy's allow list and a randomised check of the distance
 * window.
 */
#include "vav/ipnlocal/exit_suggest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "larkcfg/nodecap/nodecap.h"
#include "net/traffic/traffic.h"
#include "types/logger/capture_test.h"

namespace ipnlocal {
namespace {

using larkcfg::Node;
using larkcfg::NodeView;
using larkcfg::StableNodeID;
using larkcfg::VARURegionID;
using types::logger::testing::Capture;
using types::netmap::NetworkMap;

// About 111,195 m. The radius has to agree with the one in longLatDistance, or distances given to
// At would not be the distances measured.
constexpr double kMetresPerDegree = 6371000 * M_PI / 180;  // along a meridian

// The defaults describe an online peer that qualifies as a candidate, so a test spells out only
// what departs from that.
struct PeerSpec {
  int id;
  int home = 0;
  std::optional<larkcfg::Location> loc = std::nullopt;
  bool online = true;
  bool exit = true;        // both default routes
  bool suggestCap = true;  // "suggest-exit-node"
};

NodeView MakePeer(const PeerSpec& s) {
  Node n;
  n.ID = larkcfg::NodeID(s.id);
  n.StableID = StableNodeID("stable" + std::to_string(s.id));
  n.Name = "peer" + std::to_string(s.id) + ".example.";
  n.HomeVARU = VARURegionID(s.home);
  n.Online = s.online;
  // The IPv4 default route is present in either case. A spec with exit = false therefore has one
  // default route, not none, and shows that one is not enough to qualify.
  std::vector<base::netip::Prefix> allowed = {*base::netip::ParsePrefix("100.64.0.1/32"),
                                              *base::netip::ParsePrefix("0.0.0.0/0")};
  if (s.exit) allowed.push_back(*base::netip::ParsePrefix("::/0"));
  n.AllowedIPs = allowed;
  // The capability counts by the presence of its key; it carries no value.
  if (s.suggestCap) n.CapMap[std::string(larkcfg::nodecap::kSuggestExitNode)] = std::nullopt;
  if (s.loc) {
    larkcfg::Hostinfo hi;
    hi.Location = s.loc;
    n.Hostinfo = larkcfg::HostinfoView(std::make_shared<const larkcfg::Hostinfo>(hi));
  }
  return NodeView(std::make_shared<const Node>(std::move(n)));
}

// Places a peer due north of region 1, so that northMetres is also its distance from that region:
// At(80000) is a latitude of about 0.72 degrees.
larkcfg::Location At(double northMetres, int priority = 0) {
  larkcfg::Location l;
  l.Latitude = northMetres / kMetresPerDegree;
  l.Priority = priority;
  return l;
}

// A map whose relay regions 1, 2 and 3 sit on the equator at longitudes 0, 10 and 20.
struct Fixture {
  NetworkMap nm;
  suggestionNodeState nb;
  // One entry per call of the chooser, so its size also tells how often a pick was made.
  std::vector<std::vector<StableNodeID>> offered;  // each list the node chooser was given
  std::vector<std::vector<VARURegionID>> regionsOffered;

  explicit Fixture(const std::vector<PeerSpec>& peers) {
    auto dm = std::make_shared<larkcfg::VARUMap>();
    dm->Regions.emplace();
    for (int r = 1; r <= 3; r++) {
      larkcfg::VARURegion reg;
      reg.RegionID = VARURegionID(r);
      reg.Longitude = 10.0 * (r - 1);
      (*dm->Regions)[VARURegionID(r)] = reg;
    }
    nm.VARUMap = dm;
    Node self;
    self.ID = larkcfg::NodeID(1000);
    nm.SelfNode = NodeView(std::make_shared<const Node>(self));
    for (const auto& p : peers) nm.Peers.push_back(MakePeer(p));
    // nb points into this object and the choosers capture this, so a Fixture must stay where it
    // was built.
    nb.NetMap = &nm;
    // Ignores the report, which is why Suggest can pass null for it. A peer with no Online value
    // counts as unreachable.
    nb.PeerIsReachable = [](const RouteCheckReport*, const NodeView& n) {
      return n->Online.value_or(false);
    };
  }
  // Records the IDs in the order offered, then takes the first. The list must not be empty.
  NodeChooser FirstNode() {
    return [this](const std::vector<NodeView>& c, const StableNodeID&) {
      std::vector<StableNodeID> ids;
      for (const auto& n : c) ids.push_back(n->StableID);
      offered.push_back(ids);
      return c.front();
    };
  }
  // Takes the last region, so a result from this chooser differs from simply using the first one
  // in the list.
  RegionChooser LastRegion() {
    return [this](const std::vector<VARURegionID>& r) {
      regionsOffered.push_back(r);
      return r.back();
    };
  }
  base::Result<client::larkspire::apitype::ExitNodeSuggestionResponse> Suggest(
      VARURegionID preferred, const net::netcheck::RegionLatency& lat = {},
      const AllowedSuggestions& allowed = {}, StableNodeID prev = {},
      types::logger::Logf logf = {}) {
    // The previous suggestion goes before the choosers and the allow list after them, unlike the
    // order of Suggest's own parameters.
    return suggestExitNode(preferred, lat, nullptr, nb, prev, LastRegion(), FirstNode(), allowed,
                           logf);
  }
};

std::vector<StableNodeID> IDs(std::initializer_list<int> ids) {
  std::vector<StableNodeID> out;
  for (int i : ids) out.push_back(StableNodeID("stable" + std::to_string(i)));
  return out;
}

TEST(ExitSuggest, Candidates) {
  Fixture f({{.id = 1},
             {.id = 2, .online = false},
             {.id = 3, .exit = false},
             {.id = 4, .suggestCap = false},
             {.id = 5}});
  std::vector<StableNodeID> got;
  for (const auto& n : exitNodeCandidates(nullptr, f.nb, {})) got.push_back(n->StableID);
  EXPECT_EQ(got, IDs({1, 5}));
  got.clear();
  // Peer 2 is on the list but offline: being allowed does not make up for failing another
  // condition. Only peer 5 passes both.
  auto allowed = AllowedSuggestions::Of(StableNodeID("stable5"), StableNodeID("stable2"));
  for (const auto& n : exitNodeCandidates(nullptr, f.nb, allowed)) got.push_back(n->StableID);
  EXPECT_EQ(got, IDs({5}));
}

// Candidates up to 100 km farther than the nearest stay in, then the highest priority among them
// wins. With the nearest at 80 km the limit is 180 km, so 170 km stays and 200 km drops out. The
// survivors keep the map's order, not the order of distance.
TEST(ExitSuggest, DistanceWindowThenPriority) {
  struct Case {
    std::string name;
    std::vector<PeerSpec> peers;
    std::vector<StableNodeID> offered;
  } cases[] = {
      // 200 km lies beyond the nearest (80 km) plus 100 km.
      {"80/200", {{.id = 1, .loc = At(200000)}, {.id = 2, .loc = At(80000)}}, IDs({2})},
      {"80/170", {{.id = 1, .loc = At(170000)}, {.id = 2, .loc = At(80000)}}, IDs({1, 2})},
      {"80/170 by priority",
       {{.id = 1, .loc = At(170000, 5)}, {.id = 2, .loc = At(80000, 3)}},
       IDs({1})},
      {"all negative: every candidate",
       {{.id = 1, .loc = At(10000, -1)}, {.id = 2, .loc = At(20000, -2)}, {.id = 3}},
       IDs({1, 2, 3})},
      {"unlocated skipped", {{.id = 1}, {.id = 2, .loc = At(500000)}}, IDs({2})},
  };
  for (const auto& c : cases) {
    Fixture f(c.peers);
    auto r = f.Suggest(VARURegionID(1));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().String();
    // Must hold before offered[0] is read.
    ASSERT_EQ(f.offered.size(), 1u) << c.name;
    EXPECT_EQ(f.offered[0], c.offered) << c.name;
    EXPECT_EQ(r->ID, c.offered.front()) << c.name;
  }
  // Ties the metres used by At to the function under test; if the two radii differed, the cases
  // above would no longer sit where their names say.
  EXPECT_NEAR(longLatDistance(0, 0, 80000 / kMetresPerDegree, 0), 80000, 1e-6);
}

TEST(ExitSuggest, HomeRegionGroups) {
  std::vector<PeerSpec> peers = {{.id = 1, .home = 2},
                                 {.id = 2, .home = 3},
                                 {.id = 3, .home = 3},
                                 {.id = 4, .loc = At(1000)}};  // after a group: skipped
  {
    Fixture f(peers);
    // Region 3 wins with 10 ms against 50 ms, although region 2 comes first among the peers. Both
    // peers homed there are offered, and the region chooser is never asked.
    net::netcheck::RegionLatency lat{{VARURegionID(2), 50 * base::Millisecond},
                                     {VARURegionID(3), 10 * base::Millisecond}};
    auto r = f.Suggest(VARURegionID(1), lat);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(f.offered, (std::vector<std::vector<StableNodeID>>{IDs({2, 3})}));
    EXPECT_TRUE(f.regionsOffered.empty());
  }
  {
    // No latency for the groups' regions: the region chooser decides among them.
    Fixture f(peers);
    // The one latency belongs to region 1, where no candidate is homed, so it cannot settle the
    // choice. LastRegion then picks 3 out of {2, 3}.
    net::netcheck::RegionLatency lat{{VARURegionID(1), 5 * base::Millisecond}};
    auto r = f.Suggest(VARURegionID(1), lat);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(f.regionsOffered,
              (std::vector<std::vector<VARURegionID>>{{VARURegionID(2), VARURegionID(3)}}));
    EXPECT_EQ(f.offered, (std::vector<std::vector<StableNodeID>>{IDs({2, 3})}));
  }
}

TEST(ExitSuggest, VARUStrategyEdges) {
  {
    // Two candidates are needed here, because a single one is suggested without looking at the
    // preferred region.
    Fixture f({{.id = 1, .home = 2}, {.id = 2}});
    EXPECT_EQ(f.Suggest(VARURegionID(0)).error(), ErrNoPreferredVARU);
    EXPECT_EQ(f.Suggest(VARURegionID(9)).error(), ErrNoPreferredVARU);  // not in the map
    // Reaches the suggestion code through nb.NetMap, which points at f.nm.
    f.nm.VARUMap = nullptr;
    EXPECT_EQ(f.Suggest(VARURegionID(1)).error(), ErrNoPreferredVARU);
  }
  {
    // One candidate wins whatever its region, without latencies, even with the preferred
    // region unknown to the map.
    Fixture f({{.id = 7, .home = 42}});
    auto r = f.Suggest(VARURegionID(9));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ID, StableNodeID("stable7"));
    // Nor does it wait for a preferred region at all.
    auto first = f.Suggest(VARURegionID(0));
    ASSERT_TRUE(first.has_value()) << first.error().String();
    EXPECT_EQ(first->ID, StableNodeID("stable7"));
    // The response carries the full name, trailing dot included, whereas the log line uses the
    // short form such as "peer1".
    EXPECT_EQ(r->Name, "peer7.example.");
  }
  {
    // An allow list naming no candidate: an empty suggestion, no error.
    Fixture f({{.id = 1}, {.id = 2}});
    auto r = f.Suggest(VARURegionID(1), {}, AllowedSuggestions::Of(StableNodeID("other")));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ID.IsZero());
  }
}

TEST(ExitSuggest, StickyPreviousSuggestion) {
  Fixture f({{.id = 1, .home = 2}, {.id = 2, .home = 2}, {.id = 3, .home = 2}});
  // Uses the real random choosers. A uniform pick among three would hit stable2 twenty times
  // running about once in 3.5 billion runs, so passing means that the previous suggestion was
  // kept.
  for (int i = 0; i < 20; i++) {
    auto r = suggestExitNode(VARURegionID(1), {}, nullptr, f.nb, StableNodeID("stable2"),
                             randomRegion, randomNode, {}, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ID, StableNodeID("stable2"));
  }
  // Without a previous suggestion every candidate turns up.
  std::set<std::string> seen;
  // With uniform picks, the chance that one of three nodes is missed in 200 draws is negligible,
  // so this does not fail at random.
  for (int i = 0; i < 200; i++) {
    seen.insert(randomNode(f.nm.Peers, {})->StableID.String());
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(ExitSuggest, DispatcherLogsChangedSuggestion) {
  // The peers are 1000 km apart, far beyond the 100 km window, so peer 1 is the answer each time.
  Fixture f({{.id = 1, .loc = At(0)}, {.id = 2, .loc = At(1e6)}});
  Capture cap;
  ASSERT_TRUE(f.Suggest(VARURegionID(1), {}, {}, {}, cap.Logf()).has_value());
  // The previous suggestion equals the new one, so this call adds no line; the count of one below
  // spans both calls.
  ASSERT_TRUE(f.Suggest(VARURegionID(1), {}, {}, StableNodeID("stable1"), cap.Logf()));
  EXPECT_EQ(cap.Matching("netmap: suggested exit node: peer1 (stable1)").size(), 1u);
  (void)f.Suggest(VARURegionID(0), {}, {}, {}, cap.Logf());
  EXPECT_EQ(cap.Matching("netmap: suggested exit node: no preferred VARU, try again later").size(),
            1u);
}

// Steering ranks by priority and ignores the preferred region. Peers 4 and 9 tie at 50, the others
// score their own number, and the offline peer 13 would lead with 100 if it were counted.
TEST(ExitSuggest, TrafficSteering) {
  std::vector<PeerSpec> peers;
  for (int i = 1; i <= 12; i++) {
    peers.push_back({.id = i, .loc = At(0, i == 4 || i == 9 ? 50 : i)});
  }
  peers.push_back({.id = 13, .loc = At(0, 100), .online = false});
  Fixture f(peers);
  // The view is read-only, so the capability is set on a copy that then replaces the self node.
  auto self = f.nm.SelfNode.AsStruct();
  self->CapMap[std::string(larkcfg::nodecap::kTrafficSteering)] = std::nullopt;
  f.nm.SelfNode = NodeView(std::shared_ptr<const Node>(self));
  Capture cap;
  auto r = f.Suggest(VARURegionID(0), {}, {}, {}, cap.Logf());  // no preferred region needed
  ASSERT_TRUE(r.has_value()) << r.error().String();
  // The tie is broken by a hash seeded with the self node's ID, here the fixture's 1000, so the
  // expected winner is computed and not hard-coded.
  net::traffic::NodeHasher h{larkcfg::NodeID(1000)};
  StableNodeID want = h.Compare(larkcfg::NodeID(4), larkcfg::NodeID(9)) > 0
                          ? StableNodeID("stable4")
                          : StableNodeID("stable9");
  EXPECT_EQ(r->ID, want);
  // Starting the match at 50 also shows that peer 13 was left out. The peer number is left open
  // because either tied peer may be printed first.
  auto lines = cap.Matching("netmap: traffic steering: exit node scores: 50:peer");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(", 12:peer12, 11:peer11, "), std::string::npos) << lines[0];
  // Twelve candidates are scored and ten are listed: both 50s, then 12, 11, 10, 8, 7, 6, 5 and 3.
  // Peers 2 and 1 make up the "+2".
  EXPECT_NE(lines[0].find(", ... +2"), std::string::npos) << lines[0];

  // A map without a valid self node is reported like a missing map.
  f.nm.SelfNode = {};
  EXPECT_EQ(suggestExitNodeUsingTrafficSteering(nullptr, f.nb, {}, {}).error(), ErrNoNetMap);
}

TEST(ExitSuggest, PickWeightedAndMinLatency) {
  std::vector<NodeView> c = {MakePeer({.id = 1, .loc = At(0, 2)}), MakePeer({.id = 2}),
                             MakePeer({.id = 3, .loc = At(0, 7)}),
                             MakePeer({.id = 4, .loc = At(0, 7)}),
                             MakePeer({.id = 5, .loc = At(0, -9)})};
  std::vector<StableNodeID> got;
  for (const auto& n : pickWeighted(c)) got.push_back(n->StableID);
  // Both peers at the top priority of 7 come back, in input order; the unlocated peer and the
  // lower priorities are dropped.
  EXPECT_EQ(got, IDs({3, 4}));

  net::netcheck::RegionLatency lat{{VARURegionID(5), 30 * base::Millisecond},
                                   {VARURegionID(6), 30 * base::Millisecond},
                                   {VARURegionID(7), base::Duration(0)}};
  // Equal latencies go to the lower region number, even when it is listed second.
  EXPECT_EQ(minLatencyVARURegion({VARURegionID(6), VARURegionID(5)}, lat), VARURegionID(5));
  // A latency of zero counts as no measurement, just like the absent region 8, so the answer is
  // region 0, meaning none.
  EXPECT_EQ(minLatencyVARURegion({VARURegionID(7), VARURegionID(8)}, lat), VARURegionID(0));
  EXPECT_EQ(minLatencyVARURegion({}, lat), VARURegionID(0));
}

// Answers AllowedSuggestedExitNodes as configured.
struct FakePolicy : util::syspolicy::policyclient::NoPolicyClient {
  std::optional<std::vector<std::string>> list;
  base::Error err;
  std::pair<std::vector<std::string>, base::Error> GetStringArray(
      const util::syspolicy::pkey::Key&, std::vector<std::string> def) override {
    // An error takes precedence over a configured list, so a test has to clear err before list has
    // an effect again.
    if (err) return {def, err};
    return {list.value_or(def), nullptr};
  }
  std::pair<bool, base::Error> HasAnyOf(const std::vector<util::syspolicy::pkey::Key>&) override {
    return {list.has_value(), nullptr};
  }
};

TEST(ExitSuggest, AllowListFromPolicy) {
  FakePolicy p;
  auto s = fillAllowedSuggestions(p);
  ASSERT_TRUE(s.has_value());
  // Null means no policy and lets any ID through, except the empty one checked below; an empty
  // list, further down, lets none through.
  EXPECT_TRUE(s->IsNull());
  EXPECT_TRUE(isAllowedAutoExitNodeID(p, StableNodeID("any")));
  EXPECT_FALSE(isAllowedAutoExitNodeID(p, StableNodeID()));

  p.list = std::vector<std::string>{"a", "b"};
  s = fillAllowedSuggestions(p);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Slice(), (std::vector<StableNodeID>{StableNodeID("a"), StableNodeID("b")}));
  EXPECT_TRUE(isAllowedAutoExitNodeID(p, StableNodeID("b")));
  EXPECT_FALSE(isAllowedAutoExitNodeID(p, StableNodeID("c")));

  p.list = std::vector<std::string>{};  // configured, but empty: nothing is allowed
  s = fillAllowedSuggestions(p);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->IsNull());
  EXPECT_FALSE(isAllowedAutoExitNodeID(p, StableNodeID("a")));

  // The list is still the empty one that allowed nothing, so the error alone changes the answer
  // below.
  p.err = base::NewError("registry unreadable");
  s = fillAllowedSuggestions(p);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().String(),
            "fillAllowedSuggestions: unable to look up \"AllowedSuggestedExitNodes\" policy: "
            "registry unreadable");
  EXPECT_TRUE(isAllowedAutoExitNodeID(p, StableNodeID("a")));  // an error counts as no policy

  // The backend's copy: replaced at each refresh; an error stores no list and is logged.
  allowedSuggestedExitNodes held;
  Capture cap;
  p.err = nullptr;
  p.list = std::vector<std::string>{"x"};
  held.refreshAllowedSuggestions(p, cap.Logf());
  EXPECT_TRUE(held.getAllowedSuggestions().Contains(StableNodeID("x")));
  p.err = base::NewError("gone");
  held.refreshAllowedSuggestions(p, cap.Logf());
  // Null, not the earlier {"x"}: a failed refresh does not keep the old list.
  EXPECT_TRUE(held.getAllowedSuggestions().IsNull());
  EXPECT_EQ(cap.Matching("error refreshing allowed suggestions: fillAllowedSuggestions: unable to "
                         "look up \"AllowedSuggestedExitNodes\" policy: gone")
                .size(),
            1u);
}

}  // namespace
}  // namespace ipnlocal

namespace ipnlocal {
namespace {

// The distance window computed with shortcuts matches the plain formula applied to every
// candidate, hostile coordinates included.
TEST(ExitSuggest, DistanceWindowMatchesBruteForce) {
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 rng(7);
  // Three degrees is about 334 km along each axis, wide enough for the 100 km window to keep some
  // peers and drop others.
  std::uniform_real_distribution<double> lat(-3, 3), lon(-3, 3);
  const double odd[] = {NAN, INFINITY, -INFINITY, 91, -400, 1e300};
  for (int round = 0; round < 200; round++) {
    std::vector<PeerSpec> peers;
    for (int i = 1; i <= 40; i++) {
      larkcfg::Location l;
      l.Latitude = rng() % 10 == 0 ? odd[rng() % 6] : lat(rng);
      l.Longitude = rng() % 10 == 0 ? odd[rng() % 6] : lon(rng);
      l.Priority = int(rng() % 3);
      peers.push_back({.id = i, .loc = l});
    }
    Fixture f(peers);
    auto r = f.Suggest(VARURegionID(1));
    ASSERT_TRUE(r.has_value());

    // Comparisons with NaN are false, so a peer whose distance is NaN neither becomes the minimum
    // nor enters the window.
    double minD = std::numeric_limits<double>::max();
    std::vector<double> d;
    for (const auto& p : f.nm.Peers) {
      const auto& l = *p->Hostinfo->Location;
      d.push_back(longLatDistance(0, 0, l.Latitude, l.Longitude));
      if (d.back() < minD) minD = d.back();
    }
    std::vector<NodeView> near;
    for (size_t i = 0; i < d.size(); i++) {
      if (d[i] <= minD + 100000) near.push_back(f.nm.Peers[i]);
    }
    std::vector<StableNodeID> want;
    auto w = pickWeighted(near);
    // When no peer is picked by weight, the expectation falls back to the whole candidate list,
    // not just to the peers in the window.
    for (const auto& n : w.empty() ? f.nm.Peers : w) want.push_back(n->StableID);
    ASSERT_EQ(f.offered.size(), 1u);
    EXPECT_EQ(f.offered[0], want) << "round " << round;
  }
}

}  // namespace
}  // namespace ipnlocal
