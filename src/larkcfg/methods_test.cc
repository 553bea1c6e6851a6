// Behaviour of the record methods: display names, text forms, parsers and equality.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"
#include "larkcfg/larkcfg.h"
#include "util/vizerror/vizerror.h"

namespace larkcfg {
namespace {

// The name is set before the record is wrapped, because copies of a view share one record that
// must not change afterwards.
HostinfoView HostNamed(std::string name) {
  auto hi = std::make_shared<Hostinfo>();
  hi->Hostname = std::move(name);
  return HostinfoView(std::move(hi));
}

TEST(NodeTest, InitDisplayNames) {
  struct Case {
    std::string name, hostname;
    bool withHostinfo;
    std::string computed, withHost, hostPart;
  };
  // In the first row the suffix and final dot come off, giving "web", and the host "WEB" differs
  // only in case, so nothing is appended. "laptop.local" loses ".local" and does differ, giving
  // "web (laptop)". A name outside the suffix loses only its final dot. An empty name falls back
  // to the cleaned-up hostname, and without either the text of the zero node key is used.
  const std::vector<Case> cases = {
      {"web.example.larknet.", "WEB", true, "web", "web", ""},
      {"web.example.larknet.", "laptop.local", true, "web", "web (laptop)", "laptop"},
      {"other.domain.", "web", true, "other.domain", "other.domain (web)", "web"},
      {"", "My Laptop", true, "my-laptop", "my-laptop", ""},
      {"", "", false, "nodekey:" + std::string(64, '0'), "nodekey:" + std::string(64, '0'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.hostname);
    Node n;
    n.Name = c.name;
    if (c.withHostinfo) n.Hostinfo = HostNamed(c.hostname);
    n.InitDisplayNames("example.larknet");
    EXPECT_EQ(n.ComputedName, c.computed);
    EXPECT_EQ(n.ComputedNameWithHost, c.withHost);
    EXPECT_EQ(n.DisplayName(false), c.computed);
    EXPECT_EQ(n.DisplayName(true), c.withHost);
    EXPECT_EQ(n.computedHostIfDifferent, c.hostPart);
  }
}

TEST(NodeTest, CapabilitiesAndRoutes) {
  Node n;
  // A capability counts as held once its key is in the map, whether its value is an empty list or
  // null.
  n.CapMap["granted"] = std::vector<RawMessage>{};
  n.CapMap["nulled"] = std::nullopt;
  EXPECT_TRUE(n.HasCap("granted"));
  EXPECT_TRUE(n.HasCap("nulled"));
  EXPECT_FALSE(n.HasCap("other"));
  EXPECT_FALSE(HasCap(nullptr, "granted"));
  // No values decode to an empty list, which callers can tell apart from a failed decode.
  auto empty = UnmarshalNodeCapViewJSON<std::string>(n.CapMap, "granted");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // One value of the wrong type fails the whole decode: "a" fits a string but 5 does not, and no
  // partial list comes back.
  n.CapMap["mixed"] = std::vector<RawMessage>{RawMessage("\"a\""), RawMessage("5")};
  auto mixed = UnmarshalNodeCapViewJSON<std::string>(n.CapMap, "mixed");
  EXPECT_FALSE(mixed.has_value());
  n.CapMap["svc"] = std::vector<RawMessage>{
      RawMessage(R"({"Name":"svc:web","Addrs":["100.100.1.1"],"Ports":["tcp:443"]})")};
  auto svc = UnmarshalNodeCapViewJSON<ServiceDetails>(n.CapMap, "svc");
  ASSERT_TRUE(svc.has_value());
  ASSERT_EQ(svc->size(), 1u);
  // "tcp:443" becomes protocol number 6 and a range whose first and last port are both 443.
  EXPECT_EQ((*svc)[0].Ports, (std::vector<ProtoPortRange>{{6, {443, 443}}}));

  // Null and empty value lists compare equal here; pushing one value into b then makes the maps
  // differ.
  NodeCapMap a{{"x", std::nullopt}}, b{{"x", std::vector<RawMessage>{}}};
  EXPECT_TRUE(Equal(a, b));
  b["x"]->push_back(RawMessage("1"));
  EXPECT_FALSE(Equal(a, b));

  auto p = [](const char* s) { return *base::netip::ParsePrefix(s); };
  n.Addresses = {p("100.64.0.1/32")};
  n.AllowedIPs = {p("100.64.0.1/32")};
  EXPECT_FALSE(n.IsRouter());
  n.AllowedIPs->push_back(p("0.0.0.0/0"));
  EXPECT_TRUE(n.IsRouter());
  EXPECT_FALSE(n.IsTagged());
  // A tag list that is present but empty still means untagged.
  n.Tags.emplace();
  EXPECT_FALSE(n.IsTagged());
}

TEST(NodeTest, HostinfoViewDecodesOnce) {
  Node n;
  ASSERT_FALSE(base::json::Unmarshal(R"({"Hostinfo":{"OS":"windows"}})", n));
  ASSERT_TRUE(n.Hostinfo.Valid());
  Node copy = n;  // shares the viewed record, which no one changes
  EXPECT_EQ(copy.Hostinfo.get(), n.Hostinfo.get());
  // Decoding into a view that already holds a record is refused, so the record shared with the
  // copy stays "windows".
  base::Error err = base::json::Unmarshal(R"({"Hostinfo":{"OS":"linux"}})", n);
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("already initialized"), std::string::npos) << err.String();
  EXPECT_EQ(n.Hostinfo->OS, "windows");
  HostinfoView v;
  // Empty input is no error and leaves the view without a record, which encodes as null.
  EXPECT_FALSE(v.UnmarshalJSON(""));
  EXPECT_FALSE(v.Valid());
  EXPECT_EQ(*base::json::Marshal(v), "null");
}

TEST(TextFormTest, EnumerationsAndIDs) {
  EXPECT_EQ(NodeID(5).String(), "nodeid:5");
  EXPECT_EQ(LoginID(2).String(), "loginid:2");
  EXPECT_TRUE(StableNodeID().IsZero());
  EXPECT_TRUE(StableLarknetID().IsZero());
  EXPECT_EQ(MachineStatus(7).String(), "machine-unknown(7)");
  struct Case {
    std::string text;
    int machine, signature;
  };
  // Each text goes to both parsers. One they do not know becomes 0 for a machine status but 1 for
  // a signature type, while a number in parentheses after the type's own "unknown" is recovered,
  // so "machine-unknown(7)" gives 7 and 1.
  const std::vector<Case> cases = {
      {"machine-authorized", 2, 1}, {"machine-unknown(7)", 7, 1}, {"bogus", 0, 1},
      {"signature-v2", 0, 3},       {"signature-none", 0, 0},     {"signature-unknown(9)", 0, 9},
      {"signature-unknown", 0, 1},  {"machine-invalid", 3, 1},
  };
  for (const auto& c : cases) {
    // No row expects 5, so a parser that left its target untouched would be caught.
    MachineStatus m(5);
    SignatureType s(5);
    EXPECT_FALSE(m.UnmarshalText(c.text));
    EXPECT_FALSE(s.UnmarshalText(c.text));
    EXPECT_EQ(m.value(), c.machine) << c.text;
    EXPECT_EQ(s.value(), c.signature) << c.text;
  }
  EXPECT_EQ(SignatureType(9).String(), "signature-unknown(9)");
  EXPECT_EQ(EndpointType(9).String(), "other");
  EXPECT_EQ(EndpointSTUN4LocalPort.String(), "stun4localport");
  EXPECT_EQ(kCurrentCapabilityVersion, 148);
}

TEST(NetInfoTest, StringAndEquality) {
  NetInfo ni;
  EXPECT_EQ(ni.String(),
            "NetInfo{varies= ipv6= ipv6os= udp= icmpv4= varu=#0 portmap=? link=\"\" "
            "firewallmode=\"\"}");
  ni.HavePortMap = true;
  ni.UPnP.Set(true);
  ni.PMP.Set(false);
  // After "active-" come UPnP, PMP and PCP in turn: true prints its letter, false prints nothing
  // and unset prints "_". Here that is U, nothing, "_".
  EXPECT_EQ(PortMapSummary(ni), "active-U_");
  ni.PCP = types::opt::Bool("maybe");
  // A text that is neither true nor false prints "x", replacing the "_" of the unset PCP.
  EXPECT_EQ(PortMapSummary(ni), "active-Ux");
  EXPECT_EQ(String(nullptr), "NetInfo(nil)");
  // JSON null leaves a Bool "unset": unset as much as the empty text.
  for (auto [json, want] : {std::pair{R"({"UPnP":null})", "?"},
                            {R"({"HavePortMap":true,"UPnP":null,"PMP":true})", "active-_M_"}}) {
    NetInfo decoded;
    ASSERT_EQ(base::json::Unmarshal(json, decoded), nullptr) << json;
    EXPECT_EQ(PortMapSummary(decoded), want) << json;
  }

  NetInfo a, b;
  // Latencies are left out of this comparison, whereas a change of preferred region counts.
  a.VARULatency = {{"1-v4", 0.1}};
  EXPECT_TRUE(a.BasicallyEqual(b));
  b.PreferredVARU = 2;
  EXPECT_FALSE(a.BasicallyEqual(b));
  EXPECT_TRUE(BasicallyEqual(nullptr, nullptr));
  EXPECT_FALSE(BasicallyEqual(&a, nullptr));

  Hostinfo h1, h2;
  // Unlike the capability maps, an absent route list and an empty one are different here.
  h2.RoutableIPs.emplace();
  EXPECT_FALSE(h1.Equal(h2));
  h1.RoutableIPs.emplace();
  EXPECT_TRUE(h1.Equal(h2));
  EXPECT_FALSE(Equal(&h1, nullptr));
}

TEST(VARUTest, RegionIDs) {
  // The accepted range runs from 1 to 2^53 - 1, the largest bound below which a double holds every
  // integer exactly.
  for (std::string ok : {"1", "9007199254740991"}) {
    EXPECT_TRUE(ParseVARURegionID(ok).has_value()) << ok;
  }
  for (std::string bad : {"0", "-5", "9007199254740992"}) {
    auto r = ParseVARURegionID(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), "invalid region ID: " + bad);
  }
  // Text that is not a number fails with a different message from a number out of range.
  auto letters = ParseVARURegionID("1a");
  ASSERT_FALSE(letters.has_value());
  EXPECT_EQ(letters.error().String().find("invalid region ID"), std::string::npos);

