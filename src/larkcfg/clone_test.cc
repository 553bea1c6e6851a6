/*
 * Tests that a clone shares no changeable storage with its source, that node comparison reacts to
 * the right fields, and that the read-only views show a record faithfully. The node tests decode
 * the same JSON record and then work on copies of it, so a fresh decode can serve as the
 * reference. Other tests build small records, several with null entries inside lists and maps,
 * because absent, null and empty have to stay apart through copying and viewing.
 */
#include "larkcfg/clone.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/json/json.h"
#include "larkcfg/record_views.h"

namespace larkcfg {
namespace {

// The tests depend on its odd corners: Tags is empty, one capability and one resolver are null,
// and Online and Capabilities are missing. Changing one of these changes what they check.
constexpr std::string_view kNodeJSON = R"({
  "ID": 7, "StableID": "n7", "Name": "alpha.example.larknet.", "User": 3,
  "Key": "nodekey:1111111111111111111111111111111111111111111111111111111111111111",
  "KeyExpiry": "2030-01-02T03:04:05Z", "KeySignature": "AQID",
  "Addresses": ["100.64.0.7/32", "fd7a::7/128"], "AllowedIPs": ["100.64.0.7/32", "10.0.0.0/8"],
  "Endpoints": ["192.0.2.1:41641"], "HomeVARU": 2,
  "Hostinfo": {"Hostname": "alpha", "RoutableIPs": ["10.0.0.0/8"]},
  "Created": "2024-05-06T07:08:09Z", "Cap": 148, "Tags": [], "PrimaryRoutes": ["10.0.0.0/8"],
  "LastSeen": "2025-01-01T00:00:00Z", "MachineAuthorized": true,
  "CapMap": {"https://example.com/cap/a": [{"x": 1}], "https://example.com/cap/b": null},
  "ExitNodeDNSResolvers": [{"Addr": "1.1.1.1"}, null],
  "SelfNodeV4MasqAddrForThisPeer": "100.100.1.1"
})";

Node Decode(std::string_view json) {
  Node n;
  base::Error err = base::json::Unmarshal(json, n);
  EXPECT_EQ(err, nullptr) << err.String();
  return n;
}

TEST(Clone, NodeSharesNoMutableState) {
  const Node src = Decode(kNodeJSON);
  std::shared_ptr<Node> c = Clone(&src);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Equal(*c, src));
  // The reflective comparison is stricter: Equal treats null and empty Capabilities alike and
  // would miss a clone that turned one into the other.
  EXPECT_TRUE(base::reflect::Equal(*c, src));

  // Empty stays empty, absent stays absent.
  ASSERT_TRUE(c->Tags.has_value());
  EXPECT_TRUE(c->Tags->empty());
  EXPECT_FALSE(c->Online.has_value());
  EXPECT_FALSE(c->CapMap.at("https://example.com/cap/b").has_value());
  EXPECT_FALSE(c->ExitNodeDNSResolvers->at(1).has_value());

  // New storage for every list, map and optional value.
  EXPECT_NE(c->Addresses->data(), src.Addresses->data());
  EXPECT_NE(c->CapMap.at("https://example.com/cap/a")->data(),
            src.CapMap.at("https://example.com/cap/a")->data());
  EXPECT_NE(&*c->LastSeen, &*src.LastSeen);
  EXPECT_NE(c->KeySignature.data(), src.KeySignature.data());
  // The viewed Hostinfo is shared: nobody changes it.
  EXPECT_EQ(c->Hostinfo.get(), src.Hostinfo.get());

  (*c->Addresses)[0] = *base::netip::ParsePrefix("100.64.9.9/32");
  // These writes reach a list inside a map, an optional value and a list inside a list entry, so
  // storage still shared at one of those depths would change src too.
  c->CapMap.at("https://example.com/cap/a")->push_back(RawMessage("2"));
  *c->LastSeen = c->LastSeen->Add(base::Duration(1));
  c->ExitNodeDNSResolvers->at(0)->BootstrapResolution.push_back(
      base::netip::MustParseAddr("8.8.8.8"));
  // A second decode is the reference: src itself cannot show whether it was altered, but it must
  // still match a node that no clone ever touched.
  const Node again = Decode(kNodeJSON);
  EXPECT_TRUE(base::reflect::Equal(src, again));
  EXPECT_FALSE(Equal(*c, src));

  // The cast is needed because a bare nullptr gives the template no record type to deduce.
  EXPECT_EQ(Clone(static_cast<const Node*>(nullptr)), nullptr);
}

