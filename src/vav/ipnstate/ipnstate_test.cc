/*
 * Checks the status records from JSON text to the rendered page. Most builder tests fill a
 * StatusBuilder through AddPeer, AddUser or the mutators and then call Status(), which returns a
 * pointer to the status the builder holds and turns later adds into log lines. JSON results are
 * compared as whole strings, so field order, nulls and omitted fields all count. The page tests
 * render through Page, mostly pass the text to an external HTML parser, and then search it for
 * exact fragments or compare the offsets of rows.
 */
#include "vav/ipnstate/ipnstate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/json/json.h"

namespace vav::ipnstate {
namespace {

using base::netip::Addr;
using base::netip::Prefix;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using types::key::NodePublic;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no error here, so it is up to the caller's first check to notice.
std::string ReadTestdata(const std::string& name) {
  std::ifstream f(std::string(LK_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Repeats b over all 32 bytes, so keys order the same way as their b values and two keys differ
// whenever their b values do.
NodePublic Key(uint8_t b) {
  std::vector<uint8_t> raw(32, b);
  return types::key::NodePublicFromRaw32(raw);
}

// Both parsers' results are dereferenced unchecked, so these two helpers are only for literals
// that are known to parse.
Addr IP(std::string_view s) { return *base::netip::ParseAddr(s); }
Prefix Pfx(std::string_view s) { return *base::netip::ParsePrefix(s); }

// Decodes the fixture and writes it back: the output must be the fixture's compact form.
template <class T>
void ExpectRoundTrip(const std::string& file) {
  // The fixture may be indented while Marshal writes no spaces, so it is compacted first and the
  // two texts can be compared byte for byte.
  std::string golden;
  ASSERT_EQ(base::json::Compact(golden, ReadTestdata(file)), nullptr);
  T v;
  ASSERT_EQ(base::json::Unmarshal(golden, v), nullptr);
  auto out = base::json::Marshal(v);
  ASSERT_TRUE(out.has_value());
  // Comparing text instead of records also catches a field that decoding dropped, a changed field
  // order or a different number format.
  EXPECT_EQ(*out, golden);
}

TEST(StatusJSON, FixturesRoundTripByteExact) {
  ExpectRoundTrip<Status>("status.json");
  ExpectRoundTrip<LarknetLockStatus>("lockstatus.json");
}

TEST(StatusJSON, ZeroRecordsWriteNullsAndOmitOptionalFields) {
  struct Case {
    std::string got, want;
  };
  auto enc = [](const auto& v) { return *base::json::Marshal(v); };
  // An unset time is written as year 1 in UTC, neither null nor omitted, so the zero PeerStatus
  // carries four of these.
  std::string zt = "\"0001-01-01T00:00:00Z\"";
  // Unset lists, maps and Self are written as null, while optional fields such as Tags, Location,
  // KeyExpiry and PeerAPIPort are left out entirely. Byte data has two forms: the fixed-size Hash
  // is an array of 32 numbers, but Raw is base64, so the single byte 1 becomes "AQ==".
  Case cases[] = {
      {enc(Status{}),
       R"({"Version":"","TUN":false,"BackendState":"","AuthURL":"","LarkspireIPs":null,)"
       R"("Self":null,"Health":null,"RurerUZOSuffix":"","CurrentLarknet":null,)"
       R"("CertDomains":null,"ExtraRecords":null,"Peer":null,"User":null,"ClientVersion":null})"},
      {enc(PeerStatus{}),
       R"({"ID":"","NodeID":0,"PublicKey":"nodekey:)" + std::string(64, '0') +
           R"(","HostName":"","DNSName":"","OS":"","UserID":0,"LarkspireIPs":null,"Addrs":null,)"
           R"("CurAddr":"","Relay":"","PeerRelay":"","RxBytes":0,"TxBytes":0,"Created":)" +
           zt + ",\"LastWrite\":" + zt + ",\"LastSeen\":" + zt + ",\"LastHandshake\":" + zt +
           R"(,"Online":false,"ExitNode":false,"ExitNodeOption":false,"Active":false,)"
           R"("PeerAPIURL":null,"RuzodovuTarget":0,"NoFileSharingReason":"",)"
           R"("InNetworkMap":false,"InMagicSock":false,"InEngine":false})"},
      {enc(PingResult{}),
       R"({"IP":"","NodeIP":"","NodeName":"","Err":"","LatencySeconds":0,"Endpoint":"",)"
       R"("PeerRelay":"","VARURegionID":0,"VARURegionCode":""})"},
      {enc(LarknetLockUpdate{.Hash = {}, .Change = "checkpoint", .Raw = std::vector<uint8_t>{1}}),
       R"({"Hash":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
       R"("Change":"checkpoint","Raw":"AQ=="})"},
      {enc(PeerStatusLite{.NodeKey = {}, .TxBytes = 1, .RxBytes = 2, .LastHandshake = {}}),
       R"({"NodeKey":"nodekey:)" + std::string(64, '0') +
           R"(","TxBytes":1,"RxBytes":2,"LastHandshake":)" + zt + "}"},
      {enc(DebugVARURegionReport{
           .Info = std::vector<std::string>{"ok"}, .Warnings = {}, .Errors = {}}),
       R"({"Info":["ok"],"Warnings":null,"Errors":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StatusJSON, HostileInputIsAnError) {
  Status st;
  // Map keys go through the key parser too: "zz" is not hex, so the whole document is refused
  // although the peer's value is a valid empty object.
  EXPECT_NE(base::json::Unmarshal(R"({"Peer":{"nodekey:zz":{}}})", st), nullptr);
  // The field is a number in JSON, as the zero record above shows, and a string is not converted.
  EXPECT_NE(base::json::Unmarshal(R"({"Self":{"RuzodovuTarget":"x"}})", st), nullptr);
  // The key is well formed here, 64 hex digits, so the error has to come from Location, which is
  // given an array where an object belongs.
  EXPECT_NE(
      base::json::Unmarshal(
          R"({"Peer":{"nodekey:)" + std::string(64, '1') + R"(":{"Location":[[[[]]]]}}})", st),
      nullptr);
  LarknetLockStatus ls;
  std::string nested;
  // A well-formed signature chain nested far deeper than any real one is refused, not recursed.
  for (int i = 0; i < 20000; i++) nested += R"({"Nested":)";
  // The 20000 closing braces match the 20000 opened in the loop, with null as the innermost value.
  // The text is therefore balanced, and the refusal comes from its depth and not from a syntax
  // error.
  nested += "null" + std::string(20000, '}');
  EXPECT_NE(base::json::Unmarshal(R"({"NodeKeySignature":)" + nested + "}", ls), nullptr);
}

// Both records go in under one key, so the second is merged into the first field by field. Values
// the second leaves at zero or empty do not erase earlier ones: RxBytes stays 10 and OS stays
// "linux", while TxBytes becomes 20. Location and NoFileSharingReason follow rules of their own,
// checked below.
TEST(StatusBuilder, MergeTakesOnlyWhatLaterRecordsSet) {
  StatusBuilder sb;
  auto first = std::make_shared<PeerStatus>();
  first->Online = true;
  first->OS = "linux";
  first->RxBytes = 10;
  first->NoFileSharingReason = "first";
  first->Location = std::make_shared<larkcfg::Location>();
  first->Tags = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"t"});
  first->Addrs = std::vector<std::string>{"192.0.2.1:1"};
  first->KeyExpiry = base::Time::Unix(100, 0);
  sb.AddPeer(Key(1), first);

