// JSON forms of the coordination records: hand-made golden fixtures that must round-trip byte
// for byte, and the encoding rules on small cases.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/json/json.h"
#include "client/larkspire/apitype/apitype.h"
#include "larkcfg/larkcfg.h"

namespace larkcfg {
namespace {

namespace apitype = client::larkspire::apitype;

// A file that cannot be opened gives an empty string, not an error, which is why RoundTrip checks
// for empty text before decoding.
std::string ReadFixture(const std::string& name) {
  std::ifstream f(std::string(LK_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <class T>
std::string MustMarshal(const T& v) {
  // A failed encoding is recorded and gives an empty string, so the tables below can be built to
  // the end and the remaining cases still run.
  auto r = base::json::Marshal(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().String());
  return r ? *r : "";
}

// Decodes the fixture into T, encodes it again and compares with the compacted fixture.
template <class T>
void RoundTrip(const std::string& name) {
  SCOPED_TRACE(name);
  std::string fixture = ReadFixture(name);
  ASSERT_FALSE(fixture.empty());
  std::string want;
  // A base::Error tests true when it holds an error, so ASSERT_FALSE here means success.
  // Compacting lets the fixture be indented for reading.
  ASSERT_FALSE(base::json::Compact(want, fixture));
  T v{};
  base::Error err = base::json::Unmarshal(fixture, v);
  ASSERT_FALSE(err) << err.String();
  // The comparison is of text, so key order and the spelling of numbers count. A fixture must list
  // its keys in the order the record writes them and leave out those the record would omit.
  EXPECT_EQ(MustMarshal(v), want);
  // Decoding the output again gives an equal record.
  T again{};
  ASSERT_FALSE(base::json::Unmarshal(want, again));
  EXPECT_TRUE(base::reflect::Equal(v, again));
}

TEST(GoldenTest, RoundTripByteExact) {
  RoundTrip<Node>("node.json");
  RoundTrip<MapResponse>("map_response.json");
  RoundTrip<MapRequest>("map_request.json");
  RoundTrip<RegisterRequest>("register_request.json");
}

// A mistake made alike in reading and writing would cancel out in a round trip, so these checks
// look at the decoded values themselves.
TEST(GoldenTest, DecodedValues) {
  MapResponse mr;
  ASSERT_FALSE(base::json::Unmarshal(ReadFixture("map_response.json"), mr));
  // Null values of maps stay as null entries: they delete regions, sets and messages.
  ASSERT_TRUE(mr.VARUMap && mr.VARUMap->Regions);
  EXPECT_FALSE(mr.VARUMap->Regions->at(3).has_value());
  // Region 3 is null and yet listed, so whoever walks RegionIDs has to test each entry before
  // using it.
  EXPECT_EQ(mr.VARUMap->RegionIDs(), (std::vector<VARURegionID>{1, 3}));
  EXPECT_FALSE(mr.PacketFilters->at("*").has_value());
  EXPECT_EQ(mr.PacketFilters->at("b")->size(), 2u);
  EXPECT_FALSE(mr.PacketFilters->at("b")->at(1).SrcIPs.has_value());
  EXPECT_FALSE(mr.DisplayMessages->at("gone").has_value());
  EXPECT_FALSE(mr.PeerSeenChange->at(NodeID(7)));
  // A null suffix route and an empty one both stay.
  EXPECT_FALSE(mr.DNSConfig->Routes->at("corp.example.").has_value());
  EXPECT_TRUE(mr.DNSConfig->Routes->at("local.example.").has_value());
  EXPECT_EQ(mr.SSHPolicy->Rules->at(0)->Action->SessionDuration, base::Minute);
  EXPECT_TRUE(mr.DeprecatedDefaultAutoUpdate.EqualBool(true));
  EXPECT_TRUE(mr.CollectServices.EqualBool(false));
  EXPECT_EQ(mr.Debug->Exit, 0);
  EXPECT_FALSE(mr.PeersChanged->at(0)->Addresses.has_value());
  EXPECT_EQ(mr.PeersChangedPatch->at(1)->NodeID, NodeID(13));
  EXPECT_FALSE(mr.PeersChangedPatch->at(1)->Key.has_value());

  Node n;
  ASSERT_FALSE(base::json::Unmarshal(ReadFixture("node.json"), n));
  ASSERT_TRUE(n.Hostinfo.Valid());
  EXPECT_EQ(n.Hostinfo->Hostname, "Web-1");
  EXPECT_TRUE(n.HasCap("https://larkspire.com/cap/is-admin"));
  EXPECT_FALSE(n.HasCap("https://larkspire.com/cap/ssh"));  // only in the older list
  EXPECT_TRUE(n.IsTagged());
  EXPECT_TRUE(n.IsRouter());
  EXPECT_EQ(n.LastSeen->Unix(), 1749276550);
}

// got is encoded while the table is built, which lets records of different types share one table.
struct EncodeCase {
  std::string name;
  std::string got;
  std::string want;
};

// Fields declared without an omit option are written even when zero, and an absent list among them
// becomes null. For a zero Node that leaves ID, StableID, Name, User, Key and Addresses.
TEST(EncodingTest, OmitRules) {
  Node keyed;
  // Machine is the one field set, so the expected text differs from the zero node's by one key,
  // placed between Key and Addresses as in the record's field list.
  keyed.Machine = [] {
    types::key::MachinePublic k;
    EXPECT_FALSE(k.UnmarshalText("mkey:" + std::string(64, 'e')));
    return k;
  }();
  RegisterRequest unsigned_req;
  unsigned_req.Version = kCurrentCapabilityVersion;
  // 123 seconds after the epoch is 2 minutes 3 seconds, hence 00:02:03Z in the expected text.
  unsigned_req.Expiry = base::Time::Unix(123, 0);
  SSHPolicy emptyRules;
  emptyRules.Rules.emplace();
  SSHAction minute;
  minute.SessionDuration = base::Minute;
  LKAInitFinishRequest finish;
  finish.Signatures.emplace();
  // The number 42 turns into the string key "42", as JSON object keys must be strings, and the
  // bytes 1 and 2 become "AQI=" in base64.
  finish.Signatures->emplace(NodeID(42), std::vector<uint8_t>{1, 2});
  MapResponse emptyFilter;
  // Unlike the SSH rules above, this empty list is dropped on writing, although a decoded [] is
  // kept as present. An empty filter therefore does not survive a round trip.
  emptyFilter.PacketFilter.emplace();
  Hostinfo osOnly;
  osOnly.OS = "windows";
  Node withEmptyView;
  apitype::OptionalFeatures features;
  features.Features.emplace();
  features.Features->emplace("portlist", true);

  const std::string zeroNodeKey = "\"nodekey:" + std::string(64, '0') + "\"";
  const std::string zeroNLKey = "\"nlpub:" + std::string(64, '0') + "\"";
  // Version is spelled out as 148, so a change of kCurrentCapabilityVersion needs the register
  // request case changed with it.
  const std::vector<EncodeCase> cases = {
      {"NodeID is a number", MustMarshal(NodeID(5)), "5"},
      {"zero node", MustMarshal(withEmptyView),
       "{\"ID\":0,\"StableID\":\"\",\"Name\":\"\",\"User\":0,\"Key\":" + zeroNodeKey +
           ",\"Addresses\":null}"},
      {"omitzero key written when set", MustMarshal(keyed),
       "{\"ID\":0,\"StableID\":\"\",\"Name\":\"\",\"User\":0,\"Key\":" + zeroNodeKey +
           ",\"Machine\":\"mkey:" + std::string(64, 'e') + "\",\"Addresses\":null}"},
      {"hostinfo with OS only", MustMarshal(osOnly), "{\"OS\":\"windows\"}"},
      {"unsigned register request", MustMarshal(unsigned_req),
       "{\"Version\":148,\"NodeKey\":" + zeroNodeKey + ",\"OldNodeKey\":" + zeroNodeKey +
           ",\"NLKey\":" + zeroNLKey +
           ",\"Expiry\":\"1970-01-01T00:02:03Z\",\"Followup\":\"\",\"Hostinfo\":null,"
           "\"NodeKeySignature\":null}"},
      {"SSH policy without rules", MustMarshal(SSHPolicy{}), "{\"rules\":null}"},
      {"SSH policy with empty rules", MustMarshal(emptyRules), "{\"rules\":[]}"},
      {"SSH rule keeps its keys", MustMarshal(SSHRule{}),
       "{\"principals\":null,\"sshUsers\":null,\"action\":null}"},
      {"session duration in ns", MustMarshal(minute), "{\"sessionDuration\":60000000000}"},
      {"init finish without disablement", MustMarshal(finish),
       "{\"Version\":0,\"NodeKey\":" + zeroNodeKey + ",\"Signatures\":{\"42\":\"AQI=\"}}"},
      {"feature query", MustMarshal(QueryFeatureRequest{}), "{}"},
      {"init finish response", MustMarshal(LKAInitFinishResponse{}), "{}"},
      {"disable response", MustMarshal(LKADisableResponse{}), "{}"},
      {"submit signature response", MustMarshal(LKASubmitSignatureResponse{}), "{}"},
      {"set DNS response", MustMarshal(SetDNSResponse{}), "{}"},
      {"empty packet filter is left out", MustMarshal(emptyFilter), "{}"},
      {"resolver all empty", MustMarshal(types::dnstype::Resolver{}), "{}"},
      {"no hosted services", MustMarshal(C2NVIPServicesResponse{}), "{\"ServicesHash\":\"\"}"},
      {"features without vetoes", MustMarshal(features), "{\"Features\":{\"portlist\":true}}"},
      {"exit node suggestion without location", MustMarshal(apitype::ExitNodeSuggestionResponse{}),
       "{\"ID\":\"\",\"Name\":\"\"}"},
      {"who-is without peer caps", MustMarshal(apitype::WhoIsResponse{}),
       "{\"Node\":null,\"UserProfile\":null,\"CapMap\":null}"},
      {"zero proto-port range", MustMarshal(ProtoPortRange{}), "\"\""},
      {"machine status", MustMarshal(MachineAuthorized), "\"machine-authorized\""},
      {"signature type", MustMarshal(SignatureV2), "\"signature-v2\""},
      {"oauth2 keys", MustMarshal(Oauth2Token{"a", "", "", {}}), "{\"access_token\":\"a\"}"},
      {"empty raw message", MustMarshal(RawMessage()), "null"},
      {"raw message byte for byte", MustMarshal(RawMessage("{\"b\": 1,\"a\":2}")),
       "{\"b\": 1,\"a\":2}"},
      {"DNS record", MustMarshal(DNSRecord{"a.", "", "1.2.3.4"}),
       "{\"Name\":\"a.\",\"Value\":\"1.2.3.4\"}"},
      {"port range", MustMarshal(NetPortRange{"*", std::nullopt, PortRangeAny}),
       "{\"IP\":\"*\",\"Ports\":{\"First\":0,\"Last\":65535}}"},
      {"VIP service", MustMarshal(VIPService{ServiceName("svc:web"), std::nullopt, true}),
       "{\"Name\":\"svc:web\",\"Ports\":null,\"Active\":true}"},
      {"endpoint type is a number", MustMarshal(Endpoint{{}, EndpointSTUN}),
       "{\"Addr\":\"\",\"Type\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(EncodingTest, ReadingIgnoresUnknownKeysAndKeepsMissingOnesZero) {
  Node n;
  // Name follows the unknown object, so reading it shows that the whole nested value was skipped
  // and decoding went on at the right place.
  ASSERT_FALSE(base::json::Unmarshal(R"({"ID":3,"Bogus":{"x":[1,2]},"Name":"a."})", n));
  EXPECT_EQ(n.ID, NodeID(3));
  EXPECT_EQ(n.Name, "a.");
  EXPECT_FALSE(n.Addresses.has_value());
  EXPECT_TRUE(n.Key.IsZero());
}

TEST(EncodingTest, PresentButEmptyListsDecodeAsPresent) {
  MapResponse mr;
  ASSERT_FALSE(base::json::Unmarshal(R"({"PacketFilter":[],"Health":[]})", mr));
  EXPECT_TRUE(mr.PacketFilter.has_value() && mr.PacketFilter->empty());
  EXPECT_TRUE(mr.Health.has_value() && mr.Health->empty());
  MapResponse absent;
  ASSERT_FALSE(base::json::Unmarshal("{}", absent));
  EXPECT_FALSE(absent.PacketFilter.has_value());
  EXPECT_FALSE(absent.Health.has_value());
}

TEST(EncodingTest, ProtoPortRangeRoundTripsIncludingZero) {
  struct Case {
    std::string text;
    ProtoPortRange want;
    std::string written;
  };
  // written may differ from text. "UDP:*" gets a lower-case name, "*:22" loses its prefix because
  // protocol 0 is not written, and protocol 99 is written as a number.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"443", {0, {443, 443}}, "443"},
      {"*", {0, PortRangeAny}, "*"},
      {"tcp:80-90", {6, {80, 90}}, "tcp:80-90"},
      {"UDP:*", {17, PortRangeAny}, "udp:*"},
      {"*:22", {0, {22, 22}}, "22"},
      {"99:1", {99, {1, 1}}, "99:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ProtoPortRange p;
    ASSERT_FALSE(p.UnmarshalText(c.text));
    EXPECT_EQ(p, c.want);
    EXPECT_EQ(p.MarshalText(), c.written);
    // Starts from values that no row expects, so a decoder that does nothing on empty text would
    // be caught; from a zero range the first row would pass regardless.
    ProtoPortRange back{9, {1, 2}};
    ASSERT_FALSE(base::json::Unmarshal(MustMarshal(p), back));
    EXPECT_EQ(back, p);
  }
  // The parser itself still refuses the empty text.
  auto r = ParseProtoPortRange("");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "empty string");
  // Leaving out the protocol together with its colon means protocol 0, but a colon with nothing
  // before it is refused.
  EXPECT_EQ(ParseProtoPortRange(":80").error().String(), "empty protocol");
}

TEST(EncodingTest, FailedParsesLeaveTheValueUnchanged) {
  ProtoPortRange p{6, {80, 80}};
  // The rows fail at different points: port 0, an unknown protocol, a range running backwards, a
  // name alone, and a comma before the colon. In "tcp:90-80" both ports are readable, so storing
  // them before the order check would show.
  for (std::string bad : {"tcp:0", "bogus:80", "tcp:90-80", "tcp", "a,b:1"}) {
    EXPECT_TRUE(p.UnmarshalText(bad)) << bad;
    EXPECT_EQ(p, (ProtoPortRange{6, {80, 80}})) << bad;
  }
  VARURegionID id(4);
  EXPECT_TRUE(id.UnmarshalText("x"));
  // The id must be a bare JSON integer; even a quoted 4 is refused.
  EXPECT_TRUE(id.UnmarshalJSON("\"4\""));
  EXPECT_TRUE(id.UnmarshalJSON("1.5"));
  EXPECT_EQ(id, VARURegionID(4));
  EndpointType t = EndpointLocal;
  EXPECT_TRUE(t.UnmarshalJSON("\"x\""));
  EXPECT_EQ(t, EndpointLocal);
}

TEST(EncodingTest, SecretsNeverPrint) {
  RegisterRequest req;
  req.Auth.emplace();
  // Every value put in contains "secret", so one search covers all three.
  req.Auth->AuthKey = "lkey-secret-123";
  req.Auth->Oauth2Token.emplace();
  req.Auth->Oauth2Token->AccessToken = "access-secret";
  req.Auth->Oauth2Token->RefreshToken = "refresh-secret";
  for (std::string_view verb : {"%v", "%+v", "%#v", "%s"}) {
    std::string out = base::Sprintf(verb, req);
    EXPECT_EQ(out.find("secret"), std::string::npos) << verb << ": " << out;
    // Requiring the marker as well fails a formatter that prints nothing at all.
    EXPECT_NE(out.find("<redacted>"), std::string::npos) << verb << ": " << out;
  }
  // The wire form still carries them.
  EXPECT_NE(MustMarshal(req).find("lkey-secret-123"), std::string::npos);
}

TEST(EncodingTest, HostileInputNeverAborts) {
  // A parser that recursed once per bracket without a limit could run out of stack here; the test
  // wants an error returned.
  std::string deep(100000, '[');
  // The later rows are well-formed JSON with one unusable value: an IPv4 prefix longer than 32
  // bits, say, or a duration of 1e99 nanoseconds, beyond any 64-bit integer.
  const std::vector<std::string> inputs = {
      "",
      "{",
      "{\"Peers\":" + deep,
      R"({"Peers":[{"Key":"nodekey:zz"}]})",
      R"({"PeerSeenChange":{"x":true}})",
      R"({"VARUMap":{"Regions":{"1.5":null}}})",
      R"({"Node":{"Hostinfo":{"NetInfo":{"UPnP":"true"}}}})",
      R"({"Node":{"KeyExpiry":"yesterday"}})",
      R"({"PacketFilters":{"b":[{"SrcIPs":[1]}]}})",
      R"({"Node":{"Addresses":["1.2.3.4/99"]}})",
      R"({"SSHPolicy":{"rules":[{"action":{"sessionDuration":1e99}}]}})",
  };
  for (const auto& in : inputs) {
    MapResponse mr;
    EXPECT_TRUE(base::json::Unmarshal(in, mr)) << in.substr(0, 80);
  }
}

}  // namespace
}  // namespace larkcfg