TEST(Clone, ContainersKeepNullEntries) {
  DNSConfig dns;
  ASSERT_EQ(base::json::Unmarshal(
                R"({"Routes":{"corp.example.":null,"x.example.":[{"Addr":"10.0.0.53"}]}})", dns),
            nullptr);
  auto dc = Clone(&dns);
  ASSERT_TRUE(dc->Routes.has_value());
  // A null route is an entry of its own, so the key has to survive with no value rather than
  // vanish.
  ASSERT_TRUE(dc->Routes->contains("corp.example."));
  EXPECT_FALSE(dc->Routes->at("corp.example.").has_value());
  EXPECT_NE(dc->Routes->at("x.example.")->data(), dns.Routes->at("x.example.")->data());

  VARUMap vm;
  ASSERT_EQ(base::json::Unmarshal(
                R"({"HomeParams":{"RegionScore":{"1":0.5}},
                    "Regions":{"1":{"RegionID":1,"Nodes":[{"Name":"1a"},null]},"2":null}})",
                vm),
            nullptr);
  auto vc = Clone(&vm);
  EXPECT_FALSE(vc->Regions->at(2).has_value());
  auto& nodes = *vc->Regions->at(1)->Nodes;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_FALSE(nodes[1].has_value());
  nodes[0]->Name = "changed";
  (*vc->HomeParams->RegionScore)[1] = 2;
  // The edits above went through a map, an optional and a list, so a copy that stopped at the
  // outer map would show "changed" and 2 here.
  EXPECT_EQ(vm.Regions->at(1)->Nodes->at(0)->Name, "1a");
  EXPECT_EQ(vm.HomeParams->RegionScore->at(1), 0.5);

  SSHPolicy pol;
  ASSERT_EQ(base::json::Unmarshal(
                R"({"rules":[null,{"principals":[{"any":true},null],"sshUsers":{"*":"="},
                    "action":{"accept":true,"recorders":["127.0.0.1:80"]}}]})",
                pol),
            nullptr);
  auto pc = Clone(&pol);
  auto& rule = *pc->Rules->at(1);
  EXPECT_FALSE(pc->Rules->at(0).has_value());
  EXPECT_FALSE(rule.Principals->at(1).has_value());
  rule.Action->Recorders->clear();
  (*rule.SSHUsers)["root"] = "root";
  // The clone's recorders were emptied and its users grew to two, so the source keeps one of each
  // only if both were copied.
  EXPECT_EQ(pol.Rules->at(1)->Action->Recorders->size(), 1u);
  EXPECT_EQ(pol.Rules->at(1)->SSHUsers->size(), 1u);
}