  auto second = std::make_shared<PeerStatus>();
  // False cannot be told apart from unset, so a later record can switch a flag on, as InEngine
  // does, but this one does not switch Online off.
  second->Online = false;
  second->TxBytes = 20;
  second->HostName = "h";
  second->InEngine = true;
  second->NoFileSharingReason = "second";
  second->LastWrite = base::Time::Unix(5, 0);
  second->KeyExpiry = base::Time::Unix(200, 0);
  sb.AddPeer(Key(1), second);

  Status* st = sb.Status();
  ASSERT_TRUE(st->Peer.has_value());
  const PeerStatus& e = *st->Peer->at(Key(1));
  // The builder shares ownership of the caller's object, so the merge also changes what the
  // caller's first pointer sees.
  EXPECT_EQ(&e, first.get()) << "the first record is stored, not a copy";
  // The test did not fill in PublicKey; AddPeer set it from its key argument.
  EXPECT_EQ(e.PublicKey, Key(1));
  EXPECT_TRUE(e.Online);
  EXPECT_EQ(e.OS, "linux");
  EXPECT_EQ(e.RxBytes, 10);
  EXPECT_EQ(e.TxBytes, 20);
  EXPECT_EQ(e.HostName, "h");
  EXPECT_TRUE(e.InEngine);
  // Both records give a reason and the earlier one stays, whereas for KeyExpiry, also set twice,
  // the later 200 replaces 100.
  EXPECT_EQ(e.NoFileSharingReason, "first");
  EXPECT_EQ(e.Location, nullptr) << "a later record without a location clears it";
  ASSERT_NE(e.Tags, nullptr);
  EXPECT_THAT(*e.Tags, ElementsAre("t"));
  EXPECT_THAT(*e.Addrs, ElementsAre("192.0.2.1:1"));
  EXPECT_EQ(e.LastWrite, base::Time::Unix(5, 0));
  EXPECT_EQ(*e.KeyExpiry, base::Time::Unix(200, 0));
}

TEST(StatusBuilder, AfterStatusAddsOnlyLog) {
  StatusBuilder sb;
  sb.AddPeer(Key(1), std::make_shared<PeerStatus>());
  // This call locks the builder: the three adds that follow are refused with a log line each, and
  // the process goes on.
  Status* st = sb.Status();
  ::testing::internal::CaptureStderr();
  sb.AddPeer(Key(2), std::make_shared<PeerStatus>());
  sb.AddUser(larkcfg::UserID(1), larkcfg::RecordView<larkcfg::UserProfile>(
                                     std::make_shared<const larkcfg::UserProfile>()));
  sb.AddLarkspireIP(IP("100.64.0.1"));
  std::string log = ::testing::internal::GetCapturedStderr();
  // The captured text is compared whole, so each refused add must log exactly one line, in call
  // order.
  EXPECT_EQ(log,
            "[unexpected] ipnstate: AddPeer after Locked\n"
            "[unexpected] ipnstate: AddUser after Locked\n"
            "[unexpected] ipnstate: AddIP after Locked\n");
  // The refused adds leave no trace: Peer still holds the one entry, and User and LarkspireIPs are
  // not even created as empty containers.
  EXPECT_EQ(st->Peer->size(), 1u);
  EXPECT_FALSE(st->User.has_value());
  EXPECT_FALSE(st->LarkspireIPs.has_value());
  // The mutators do not look at the lock, and the builder is not reset.
  sb.MutateSelfStatus([](PeerStatus& self) { self.HostName = "me"; });
  sb.MutateStatus([](Status& s) { s.Version = "v"; });
  // A second call returns the same pointer, so changes made by the mutators show through the st
  // obtained earlier.
  EXPECT_EQ(sb.Status(), st);
  EXPECT_EQ(st->Self->HostName, "me");
  EXPECT_EQ(st->Version, "v");
}

TEST(StatusBuilder, AddUserCopiesAndReplaces) {
  StatusBuilder sb;
  auto p = std::make_shared<larkcfg::UserProfile>();
  p->LoginName = "a@x";
  p->Groups = {"g"};
  sb.AddUser(larkcfg::UserID(3), larkcfg::RecordView<larkcfg::UserProfile>(p));
  // The builder has taken its own copy of the profile by now, so this change to the source must
  // not reach the stored Groups.
  p->Groups.push_back("changed later");
  EXPECT_THAT(sb.Status()->User->at(larkcfg::UserID(3)).Groups, ElementsAre("g"));
  StatusBuilder sb2;
  larkcfg::UserProfile q;
  q.LoginName = "b@x";
  sb2.AddUser(larkcfg::UserID(3), larkcfg::RecordView<larkcfg::UserProfile>(p));
  // A repeated user ID is not merged the way a repeated peer key is: the later profile wins, and
  // "a@x" gives way to "b@x".
  sb2.AddUser(larkcfg::UserID(3), larkcfg::RecordView<larkcfg::UserProfile>(
                                      std::make_shared<const larkcfg::UserProfile>(q)));
  EXPECT_EQ(sb2.Status()->User->at(larkcfg::UserID(3)).LoginName, "b@x");
}

TEST(StatusBuilderDeathTest, NullPeerStops) {
  StatusBuilder sb;
  // A death test runs the statement in a child process and matches its stderr, so the stop does
  // not end the test program.
  EXPECT_DEATH(sb.AddPeer(Key(1), nullptr), "nil PeerStatus");
}

TEST(Status, PeersInByteOrder) {
  StatusBuilder sb;
  // With no peer added, Peers() must give an empty list and not depend on the map being there.
  EXPECT_TRUE(sb.Status()->Peers().empty());
  StatusBuilder sb2;
  // The keys go in unsorted. The value 200 shows that bytes compare as unsigned; read as a signed
  // byte it would be -56 and come first.
  for (uint8_t b : {9, 3, 200, 1}) sb2.AddPeer(Key(b), std::make_shared<PeerStatus>());
  EXPECT_THAT(sb2.Status()->Peers(), ElementsAre(Key(1), Key(3), Key(9), Key(200)));
}

TEST(PeerStatus, IsRouter) {
  struct Case {
    std::vector<std::string> allowed;
    bool want;
  };
  Case cases[] = {
      {{"100.64.0.5/32"}, false},
      {{"100.64.0.5/32", "10.0.0.0/24"}, true},
      {{"100.64.0.9/32"}, true},
      {{"0.0.0.0/0"}, true},
      {{}, false},
  };
  for (const Case& c : cases) {
    PeerStatus ps;
    ps.LarkspireIPs = std::vector<Addr>{IP("100.64.0.5")};
    std::vector<Prefix> allowed;
    for (const std::string& s : c.allowed) allowed.push_back(Pfx(s));
    ps.AllowedIPs = std::make_shared<const std::vector<Prefix>>(allowed);
    EXPECT_EQ(ps.IsRouter(), c.want) << ::testing::PrintToString(c.allowed);
  }
  // AllowedIPs is a pointer and stays null here; IsRouter has to treat that like an empty list.
  PeerStatus none;
  EXPECT_FALSE(none.IsRouter());
  PeerStatus invalid;
  // A default Prefix matches none of the peer's addresses, so it counts as a route and is not
  // skipped.
  invalid.AllowedIPs = std::make_shared<const std::vector<Prefix>>(std::vector<Prefix>{Prefix()});
  EXPECT_TRUE(invalid.IsRouter());
}

TEST(LKAPeer, CloneIsDeep) {
  EXPECT_EQ(Clone(static_cast<const LKAPeer*>(nullptr)), nullptr);
  LKAPeer p;
  p.Name = "n";
  p.LarkspireIPs = std::vector<Addr>{IP("100.64.0.1")};
  p.NodeKeySignature.Signature = {1};
  // Nested is a shared pointer, so a plain memberwise copy would share the inner signature between
  // the source and the clone.
  p.NodeKeySignature.Nested = std::make_shared<lka::NodeKeySignature>();
  p.NodeKeySignature.Nested->Signature = {2};
  auto c = Clone(&p);
  ASSERT_NE(c, nullptr);
  // Equality is checked before the clone is edited, as the two differ on purpose afterwards.
  EXPECT_TRUE(base::reflect::Equal(*c, p));
  EXPECT_NE(c->NodeKeySignature.Nested.get(), p.NodeKeySignature.Nested.get());
  // Edits go to the clone and checks to the source: with shared storage, p would now read 9 where
  // 2 is expected.
  c->NodeKeySignature.Nested->Signature[0] = 9;
  c->LarkspireIPs->push_back(IP("100.64.0.2"));
  EXPECT_EQ(p.NodeKeySignature.Nested->Signature[0], 2);
  EXPECT_EQ(p.LarkspireIPs->size(), 1u);
}

TEST(PingResult, ToPingResponseCopiesAllButPeerAPIURL) {
  // Each field gets a non-zero value, so one that the conversion drops is missing from the JSON
  // below. PeerAPIURL is the one expected to be missing.
  PingResult r{.IP = "100.64.0.2",
               .NodeIP = "100.64.0.2",
               .NodeName = "n",
               .Err = "e",
               .LatencySeconds = 0.25,
               .Endpoint = "192.0.2.1:1",
               .PeerRelay = "pr",
               .VARURegionID = 3,
               .VARURegionCode = "fra",
               .PeerAPIPort = 80,
               .PeerAPIURL = "http://x",
               .IsLocalIP = true};
  // The response type comes from this argument; PingResult has no such field.
  larkcfg::PingResponse got = r.ToPingResponse("disco");
  EXPECT_EQ(*base::json::Marshal(got),
            R"({"Type":"disco","IP":"100.64.0.2","NodeIP":"100.64.0.2","NodeName":"n",)"
            R"("Err":"e","LatencySeconds":0.25,"Endpoint":"192.0.2.1:1","PeerRelay":"pr",)"
            R"("VARURegionID":3,"VARURegionCode":"fra","PeerAPIPort":80,"IsLocalIP":true})");
}

// ---- The HTML page ----

std::string Page(const Status& st) {
  base::io::Buffer buf;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
  // functions.
  EXPECT_EQ(st.WriteHTML(buf), nullptr);
  return buf.String();
}

// Checks the page with xmllint's HTML parser: no errors or warnings.
void ExpectValidHTML(const std::string& page) {
  std::string path = ::testing::TempDir() + "/ipnstate_page.html";
  {
    // The inner block closes the stream, which flushes it, before xmllint opens the file. Each
    // call overwrites the same path.
    std::ofstream f(path, std::ios::binary);
    f << page;
  }
  // popen reads only standard output, so stderr, where xmllint reports problems, is redirected
  // into it. With --noout the document is not echoed, and a page without complaints gives no
  // output at all.
  std::string cmd = "xmllint --html --noout " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  // Warnings can come with exit code 0, so the output must be empty as well.
  EXPECT_EQ(out, "");
}

TEST(StatusHTML, NoPeers) {
  Status st;
  st.LarkspireIPs = std::vector<Addr>{IP("100.64.0.1"), IP("fd7a:115c:a1e0::1")};
  std::string page = Page(st);
  ExpectValidHTML(page);
  EXPECT_THAT(page, HasSubstr("<title>Larkspire State</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>Larkspire State</h1>"));
  EXPECT_THAT(page, HasSubstr("<p>Larkspire IP: 100.64.0.1, fd7a:115c:a1e0::1\n"));
  EXPECT_THAT(page, HasSubstr("<th>Peer</th><th>OS</th><th>Node</th><th>Owner</th><th>Rx</th>"
                              "<th>Tx</th><th>Activity</th><th>Connection</th>"));
  EXPECT_THAT(page, HasSubstr("<tbody>\n</tbody>"));
  EXPECT_THAT(page, testing::EndsWith("</html>\n"));
}

TEST(StatusHTML, PeerRows) {
  StatusBuilder sb;
  // This node belongs to user 7. Of the two rows expected below, the peer of user 7 shows its host
  // name and the peer of user 8 does not.
  sb.MutateSelfStatus([](PeerStatus& self) { self.UserID = larkcfg::UserID(7); });
  sb.MutateStatus([](Status& s) { s.RurerUZOSuffix = "example.larknet"; });
  sb.AddUser(larkcfg::UserID(7),
             larkcfg::RecordView<larkcfg::UserProfile>(std::make_shared<larkcfg::UserProfile>(
                 larkcfg::UserProfile{.ID = larkcfg::UserID(7),
                                      .LoginName = "al<ice@example.com",
                                      .DisplayName = "",
                                      .ProfilePicURL = "",
                                      .Groups = {}})));
  // Idle times are set relative to this instant and the page is rendered slightly later. The
  // expected ages are whole seconds, so a short delay does not show.
  base::Time now = base::Now();

  auto old = std::make_shared<PeerStatus>();  // 10 minutes idle, relayed
  // The status suffix and the final dot are cut off for display, which leaves "b-old".
  old->DNSName = "b-old.example.larknet.";
  old->HostName = "Old & Box";
  old->UserID = larkcfg::UserID(7);
  old->OS = "linux";
  old->LarkspireIPs = std::vector<Addr>{IP("100.64.0.3")};
  old->LastWrite = now.Add(-10 * base::Minute);
  old->Active = true;
  old->Relay = "fra";
  old->RxBytes = 5;
  old->TxBytes = 6;
  sb.AddPeer(Key(1), old);

  auto recent = std::make_shared<PeerStatus>();  // 30 s idle, direct, another user
  recent->DNSName = "a-new.example.larknet.";
  recent->HostName = "something-else";
  recent->UserID = larkcfg::UserID(8);
  recent->OS = "plan9";
  recent->LastWrite = now.Add(-30 * base::Second);
  recent->Active = true;
  // A relay is set here too, but with a current address the row must say "direct" and give that
  // address.
  recent->Relay = "fra";
  recent->CurAddr = "192.0.2.1:41641";
  sb.AddPeer(Key(2), recent);

  auto sharee = std::make_shared<PeerStatus>();
  sharee->DNSName = "shared.example.larknet.";
  // Peers marked this way get no row, so "shared" must not occur anywhere on the page.
  sharee->ShareeNode = true;
  sb.AddPeer(Key(3), sharee);

  std::string page = Page(*sb.Status());
  ExpectValidHTML(page);
  EXPECT_THAT(page, Not(HasSubstr("shared")));
  size_t a = page.find("<b>a-new</b>"), b = page.find("<b>b-old</b>");
  // npos is the largest size_t, so without these checks a missing b-old row would satisfy a < b.
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b) << "rows sorted by DNS name, not key";
  EXPECT_THAT(page, HasSubstr("<td>" + Key(1).ShortString() +
                              "</td><td class=\"acenter\">"
                              "\U0001F427</td><td><b>b-old</b><br>Old &amp; Box"
                              "<div class=\"larkaddr\">100.64.0.3</div></td>"
                              "<td class=\"acenter owner\">al&lt;ice</td>"
                              "<td class=\"aright\">5</td><td class=\"aright\">6</td>"
                              "<td class=\"aright\">10m0s ago</td><td>relay <b>fra</b></td></tr>"));
  // The OS is shown as an icon, a penguin for linux and an alien for plan9. User 8 has no profile,
  // so the owner cell is empty, and a peer without addresses still gets its empty address div.
  EXPECT_THAT(page, HasSubstr("<td class=\"acenter\">\U0001F47D</td><td><b>a-new</b>"
                              "<div class=\"larkaddr\"></div></td>"
                              "<td class=\"acenter owner\"></td>"));
  // Recent activity is in bold: 30 seconds is, while the 10 minutes of the other row are not.
  EXPECT_THAT(page, HasSubstr("<td class=\"aright\"><b>30s ago</b></td>"
                              "<td>direct <b>192.0.2.1:41641</b></td>"));
}

