// A node's sealed content fingerprint: alike for alike contents, different after a change to
// any field, and never carried by a copy.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "base/json/json.h"
#include "larkcfg/larkcfg.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace larkcfg {
namespace {

using base::netip::MustParseAddr;

// Each call parses the fixture anew, so two results are built separately and can match only by
// content. A decoding error is recorded but does not stop the test; the node is returned as far as
// it was filled.
Node Decoded() {
  std::ifstream f(std::string(LK_TESTDATA) + "/node.json", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  Node n;
  base::Error err = base::json::Unmarshal(ss.str(), n);
  EXPECT_FALSE(err) << err.String();
  return n;
}

// Taking n by value leaves the caller's node unsealed. The parameter starts with no fingerprint
// even if the argument had one, so the seal is worked out from the present fields.
uint64_t Sealed(Node n) {
  n.SealFingerprint();
  return n.Fingerprint.value();
}

TEST(NodeFingerprint, AlikeContentsMatchAndCopiesCarryNone) {
  Node a = Decoded(), b = Decoded();
  EXPECT_EQ(a.Fingerprint.value(), 0u);
  EXPECT_FALSE(a.SameFingerprint(b));  // neither sealed: only the fields can tell
  a.SealFingerprint();
  EXPECT_NE(a.Fingerprint.value(), 0u);
  // One sealed side is not enough: b still holds 0, which stands for no fingerprint.
  EXPECT_FALSE(a.SameFingerprint(b));
  b.SealFingerprint();
  EXPECT_TRUE(a.SameFingerprint(b));
  EXPECT_TRUE(base::reflect::Equal(a, b));  // the slot is not part of the record

  // A copy, a move or an assignment starts without one, so an edited copy cannot pass for its
  // source.
  Node c = a;
  EXPECT_EQ(c.Fingerprint.value(), 0u);
  Node d = std::move(c);
  EXPECT_EQ(d.Fingerprint.value(), 0u);
  Node e;
  // e is sealed first so that the assignment has something to clear. A result of 0 then rules out
  // both keeping e's old fingerprint and taking over a's.
  e.SealFingerprint();
  e = a;
  EXPECT_EQ(e.Fingerprint.value(), 0u);
  EXPECT_NE(a.Fingerprint.value(), 0u);
  // Equal times read alike whatever their monotonic readings.
  Node f = Decoded(), g = Decoded();
  f.LastSeen = base::Now();
  // Built from f's seconds and nanoseconds alone, g's time is the same instant without the clock
  // reading that Now may attach.
  g.LastSeen = base::Time::Unix(f.LastSeen->Unix(), f.LastSeen->Nanosecond());
  EXPECT_EQ(Sealed(f), Sealed(g));
}

TEST(NodeFingerprint, EveryFieldCounts) {
  const Node base = Decoded();
  const uint64_t want = Sealed(base);
  // A HostinfoView refers to a const record that copies of a node may share, so a nested edit
  // works on the clone from AsStruct and puts a new view in n. The fixture node in base keeps its
  // own Hostinfo.
  auto hostinfo = [](auto edit) {
    return [edit](Node& n) {
      auto h = n.Hostinfo.AsStruct();
      edit(*h);
      n.Hostinfo = HostinfoView(std::make_shared<const Hostinfo>(std::move(*h)));
    };
  };
  // One change per field of the record; the list must name every field.
  const std::vector<std::pair<std::string_view, std::function<void(Node&)>>> edits = {
      {"ID", [](Node& n) { n.ID = NodeID(n.ID.value() + 1); }},
      {"StableID", [](Node& n) { n.StableID = StableNodeID("nOther"); }},
      {"Name", [](Node& n) { n.Name += "x"; }},
      {"User", [](Node& n) { n.User = UserID(n.User.value() + 1); }},
      {"Sharer", [](Node& n) { n.Sharer = UserID(); }},
      {"Key", [](Node& n) { n.Key = types::key::NewNode().Public(); }},
      {"KeyExpiry", [](Node& n) { n.KeyExpiry = n.KeyExpiry.Add(base::Nanosecond); }},
      {"KeySignature", [](Node& n) { n.KeySignature.push_back(0); }},
      {"Machine", [](Node& n) { n.Machine = types::key::NewMachine().Public(); }},
      {"DiscoKey", [](Node& n) { n.DiscoKey = types::key::NewDisco().Public(); }},
      {"Addresses",
       [](Node& n) { (*n.Addresses)[0] = *base::netip::ParsePrefix("100.64.0.13/32"); }},
      {"AllowedIPs", [](Node& n) { n.AllowedIPs->pop_back(); }},
      {"Endpoints",
       [](Node& n) {
         (*n.Endpoints)[0] = base::netip::AddrPortFrom(MustParseAddr("192.0.2.10"), 1);
       }},
      {"LegacyVARUString", [](Node& n) { n.LegacyVARUString.clear(); }},
      {"HomeVARU", [](Node& n) { n.HomeVARU = VARURegionID(n.HomeVARU.value() + 1); }},
      {"Hostinfo", hostinfo([](Hostinfo& h) { h.Hostname = "web-2"; })},
      {"Created", [](Node& n) { n.Created = n.Created.Add(base::Second); }},
      {"Cap", [](Node& n) { n.Cap++; }},
      {"Tags", [](Node& n) { n.Tags.emplace().push_back("tag:other"); }},
      {"PrimaryRoutes", [](Node& n) { n.PrimaryRoutes.reset(); }},
      {"LastSeen", [](Node& n) { n.LastSeen.reset(); }},
      {"Online", [](Node& n) { n.Online = !n.Online.value_or(false); }},
      {"MachineAuthorized", [](Node& n) { n.MachineAuthorized = !n.MachineAuthorized; }},
      {"Capabilities", [](Node& n) { n.Capabilities.emplace().push_back("https://x/cap"); }},
      {"CapMap", [](Node& n) { n.CapMap["https://example.com/cap/other"]; }},
      {"UnsignedPeerAPIOnly", [](Node& n) { n.UnsignedPeerAPIOnly = !n.UnsignedPeerAPIOnly; }},
      {"ComputedName", [](Node& n) { n.ComputedName += "x"; }},
      {"computedHostIfDifferent", [](Node& n) { n.computedHostIfDifferent += "x"; }},
      {"ComputedNameWithHost", [](Node& n) { n.ComputedNameWithHost += "x"; }},
      {"DataPlaneAuditLogID", [](Node& n) { n.DataPlaneAuditLogID += "x"; }},
      {"Expired", [](Node& n) { n.Expired = !n.Expired; }},
      {"SelfNodeV4MasqAddrForThisPeer",
       [](Node& n) { n.SelfNodeV4MasqAddrForThisPeer = MustParseAddr("100.99.0.2"); }},
      {"SelfNodeV6MasqAddrForThisPeer",
       [](Node& n) { n.SelfNodeV6MasqAddrForThisPeer = MustParseAddr("fd7a::1"); }},
      {"IsWireGuardOnly", [](Node& n) { n.IsWireGuardOnly = !n.IsWireGuardOnly; }},
      {"IsJailed", [](Node& n) { n.IsJailed = !n.IsJailed; }},
      {"ExitNodeDNSResolvers",
       [](Node& n) {
         types::dnstype::Resolver r;
         r.Addr = "9.9.9.9";
         // emplace drops any list the fixture had, leaving just this resolver.
         n.ExitNodeDNSResolvers.emplace().push_back(std::move(r));
       }},
      {"StableLarknetID", [](Node& n) { n.StableLarknetID = StableLarknetID("tOther"); }},
  };
  // Collects the names that were tried, so the loop at the end can find a record field with no
  // edit. The names are those of the members, such as LegacyVARUString, not the JSON keys.
  std::set<std::string_view> named;
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(std::string(name));
    named.insert(name);
    // A new copy for each edit keeps changes from piling up, so a differing fingerprint is owed to
    // this one field.
    Node n = base;
    edit(n);
    // Sharer's edit, for one, sets it to zero and needs a fixture where it is not zero already.
    // Without this check such a case would look like a fault in the fingerprint.
    ASSERT_FALSE(base::reflect::Equal(n, base)) << "the edit changed nothing";
    EXPECT_NE(Sealed(n), want);
  }
  std::vector<std::string_view> fields;
  // FieldsOf yields a tuple of field descriptors; apply unpacks it and the fold appends each name
  // in turn.
  std::apply([&](const auto&... f) { (fields.push_back(f.name), ...); },
             base::reflect::FieldsOf<Node>());
  for (std::string_view f : fields) EXPECT_TRUE(named.contains(f)) << "no edit of " << f;
  // Nested records count, and an absent list differs from an empty one.
  Node empty = base, absent = base;
  empty.Tags.emplace();
  absent.Tags.reset();
  EXPECT_NE(Sealed(empty), Sealed(absent));
}

}  // namespace
}  // namespace larkcfg