TEST(NodeEqual, Fields) {
  const Node base = Decode(kNodeJSON);
  struct Case {
    const char* name;
    std::function<void(Node&)> change;
    bool equal;
  };
  // Each change is applied to a fresh copy of base, so a case shows the effect of one field alone.
  // The KeyExpiry case rebuilds the time from whole seconds and stays equal because the decoded
  // time has no fraction.
  const Case cases[] = {
      {"DataPlaneAuditLogID only", [](Node& n) { n.DataPlaneAuditLogID = "x"; }, true},
      {"Capabilities null vs empty", [](Node& n) { n.Capabilities.emplace(); }, true},
      {"same instant in another form",
       [](Node& n) { n.KeyExpiry = base::Time::Unix(n.KeyExpiry.Unix(), 0); }, true},
      {"Hostinfo same content, other record",
       [](Node& n) { n.Hostinfo = HostinfoView(std::make_shared<Hostinfo>(*n.Hostinfo)); }, true},
      {"ExitNodeDNSResolvers null vs empty", [](Node& n) { n.ExitNodeDNSResolvers.emplace(); },
       false},  // base has two entries, so empty differs
      {"ExitNodeDNSResolvers address",
       [](Node& n) { n.ExitNodeDNSResolvers->at(0)->Addr = "9.9.9.9"; }, false},
      {"ExitNodeDNSResolvers null element",
       [](Node& n) { n.ExitNodeDNSResolvers->at(1).emplace(); }, false},
      {"Tags null vs empty", [](Node& n) { n.Tags.reset(); }, false},
      {"Endpoints null vs empty", [](Node& n) { n.Endpoints.emplace(); }, false},
      {"Online absent vs false", [](Node& n) { n.Online = false; }, false},
      {"LastSeen absent", [](Node& n) { n.LastSeen.reset(); }, false},
      {"KeySignature", [](Node& n) { n.KeySignature.push_back(4); }, false},
      {"Hostinfo", [](Node& n) { n.Hostinfo = HostinfoView(); }, false},
      {"CapMap arguments",
       [](Node& n) { n.CapMap["https://example.com/cap/a"]->at(0) = RawMessage("{\"x\":2}"); },
       false},
      {"computedHostIfDifferent", [](Node& n) { n.computedHostIfDifferent = "h"; }, false},
      {"Self masquerade v6",
       [](Node& n) { n.SelfNodeV6MasqAddrForThisPeer = base::netip::MustParseAddr("fd00::1"); },
       false},
      {"IsJailed", [](Node& n) { n.IsJailed = true; }, false},
      {"StableLarknetID", [](Node& n) { n.StableLarknetID = StableLarknetID("t"); }, false},
      {"Cap", [](Node& n) { n.Cap = 1; }, false},
  };
  for (const Case& c : cases) {
    Node n = base;
    c.change(n);
    // Tried both ways round, since a comparison that walks only one side's list or map could give
    // different answers.
    EXPECT_EQ(Equal(n, base), c.equal) << c.name;
    EXPECT_EQ(Equal(base, n), c.equal) << c.name;
  }
  // Null versus empty Capabilities and ExitNodeDNSResolvers, on otherwise bare nodes.
  Node a, b;
  b.ExitNodeDNSResolvers.emplace();
  b.Capabilities.emplace();
  EXPECT_TRUE(Equal(a, b));
  EXPECT_TRUE(Equal(static_cast<const Node*>(nullptr), nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
}

TEST(NodeView, FieldsAndDerivedValues) {
  Node n = Decode(kNodeJSON);
  n.Tags = std::vector<std::string>{"tag:web"};
  n.Online = true;
  // Has to run before n is copied into the view, which would otherwise hold the display names as
  // they were.
  n.InitDisplayNames("example.larknet.");
  NodeView v(std::make_shared<const Node>(n));
  EXPECT_TRUE(v.Valid());
  EXPECT_EQ(v.Name(), "alpha.example.larknet.");
  EXPECT_EQ(v.Addresses().Len(), 2u);
  EXPECT_EQ(v.Addresses().At(1).String(), "fd7a::7/128");
  EXPECT_TRUE(v.Online().Valid());
  EXPECT_TRUE(v.Online().Get());
  // An invalid inner view means the optional is absent, which differs from Online being present
  // and false.
  EXPECT_FALSE(NodeView(std::make_shared<const Node>()).Online().Valid());
  EXPECT_EQ(v.KeySignature().Len(), 3u);
  // Copying a node shares its Hostinfo, so both handles lead to the same object.
  EXPECT_EQ(v.Hostinfo().get(), n.Hostinfo.get());
  EXPECT_TRUE(v.CapMap().Contains("https://example.com/cap/b"));
  // The capability is granted but its list is null: Contains says yes while the list reads as nil.
  EXPECT_TRUE(v.CapMap().Get("https://example.com/cap/b").IsNil());
  EXPECT_EQ(v.CapMap().Get("https://example.com/cap/a").Len(), 1u);
  EXPECT_EQ(v.ExitNodeDNSResolvers().At(0).Get<&types::dnstype::Resolver::Addr>(), "1.1.1.1");
  EXPECT_FALSE(v.ExitNodeDNSResolvers().At(1).Valid());
  EXPECT_FALSE(v.SelfNodeV6MasqAddrForThisPeer().Valid());
  EXPECT_TRUE(v.HasCap("https://example.com/cap/a"));
  EXPECT_FALSE(v.HasCap("https://example.com/cap/z"));
  EXPECT_TRUE(v.IsTagged());
  EXPECT_EQ(v.DisplayName(false), n.ComputedName);
  EXPECT_EQ(v.DisplayName(true), n.ComputedNameWithHost);
  auto name = std::bind_front(&NodeView::ComputedName, v);
  EXPECT_EQ(name(), "alpha");

  // Reading through the view copies nothing: sub-views cover the record's own storage.
  EXPECT_EQ(&v.Addresses().At(0), &v->Addresses->at(0));

  // AsStruct gives a copy that may be changed; clearing its addresses and adding a tag must leave
  // the view's two addresses and one tag alone.
  std::shared_ptr<Node> mine = v.AsStruct();
  mine->Addresses->clear();
  mine->Tags->push_back("tag:db");
  EXPECT_EQ(v.Addresses().Len(), 2u);
  EXPECT_EQ(v.Tags().Len(), 1u);
  EXPECT_FALSE(v.Equal(NodeView(mine)));
  // A different object with the same content, so equality cannot rest on the address.
  EXPECT_TRUE(v.Equal(NodeView(std::make_shared<const Node>(n))));
  EXPECT_TRUE(NodeView().Equal(NodeView()));
  EXPECT_FALSE(v.Equal(NodeView()));
}

TEST(NodeView, JSONDecodesOnce) {
  NodeView v;
  // Empty input is accepted and leaves the view unset, so the decode after it still counts as the
  // first.
  ASSERT_EQ(v.UnmarshalJSON(""), nullptr);
  EXPECT_FALSE(v.Valid());
  ASSERT_EQ(v.UnmarshalJSON(kNodeJSON), nullptr);
  // A view is filled once: the refused second decode must not replace the record, so the ID below
  // is still 7 and not 8.
  base::Error err = v.UnmarshalJSON(R"({"ID":8})");
  EXPECT_TRUE(base::Is(err, types::views::ErrAlreadyInitialized));
  EXPECT_EQ(v.ID().value(), 7);

  // The view writes exactly what the record writes.
  auto viaView = base::json::Marshal(v);
  auto viaRecord = base::json::Marshal(*v);
  ASSERT_TRUE(viaView && viaRecord);
  EXPECT_EQ(*viaView, *viaRecord);
  NodeView back;
  ASSERT_EQ(back.UnmarshalJSON(*viaView), nullptr);
  // (omitempty drops the empty Tags list, so the decoded node has none: compare the texts.)
  EXPECT_EQ(*base::json::Marshal(back), *viaView);

  // Hostile input leaves the view empty.
  NodeView bad;
  EXPECT_NE(bad.UnmarshalJSON(R"({"Addresses":["nope"]})"), nullptr);
  EXPECT_FALSE(bad.Valid());
  // Nesting this deep has to end in an error instead of running the decoder out of stack.
  EXPECT_NE(bad.UnmarshalJSON(std::string(100000, '[')), nullptr);
  EXPECT_FALSE(bad.Valid());

  EXPECT_EQ(*base::json::Marshal(NodeView()), "null");
  EXPECT_EQ(*base::json::Marshal(HostinfoView()), "null");
  EXPECT_FALSE(HostinfoView().Valid());
}

TEST(RecordViews, NestedKinds) {
  VARUMap vm;
  ASSERT_EQ(base::json::Unmarshal(
                R"({"Regions":{"1":{"RegionID":1,"RegionCode":"r1","Nodes":[{"Name":"1a"}]},
                    "2":null}})",
                vm),
            nullptr);
  VARUMapView v(std::make_shared<const VARUMap>(std::move(vm)));
  auto regions = v.Get<&VARUMap::Regions>();  // MapFn to region views
  EXPECT_EQ(regions.Len(), 2u);
  VARURegionView r1 = regions.Get(VARURegionID(1));
  ASSERT_TRUE(r1.Valid());
  EXPECT_EQ(r1.Get<&VARURegion::RegionCode>(), "r1");
  EXPECT_EQ(r1.Get<&VARURegion::Nodes>().At(0).Get<&VARUNode::Name>(), "1a");
  // Region 2 is a key with a null value and gives an invalid view; region 3 is no key, which GetOk
  // reports as false.
  EXPECT_FALSE(regions.Get(VARURegionID(2)).Valid());
  EXPECT_FALSE(regions.GetOk(VARURegionID(3)));
  EXPECT_FALSE(v.Get<&VARUMap::HomeParams>().Valid());

  UserProfile up;
  up.LoginName = "a@example.com";
  UserProfileView pv(std::make_shared<const UserProfile>(up));
  EXPECT_EQ(pv.LoginName(), "a@example.com");
  EXPECT_TRUE(pv.Groups().Len() == 0);
  UserProfile other = up;
  // Only Groups differs, so the views are unequal although LoginName matches.
  other.Groups = {"g"};
  EXPECT_FALSE(pv.Equal(UserProfileView(std::make_shared<const UserProfile>(other))));
  EXPECT_FALSE(pv.Equal(UserProfileView()));

  RegisterRequest rr;
  rr.Hostinfo.emplace().Hostname = "h";
  RegisterRequestView rv(std::make_shared<const RegisterRequest>(rr));
  HostinfoView hv = rv.Get<&RegisterRequest::Hostinfo>();
  ASSERT_TRUE(hv.Valid());
  EXPECT_EQ(hv->Hostname, "h");
  EXPECT_FALSE(rv.Get<&RegisterRequest::Timestamp>().Valid());
}

}  // namespace
}  // namespace larkcfg