TEST(StatusHTML, PageOrderFallsBackToAddressThenKey) {
  Status st;
  st.Peer.emplace();
  auto add = [&](uint8_t k, std::string host, std::string ip) {
    auto p = std::make_shared<PeerStatus>();
    // These records go straight into the map, so the key that AddPeer would fill in must be set by
    // hand.
    p->PublicKey = Key(k);
    p->HostName = host;
    if (!ip.empty()) p->LarkspireIPs = std::vector<Addr>{IP(ip)};
    p->DNSName = "n" + std::to_string(k);
    (*st.Peer)[Key(k)] = p;
  };
  add(1, "", "");
  add(2, "", "");
  add(3, "", "");
  ExpectValidHTML(Page(st));
  // Same DNS names give the order of the addresses (IPv4 first), then of the keys.
  for (auto& [k, p] : *st.Peer) p->DNSName = "same";
  (*st.Peer)[Key(1)]->LarkspireIPs = std::vector<Addr>{IP("fd7a::1")};
  (*st.Peer)[Key(3)]->LarkspireIPs = std::vector<Addr>{IP("100.64.0.9")};
  (*st.Peer)[Key(2)]->LarkspireIPs = std::vector<Addr>{IP("100.64.0.9")};
  std::string page = Page(st);
  // The expected row order is 2, 3, 1, so neither key order nor insertion order would pass.
  size_t p3 = page.find(Key(3).ShortString()), p1 = page.find(Key(1).ShortString()),
         p2 = page.find(Key(2).ShortString());
  // 3 and 1 compare by address (v4 first); 2 and 3 share an address, so the key decides.
  EXPECT_LT(p3, p1);
  EXPECT_LT(p2, p3);
}

