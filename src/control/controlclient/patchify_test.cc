/*
 * Checks which differences between two forms of one peer become a patch and which keep the node
 * whole. Table rows change a copy of the shared base node, run peerChangeDiff, then compare ok,
 * the recorded miss reason and, where a row has a check, the patch. Key signatures and a null miss
 * hook get their own test.
 */
#include "control/controlclient/patchify.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace control::controlclient {
namespace {

using larkcfg::Node;

// Home region, capability version and endpoints are all set here, so clearing one in a row is a
// real difference.
Node Base() {
  Node n;
  n.ID = larkcfg::NodeID(7);
  n.Name = "peer.example.";
  n.HomeVARU = larkcfg::VARURegionID(1);
  n.Cap = 100;
  n.Endpoints = std::vector{*base::netip::ParseAddrPort("192.0.2.1:41641")};
  n.Online = true;
  n.CapMap["a"] = std::nullopt;
  n.CapMap["b"] = std::nullopt;
  return n;
}

// The hook captures this, so the Misses object must outlive the diff call that uses it.
struct Misses {
  std::map<std::string, int> counts;
  PatchifyMissHook Hook() {
    return [this](std::string_view why) { counts[std::string(why)]++; };
  }
};

TEST(PatchifyTest, Table) {
  struct Case {
    const char* name;
    void (*change)(Node&);
    bool ok;
    const char* miss;  // expected miss reason when not ok
    void (*check)(const larkcfg::PeerChange&);
  } cases[] = {
      {"equal", [](Node&) {}, true, nullptr, nullptr},
      {"endpoints and home",
       [](Node& n) {
         n.Endpoints = std::vector{*base::netip::ParseAddrPort("198.51.100.2:1")};
         n.HomeVARU = larkcfg::VARURegionID(9);
       },
       true, nullptr,
       [](const larkcfg::PeerChange& p) {
         ASSERT_TRUE(p.Endpoints);
         EXPECT_EQ(p.Endpoints->at(0).String(), "198.51.100.2:1");
         EXPECT_EQ(p.VARURegion, larkcfg::VARURegionID(9));
         EXPECT_EQ(p.NodeID, larkcfg::NodeID(7));
       }},
      {"name", [](Node& n) { n.Name = "other."; }, false, "Name", nullptr},
      {"key then addresses",
       [](Node& n) {
         // The new key alone would not be a miss; the row expects the address change after it to
         // be the reason.
         n.Key = types::key::NewNode().Public();
         n.Addresses = std::vector{*base::netip::ParsePrefix("100.64.0.9/32")};
       },
       false, "Addresses", nullptr},
      {"online absent", [](Node& n) { n.Online.reset(); }, true, nullptr, nullptr},
      {"lost capabilities", [](Node& n) { n.CapMap.clear(); }, true, nullptr,
       [](const larkcfg::PeerChange& p) {
         // The map must be present but empty: an absent map would mean that the capabilities did
         // not change.
         ASSERT_TRUE(p.CapMap);
         EXPECT_TRUE(p.CapMap->empty());
       }},
      // New values in a patch field's unset form cannot be carried: they stay whole.
      {"home region cleared", [](Node& n) { n.HomeVARU = larkcfg::VARURegionID(); }, false,
       "HomeVARU", nullptr},
      {"cap cleared", [](Node& n) { n.Cap = 0; }, false, "Cap", nullptr},
      {"endpoints cleared", [](Node& n) { n.Endpoints.reset(); }, false, "Endpoints", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node was = Base(), n = Base();
    c.change(n);
    Misses m;
    auto r = peerChangeDiff(was, n, m.Hook());
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok) {
      // A reason that was never recorded reads as 0 here, so a wrong reason fails too.
      EXPECT_EQ(m.counts[c.miss], 1);
      continue;
    }
    EXPECT_TRUE(m.counts.empty());
    if (c.check) {
      ASSERT_TRUE(r.patch);
      // Rows that expect no patch are matched by name, since ok is also true when a patch was
      // made.
      c.check(*r.patch);
    } else if (std::string(c.name) == "equal" || std::string(c.name) == "online absent") {
      EXPECT_FALSE(r.patch);
    }
  }
}

TEST(PatchifyTest, KeySignatureClearedStaysWhole) {
  Node was = Base(), n = Base();
  was.KeySignature = {1, 2, 3};
  auto r = peerChangeDiff(was, n, nullptr);
  EXPECT_FALSE(r.ok);
  // A non-empty signature can be carried, so the same pair now yields a patch.
  n.KeySignature = {4};
  r = peerChangeDiff(was, n, nullptr);
  ASSERT_TRUE(r.ok && r.patch && r.patch->KeySignature);
  EXPECT_EQ(*r.patch->KeySignature, std::vector<uint8_t>{4});
}

}  // namespace
}  // namespace control::controlclient
