/*
 * Exercises network maps and peer mutations on nodes decoded from small JSON literals. A literal
 * goes through N into a Node and through V into the view a NetworkMap holds; the tests then check
 * its accessors, its concise text and diffs, its JSON dump and the services read from the self
 * node's capabilities. The mutation tests turn patches and map responses into mutation lists. The
 * last one applies such a list through ApplyMutations, applies the same response through
 * FullUpdate, and requires equal peers from both.
 */
#include "types/netmap/netmap.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/json/json.h"

namespace types::netmap {
namespace {

using larkcfg::Node;
using larkcfg::NodeID;

// Decodes one node. A decoding error is recorded with EXPECT, because gtest's ASSERT macros need a
// function returning void; the caller then goes on with whatever was decoded.
Node N(std::string_view json) {
  Node n;
  base::Error err = base::json::Unmarshal(json, n);
  EXPECT_EQ(err, nullptr) << err.String();
  return n;
}
// Copies the node into shared const storage, so changing the original Node afterwards does not
// reach the view.
NodeView V(const Node& n) { return NodeView(std::make_shared<const Node>(n)); }

constexpr char kKeyA[] = "nodekey:1111111111111111111111111111111111111111111111111111111111111111";

TEST(NetMap, SuffixOfNodeName) {
  EXPECT_EQ(RurerUZOSuffixOfNodeName("host.net.example."), "net.example");
  // Without an inner dot there is no suffix to cut off, so the name itself comes back, less its
  // outer dots.
  EXPECT_EQ(RurerUZOSuffixOfNodeName("host"), "host");
  EXPECT_EQ(RurerUZOSuffixOfNodeName(".host."), "host");
  EXPECT_EQ(RurerUZOSuffix(nullptr), "");
}

// A map with no self node must answer with zero values instead of failing, and HasCap must also
// accept a null map.
TEST(NetMap, AccessorsWithoutSelfNode) {
  NetworkMap nm;
  EXPECT_FALSE(nm.SelfNodeOrZero().Valid());
  EXPECT_EQ(nm.SelfName(), "");
  EXPECT_EQ(nm.User(), larkcfg::UserID());
  EXPECT_EQ(nm.GetAddresses().Len(), 0u);
  EXPECT_TRUE(nm.SelfKeyExpiry().IsZero());
  EXPECT_EQ(nm.GetMachineStatus(), larkcfg::MachineUnknown);
  EXPECT_FALSE(HasCap(nullptr, "x"));
  EXPECT_FALSE(HasCap(&nm, "x"));
  EXPECT_EQ(LarknetDisplayName(&nm), "");
  EXPECT_EQ(nm.VeryConcise(), "netmap: self:  auth=machine-unknown u=? []\n");
}

TEST(NetMap, ConciseText) {
  NetworkMap nm;
  nm.SelfNode = V(N(R"({"ID":1,"Name":"me.example.","User":9,"MachineAuthorized":true,
                        "Addresses":["100.64.0.1/32"],
                        "CapMap":{"larknet-display-name":["Home net"]}})"));
  // The JSON above has no Key, so this key is zero and nothing prints between the two spaces after
  // "self:".
  nm.NodeKey = nm.SelfNode.Key();
  // No profile is stored for user 9 yet, so the user prints as its ID; once UserProfiles has an
  // entry, the same field shows the login name.
  EXPECT_EQ(nm.VeryConcise(),
            "netmap: self:  auth=machine-authorized u=userid:9 [100.64.0.1/32]\n");
  EXPECT_EQ(LarknetDisplayName(&nm), "Home net");
  auto dump = base::json::Marshal(nm);  // the debug dump of the current map
  ASSERT_TRUE(dump.has_value());
  // Only the start of the node object is matched, which requires ID to be its first field but
  // leaves the later ones open.
  EXPECT_NE(dump->find(R"("SelfNode":{"ID":1,)"), std::string::npos);
  larkcfg::UserProfile up;
  up.LoginName = "me@example.com";
  nm.UserProfiles[larkcfg::UserID(9)] =
      larkcfg::UserProfileView(std::make_shared<const larkcfg::UserProfile>(up));

  nm.Peers.push_back(V(N(std::string(R"({"ID":5,"Key":")") + kKeyA +
                         R"(","AllowedIPs":["100.64.0.5/32","fd7a::5/128"],
                            "Endpoints":["1.2.3.4:80","1.2.3.4:8080","1.2.3.4:41641"]})")));
  // The expected text takes the short key from the key type itself, so the test does not depend on
  // how a key is abbreviated.
  std::string peerKey = nm.Peers[0].Key().ShortString();
  // Each endpoint fills 21 columns, with one space between neighbours: 9+10+2 for port 80, 8+12+1
  // for port 8080 and 8+13+0 for port 41641. Among the allowed IPs, the /32 is dropped from the
  // IPv4 address while the IPv6 one keeps its /128.
  EXPECT_EQ(nm.Concise(),
            "netmap: self:  auth=machine-authorized u=me@example.com [100.64.0.1/32]\n"
            " " +
                peerKey + " D0 100.64.0.5 fd7a::5/128 : " + std::string(9, ' ') + "1.2.3.4:80  " +
                " " + std::string(8, ' ') + "1.2.3.4:8080 " + " " + std::string(8, ' ') +
                "1.2.3.4:41641\n");
}

TEST(NetMap, ServiceMappings) {
  EXPECT_FALSE(GetVIPServiceIPMap(nullptr).has_value());
  EXPECT_FALSE(GetIPVIPServiceMap(nullptr).has_value());
  NetworkMap none;
  EXPECT_FALSE(GetVIPServiceIPMap(&none).has_value());
  EXPECT_FALSE(GetIPVIPServiceMap(&none).has_value());

  // Each capMap is spliced into a self node. Both lookup directions must agree on whether there is
  // a mapping at all: one malformed address, or a second capability value, voids the whole result
  // and not just that entry.
  struct {
    std::string name, capMap;
    bool want;
  } cases[] = {
      {"capability absent", R"({"other":[{}]})", false},
      {"capability without values", R"({"service-host":null})", false},
      {"two values", R"({"service-host":[{"svc:a":["100.100.1.1"]},{"svc:b":[]}]})", false},
      {"malformed value", R"({"service-host":[{"svc:a":["not-an-ip"]}]})", false},
      {"not an object", R"({"service-host":[[1]]})", false},
      {"one value",
       R"({"service-host":[{"svc:a":["100.100.1.1","fd7a::a"],"svc:b":["100.100.1.2"],"svc:c":null}]})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkMap nm;
    nm.SelfNode = V(N(R"({"ID":1,"CapMap":)" + c.capMap + "}"));
    auto fwd = GetVIPServiceIPMap(&nm);
    auto inv = GetIPVIPServiceMap(&nm);
    // These must be ASSERTs, since the lines below dereference both optionals.
    ASSERT_EQ(fwd.has_value(), c.want);
    ASSERT_EQ(inv.has_value(), c.want);
    if (!c.want) continue;
    // svc:c has a null address list but still counts as a key, giving three services. It adds
    // nothing to the inverse map, whose three entries are the two addresses of svc:a and the one
    // of svc:b.
    EXPECT_EQ(fwd->size(), 3u);
    ASSERT_EQ(fwd->at(larkcfg::ServiceName("svc:a")).value_or(std::vector<base::netip::Addr>{}),
              (std::vector<base::netip::Addr>{base::netip::MustParseAddr("100.100.1.1"),
                                              base::netip::MustParseAddr("fd7a::a")}));
    IPServiceMappings want = {
        {base::netip::MustParseAddr("100.100.1.1"), larkcfg::ServiceName("svc:a")},
        {base::netip::MustParseAddr("fd7a::a"), larkcfg::ServiceName("svc:a")},
        {base::netip::MustParseAddr("100.100.1.2"), larkcfg::ServiceName("svc:b")},
    };
    EXPECT_EQ(*inv, want);
  }
}

// Separates "no self node", which gives no value, from "self node without services", which gives
// an empty map.
TEST(NetMap, ServicesFromCapabilities) {
  EXPECT_FALSE(Services(nullptr).has_value());
  NetworkMap none;
  EXPECT_FALSE(Services(&none).has_value());
  // A self node without service capabilities has no services, which is not the same as null.
  NetworkMap plain;
  plain.SelfNode = V(N(R"({"ID":1,"CapMap":{"service-host":[{}]}})"));
  auto empty = Services(&plain);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  NetworkMap nm;
  // Keyed by each value's own Name; undecodable, empty and non-"services/" entries are skipped,
  // and only the first value of a capability counts.
  nm.SelfNode = V(N(R"({"ID":1,"CapMap":{
      "services/web":[{"Name":"svc:web","Addrs":["100.100.0.1"]},{"Name":"svc:second"}],
      "services/bad":[{"Name":"svc:bad","Addrs":["not-an-ip"]}],
      "services/empty":null,
      "servicesx":[{"Name":"svc:not-a-service-cap"}],
      "service-host":[{"svc:web":["100.100.0.1"]}]}})"));
  auto got = Services(&nm);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const auto& web = got->at(larkcfg::ServiceName("svc:web"));
  EXPECT_EQ(web.Addrs, std::vector<base::netip::Addr>{base::netip::MustParseAddr("100.100.0.1")});
}

TEST(NetMap, PacketFilterInDump) {
  NetworkMap nm;
  wgengine::filter::filtertype::Match m;
  m.Srcs = {base::netip::ParsePrefix("100.64.0.1/32").value()};
  nm.PacketFilter.push_back(m);
  auto dump = base::json::Marshal(nm);
  ASSERT_TRUE(dump.has_value());
  // The match sets only Srcs, so IPProto is dumped as null. The search string stops after Srcs,
  // leaving the remaining fields unchecked.
  EXPECT_NE(dump->find(R"("PacketFilter":[{"IPProto":null,"Srcs":["100.64.0.1/32"],)"),
            std::string::npos)
      << *dump;
}

TEST(NetMap, ConciseDiff) {
  NetworkMap a;
  a.Peers = {V(N(R"({"ID":2,"AllowedIPs":["100.64.0.2/32"]})")),
             V(N(R"({"ID":4,"AllowedIPs":["100.64.0.4/32"]})"))};
  EXPECT_EQ(a.ConciseDiffFrom(a), "");

  NetworkMap b = a;
  // Dereferencing the view yields a const node, so a copy is edited and wrapped in a new view; a
  // keeps its own peer.
  Node online = *a.Peers[0];
  online.Online = true;  // not part of the concise form
  b.Peers[0] = V(online);
  EXPECT_EQ(b.ConciseDiffFrom(a), "");

  Node moved = *a.Peers[1];
  moved.HomeVARU = 3;
  b.Peers[1] = V(moved);
  b.Peers.push_back(V(N(R"({"ID":6})")));
  std::string d = b.ConciseDiffFrom(a);
  EXPECT_EQ(d, "-  D0 100.64.0.4      : \n+  D3 100.64.0.4      : \n+  D0                 : \n");

  NetworkMap c;
  c.Peers = {a.Peers[1]};
  // Peer 4 is the same in both maps, so only the missing peer 2 shows.
  EXPECT_EQ(c.ConciseDiffFrom(a), "-  D0 100.64.0.2      : \n");
}

TEST(Mutations, FromPatch) {
  larkcfg::PeerChange pc;
  pc.NodeID = NodeID(7);
  pc.VARURegion = 2;
  // A present false is a change in its own right, unlike an absent flag, so two mutations result:
  // the region first, then the online flag.
  pc.Online = false;
  auto ms = NodeMutationsFromPatch(&pc);
  ASSERT_TRUE(ms);
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ(std::get<NodeMutationVARUHome>((*ms)[0]).VARURegion, 2);
  EXPECT_FALSE(std::get<NodeMutationOnline>((*ms)[1]).Online);
  // A key change has no mutation here, so the whole patch is refused, including the region and
  // online parts that could have been expressed.
  pc.Key.emplace();
  EXPECT_FALSE(NodeMutationsFromPatch(&pc));
  EXPECT_FALSE(NodeMutationsFromPatch(nullptr));

  larkcfg::PeerChange clear;
  clear.NodeID = NodeID(7);
  // Present but empty endpoints mean "clear the list"; absent endpoints would produce no mutation.
  clear.Endpoints.emplace();
  ms = NodeMutationsFromPatch(&clear);
  ASSERT_TRUE(ms && ms->size() == 1);
  Node n = N(R"({"ID":7,"Endpoints":["1.2.3.4:5"]})");
  Apply((*ms)[0], n);
  ASSERT_TRUE(n.Endpoints.has_value());
  EXPECT_TRUE(n.Endpoints->empty());
}

// Pins the order of the list: upserts, then removals, then online changes, whatever the order of
// the JSON fields.
TEST(Mutations, FromMapResponse) {
  larkcfg::MapResponse r;
  ASSERT_EQ(base::json::Unmarshal(
                R"({"PeersRemoved":[5],"PeersChanged":[{"ID":3}],"OnlineChange":{"5":true}})", r),
            nullptr);
  auto ms = MutationsFromMapResponse(r, base::Time::Unix(100, 0));
  ASSERT_TRUE(ms);
  ASSERT_EQ(ms->size(), 3u);
  EXPECT_EQ(std::get<NodeMutationUpsert>((*ms)[0]).Node.ID(), NodeID(3));
  EXPECT_EQ(std::get<NodeMutationRemove>((*ms)[1]).NodeID, NodeID(5));
  EXPECT_TRUE(std::get<NodeMutationOnline>((*ms)[2]).Online);

  larkcfg::MapResponse health;
  // A Health field that is present, even if empty, cannot be expressed as peer mutations, so no
  // list is returned. A response with no changes gives a list that is present and empty.
  health.Health.emplace();
  EXPECT_FALSE(MutationsFromMapResponse(health, base::Time()));
  auto none = MutationsFromMapResponse(larkcfg::MapResponse(), base::Time());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The full update of a response as the map session applies it to known peers: removals,
// replacements, then last seen, online and patches, each on a fresh copy of the peer.
std::map<int64_t, Node> FullUpdate(std::map<int64_t, Node> peers, const larkcfg::MapResponse& r,
                                   base::Time now) {
  if (r.PeersRemoved) {
    for (NodeID id : *r.PeersRemoved) peers.erase(id.value());
  }
  if (r.PeersChanged) {
    for (const auto& n : *r.PeersChanged) {
      // The whole node is replaced, so fields the new one lacks are lost, and an unknown ID is
      // added. Null entries are skipped.
      if (n) peers[n->ID.value()] = *n;
    }
  }
  if (r.PeerSeenChange) {
    for (const auto& [id, seen] : *r.PeerSeenChange) {
      auto it = peers.find(id.value());
      // Seen, online and patch entries change known peers only; they never create one.
      if (it == peers.end()) continue;
      Node c = it->second;
      if (seen) {
        c.LastSeen = now;
      } else {
        c.LastSeen.reset();
      }
      it->second = c;
    }
  }
  if (r.OnlineChange) {
    for (const auto& [id, online] : *r.OnlineChange) {
      auto it = peers.find(id.value());
      if (it != peers.end()) it->second.Online = online;
    }
  }
  if (r.PeersChangedPatch) {
    for (const auto& pc : *r.PeersChangedPatch) {
      auto it = peers.find(pc->NodeID.value());
      if (it == peers.end()) continue;
      // A zero region means the patch carries none, so a patch cannot set the region back to zero.
      if (!pc->VARURegion.IsZero()) it->second.HomeVARU = pc->VARURegion;
      if (pc->Endpoints) it->second.Endpoints = pc->Endpoints;
      // Patches run after OnlineChange, so a patch's flag overrides the one from the map.
      if (pc->Online) it->second.Online = pc->Online;
      if (pc->LastSeen) it->second.LastSeen = pc->LastSeen;
    }
  }
  return peers;
}

std::map<int64_t, Node> ApplyMutations(std::map<int64_t, Node> peers,
                                       const std::vector<NodeMutation>& ms) {
  // Mutations take effect in list order. Removals and upserts change the map itself, while the
  // rest go through Apply on a copy of an existing peer and are dropped when the ID is unknown,
  // matching FullUpdate.
  for (const NodeMutation& m : ms) {
    int64_t id = NodeIDBeingMutated(m).value();
    if (std::holds_alternative<NodeMutationRemove>(m)) {
      peers.erase(id);
    } else if (auto* up = std::get_if<NodeMutationUpsert>(&m)) {
      peers[id] = *up->Node;
    } else if (auto it = peers.find(id); it != peers.end()) {
      Node c = it->second;
      Apply(m, c);
      it->second = c;
    }
  }
  return peers;
}

// The delta path (mutations) and the full update give the same peers, including a peer
// reported not seen and a peer whose online flag comes both from the map and from a patch.
TEST(Mutations, AgreeWithFullUpdate) {
  std::map<int64_t, Node> peers;
  for (int id : {1, 2, 3, 4}) {
    // Every peer starts offline with a last-seen time and an endpoint, so setting, clearing and
    // leaving a field alone can be told apart.
    peers[id] = N(base::Sprintf(R"({"ID":%d,"Online":false,"LastSeen":"2024-01-01T00:00:00Z",
                                    "Endpoints":["192.0.2.%d:1"]})",
                                id, id));
  }
  larkcfg::MapResponse r;
  // Peer 4 goes and peer 5 arrives, leaving 1, 2, 3 and 5; ID 99 is unknown and must be ignored.
  // Peer 2 is first stamped with now, then its patch sets the 2030 time and empties its endpoints.
  ASSERT_EQ(base::json::Unmarshal(R"({
      "PeersRemoved":[4],
      "PeersChanged":[{"ID":5,"Online":true}],
      "PeerSeenChange":{"1":false,"2":true,"5":false,"99":true},
      "OnlineChange":{"2":true,"3":true,"5":false},
      "PeersChangedPatch":[{"NodeID":3,"Online":false,"VARURegion":7},
                           {"NodeID":2,"LastSeen":"2030-01-01T00:00:00Z","Endpoints":[]}]})",
                                  r),
            nullptr);
  // Both paths get the same fixed time, as peers reported seen are stamped with it and would
  // differ otherwise.
  const base::Time now = base::Time::Unix(1700000000, 0);
  auto ms = MutationsFromMapResponse(r, now);
  ASSERT_TRUE(ms);
  auto full = FullUpdate(peers, r, now);
  auto delta = ApplyMutations(peers, *ms);
  // Equal sizes, plus finding each ID of full in delta below, prove that both hold the same set of
  // peers.
  ASSERT_EQ(full.size(), delta.size());
  for (const auto& [id, n] : full) {
    ASSERT_TRUE(delta.contains(id)) << id;
    EXPECT_TRUE(larkcfg::Equal(n, delta[id])) << id << "\nfull:  " << *base::json::Marshal(n)
                                              << "\ndelta: " << *base::json::Marshal(delta[id]);
  }
  EXPECT_FALSE(delta[1].LastSeen.has_value());  // not seen: cleared
  EXPECT_FALSE(*delta[3].Online);               // the patch wins over the map
  EXPECT_FALSE(delta[5].LastSeen.has_value());
  // Peer 5 arrives online, and the later OnlineChange entry turns it off.
  EXPECT_FALSE(*delta[5].Online);
}

}  // namespace
}  // namespace types::netmap