  VARUMap m;
  EXPECT_TRUE(m.RegionIDs().empty());
  m.Regions.emplace();
  // Inserted out of order, so the ascending result below is really tested.
  for (int id : {10, 2, 7}) (*m.Regions)[id] = VARURegion{};
  EXPECT_EQ(m.RegionIDs(), (std::vector<VARURegionID>{2, 7, 10}));
  VARUNode node;
  node.IPv4 = "192.0.2.1";
  EXPECT_FALSE(node.IsTestNode());
  node.IPv4 = "127.0.0.1";
  EXPECT_TRUE(node.IsTestNode());
  // The address is cleared so that the STUN test address alone has to mark the node.
  node.IPv4.clear();
  node.STUNTestIP = "192.0.2.2";
  EXPECT_TRUE(node.IsTestNode());
  EXPECT_EQ(VARUMagicIPAddr().String(), "127.3.3.40");
}

TEST(FilterTest, PortRangeText) {
  // Only the full range prints as "*"; the range 0 to 0 is plain "0".
  EXPECT_EQ((PortRange{0, 0}).String(), "0");
  EXPECT_EQ(PortRangeAny.String(), "*");
  EXPECT_EQ((PortRange{80, 90}).String(), "80-90");
  EXPECT_EQ((ProtoPortRange{6, {80, 90}}).String(), "tcp:80-90");
  // Protocol 0 prints no prefix, and a range of one port prints a single number.
  EXPECT_EQ((ProtoPortRange{0, {80, 80}}).String(), "80");
}

TEST(FilterTest, ParseHostPortRange) {
  struct Case {
    std::string in;
    std::string host;
    PortRange ports;
    std::string err;
  };
  // The host is lowercased and keeps its brackets, and the colons inside "[::1]" do not split it.
  // A comma is reported as a host error before the separating colon and as a bad integer after it.
  // 70000 does not fit a 16-bit port, so it fails as an integer.
  const std::vector<Case> cases = {
      {"TCP:80-90", "tcp", {80, 90}, ""},
      {"host:*", "host", PortRangeAny, ""},
      {"[::1]:443", "[::1]", {443, 443}, ""},
      {"h:0", "", {}, "port range \"0\": first port must be >0, or use '*' for wildcard"},
      {"h:90-80", "", {}, "port range \"90-80\": last port must be >= first port"},
      {"h:80-90-100", "", {}, "port range \"80-90-100\": too many dashes(-)"},
      {"h80", "", {}, "hostport must contain a colon (\":\")"},
      {"a,b:80", "", {}, "host cannot contain a comma (\",\")"},
      {"h:80,443", "", {}, "port range \"80,443\": invalid first integer"},
      {"h:80-x", "", {}, "port range \"80-x\": invalid last integer"},
      {"h:70000", "", {}, "port range \"70000\": invalid first integer"},
      {"h:", "", {}, "invalid port list: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseHostPortRange(c.in);
    if (c.err.empty()) {
      // The streamed r.error() is evaluated only when the assertion fails, that is, when there is
      // an error to read.
      ASSERT_TRUE(r.has_value()) << r.error().String();
      EXPECT_EQ(r->Host, c.host);
      EXPECT_EQ(r->Ports, c.ports);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().String(), c.err);
      // Every rejected input must also carry an error that vizerror can extract.
      EXPECT_TRUE(util::vizerror::As(r.error()).has_value());
    }
  }
}

TEST(ServicesTest, Names) {
  for (std::string ok : {"svc:web", "svc:a-1"}) {
    // Validate returns an error, so false means the name is valid.
    EXPECT_FALSE(ServiceName(ok).Validate()) << ok;
  }
  EXPECT_EQ(ServiceName("svc:").Validate().String(),
            "\"svc:\" is not a valid service name: must not be empty after the 'svc:' prefix");
  EXPECT_EQ(ServiceName("web").Validate().String(),
            "\"web\" is not a valid service name: must start with 'svc:'");
  EXPECT_TRUE(ServiceName("svc:-web").Validate());
  // The part after the prefix may have 63 characters but not 64.
  EXPECT_TRUE(ServiceName("svc:" + std::string(64, 'a')).Validate());
  EXPECT_FALSE(ServiceName("svc:" + std::string(63, 'a')).Validate());
  EXPECT_EQ(ServiceName("svc:web").WithoutPrefix(), "web");
  // A name without the prefix comes back unchanged, while AsServiceName below turns it into the
  // zero name.
  EXPECT_EQ(ServiceName("web").WithoutPrefix(), "web");
  EXPECT_EQ(AsServiceName("svc:web").String(), "svc:web");
  EXPECT_TRUE(AsServiceName("web").IsZero());

  ServiceIPMappings m;
  ASSERT_FALSE(base::json::Unmarshal(R"({"svc:web":["100.100.1.1"],"svc:db":null})", m));
  // Keys are written in sorted order, and a null address list stays null instead of becoming an
  // empty one.
  EXPECT_EQ(*base::json::Marshal(m), R"({"svc:db":null,"svc:web":["100.100.1.1"]})");
}

TEST(MapTest, DisplayMessageEqual) {
  DisplayMessage a{"t", "x", "high", false, std::nullopt};
  DisplayMessage b = a;
  EXPECT_TRUE(a.Equal(b));
  // An action on one side only makes the messages unequal, even though the other fields match.
  b.PrimaryAction = DisplayMessageAction{"u", "l"};
  EXPECT_FALSE(a.Equal(b));
  a.PrimaryAction = DisplayMessageAction{"u", "l"};
  EXPECT_TRUE(a.Equal(b));
  // Both actions are present with the same URL, so the label alone must decide.
  a.PrimaryAction->Label = "m";
  EXPECT_FALSE(a.Equal(b));
}

}  // namespace
}  // namespace larkcfg