TEST(StatusHTML, InconsistentPeerOrderStaysInBounds) {
  // With peer 2 lacking an address: 1 < 2 and 2 < 3 by key, yet 3 < 1 by address. The page must
  // still list every peer once.
  Status st;
  st.Peer.emplace();
  // The remainder of k splits the 40 peers into 14 with an IPv6 address, 13 with an IPv4 address
  // and 13 with none, so the cycle of 1, 2 and 3 recurs through the list. Such an order breaks the
  // contract of std::sort, which may then leave its range.
  for (uint8_t k = 1; k <= 40; k++) {
    auto p = std::make_shared<PeerStatus>();
    p->PublicKey = Key(k);
    p->DNSName = "same";
    if (k % 3 == 1) p->LarkspireIPs = std::vector<Addr>{IP("fd7a::1")};
    if (k % 3 == 0) p->LarkspireIPs = std::vector<Addr>{IP("100.64.0.1")};
    (*st.Peer)[Key(k)] = p;
  }
  std::string page = Page(st);
  for (uint8_t k = 1; k <= 40; k++) {
    std::string cell = "<td>" + Key(k).ShortString() + "</td>";
    size_t at = page.find(cell);
    ASSERT_NE(at, std::string::npos) << int(k);
    // Searching again from just past the first hit finds a second row if there is one. The key is
    // cast to int because a uint8_t would print as a character.
    EXPECT_EQ(page.find(cell, at + 1), std::string::npos) << int(k);
  }
}

}  // namespace
}  // namespace vav::ipnstate
