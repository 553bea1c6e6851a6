/*
 * Checks the formatting and lookup functions behind the status, ip and exit-node commands
 * directly, without a daemon or a command line. Small builders make peers with fixed keys and
 * addresses, and the tests combine them into a status that is handed to the function under test.
 * Times are measured from one constant that is passed as the current time, so the expected ages do
 * not depend on the clock. Most tests are tables of inputs and exact texts, in which spaces,
 * padding and punctuation count. The network built by the fixture serves both the status table and
 * the resolving of host arguments, so a change to it affects both.
 */
#include "cmd/larkspire/cli/status.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/net.h"
#include "cmd/larkspire/cli/cli.h"
#include "larkcfg/nodecap/nodecap.h"

namespace cmd::larkspire::cli {
namespace {

using vav::ipnstate::PeerStatus;
using vav::ipnstate::Status;

// Passed wherever a function takes the current time, so that a text such as "2h ago" stays the
// same on every run.
const base::Time kNow = base::Time::Unix(1'800'000'000, 0);

base::netip::Addr ip(std::string_view s) { return *base::netip::ParseAddr(s); }

// Different numbers give different keys, so a test can name a peer by its number and reach it
// again in the peer map.
types::key::NodePublic key(uint8_t b) {
  std::array<uint8_t, 32> raw{};
  raw[0] = b;
  return types::key::NodePublicFromRaw32(raw);
}

// Online is set because an offline peer would add text to its status cell. An empty address leaves
// the address list unset, which is not the same as an empty list.
std::shared_ptr<PeerStatus> peer(std::string dns, std::string addr) {
  auto p = std::make_shared<PeerStatus>();
  p->DNSName = std::move(dns);
  if (!addr.empty()) p->LarkspireIPs = std::vector{ip(addr)};
  p->OS = "linux";
  p->Online = true;
  return p;
}

void addPeer(Status& st, uint8_t k, std::shared_ptr<PeerStatus> p) {
  if (!st.Peer) st.Peer.emplace();
  // The peer's own key is made to agree with its map key, and this has to happen before the
  // pointer is moved into the map. Reusing a number replaces the earlier peer.
  p->PublicKey = key(k);
  (*st.Peer)[key(k)] = std::move(p);
}

TEST(StatusCell, Grammar) {
  struct Case {
    const char* name;
    std::function<void(PeerStatus&)> set;
    std::string want;
  };
  // Three whole days, so the age is printed in days as "3d ago" and not as 72 hours.
  const base::Time threeDays = kNow.Add(-(3 * 24 * base::Hour));
  // The cases also fix which fact wins. A direct address hides the relay, a peer relay hides the
  // relay too, and a peer in use as exit node is not also said to offer one. Traffic is appended
  // as soon as either counter is nonzero, so one received byte gives "tx 0 rx 1". A plain inactive
  // peer has no "idle" until there is something to add, and then "idle" replaces the "-".
  const Case cases[] = {
      {"online, no traffic", [](PeerStatus&) {}, "-"},
      {"offline never seen", [](PeerStatus& p) { p.Online = false; }, "offline"},
      {"offline seen",
       [](PeerStatus& p) { p.Online = false, p.LastSeen = kNow.Add(-(2 * base::Hour)); },
       "offline, last seen 2h ago"},
      {"active direct with traffic",
       [](PeerStatus& p) {
         p.Active = true, p.CurAddr = "192.0.2.7:41641", p.TxBytes = 5120, p.RxBytes = 9000;
       },
       "active; direct 192.0.2.7:41641, tx 5120 rx 9000"},
      {"active relay only", [](PeerStatus& p) { p.Active = true, p.Relay = "fra"; },
       "active; relay \"fra\""},
      {"relay with a direct address",
       [](PeerStatus& p) { p.Active = true, p.Relay = "fra", p.CurAddr = "192.0.2.1:1"; },
       "active; direct 192.0.2.1:1"},
      {"peer relay",
       [](PeerStatus& p) { p.Active = true, p.Relay = "x", p.PeerRelay = "[fd::1]:7"; },
       "active; peer-relay [fd::1]:7"},
      {"active exit node offline",
       [](PeerStatus& p) { p.Active = true, p.ExitNode = true, p.Online = false; },
       "active; exit node; ; offline"},  // no path: an empty one
      {"active offers exit node", [](PeerStatus& p) { p.Active = true, p.ExitNodeOption = true; },
       "active; offers exit node; "},
      {"idle exit node", [](PeerStatus& p) { p.ExitNode = true, p.ExitNodeOption = true; },
       "idle; exit node"},
      {"idle offers, offline seen",
       [threeDays](PeerStatus& p) {
         p.ExitNodeOption = true, p.Online = false, p.LastSeen = threeDays;
       },
       "idle; offers exit node; offline, last seen 3d ago"},
      {"idle with traffic", [](PeerStatus& p) { p.RxBytes = 1; }, "idle, tx 0 rx 1"},
      {"idle offline with traffic", [](PeerStatus& p) { p.TxBytes = 2, p.Online = false; },
       "idle; offline, tx 2 rx 0"},
  };
  for (const Case& c : cases) {
    PeerStatus p;
    // Set before the case's own change, so that a case has to mention Online only when it wants
    // the peer offline.
    p.Online = true;
    c.set(p);
    EXPECT_EQ(statusCell(p, kNow), c.want) << c.name;
  }
}

TEST(LastSeenFmt, Bounds) {
  struct Case {
    base::Duration ago;
    std::string want;
  };
  // Ages are cut down to whole units and never go below one minute: 59m59s gives 59m, and 49h
  // gives 2d because 49 / 24 is 2. The negative age puts the time five minutes in the future, as a
  // skewed clock would, and still reads 1m.
  const Case cases[] = {
      {10 * base::Second, ", last seen 1m ago"},
      {-5 * base::Minute, ", last seen 1m ago"},
      {59 * base::Minute + 59 * base::Second, ", last seen 59m ago"},
      {base::Hour, ", last seen 1h ago"},
      {23 * base::Hour + 59 * base::Minute, ", last seen 23h ago"},
      {49 * base::Hour, ", last seen 2d ago"},
  };
  for (const Case& c : cases) EXPECT_EQ(lastSeenFmt(kNow.Add(-c.ago), kNow), c.want);
  // The zero time means never seen and gives no suffix, not an enormous age.
  EXPECT_EQ(lastSeenFmt(base::Time(), kNow), "");
}

// A network as the daemon reports it: self, peers of every kind the table treats apart.
Status fixture() {
  Status st;
  st.BackendState = "Running";
  // The suffix is written without a final dot while the DNS names below have one, so comparing
  // them has to allow for the difference.
  st.RurerUZOSuffix = "mesh.example";
  st.User.emplace();
  (*st.User)[larkcfg::UserID(1)].LoginName = "alice@example.com";
  (*st.User)[larkcfg::UserID(2)].LoginName = "bob";
  // Self gets a second address below; the table prints only the first one, so the order of the two
  // matters.
  st.Self = peer("self.mesh.example.", "100.64.0.1");
  st.Self->LarkspireIPs->push_back(ip("fd7a::1"));
  st.Self->UserID = larkcfg::UserID(1);
  auto b = peer("xn--bcher-kva.mesh.example.", "100.64.0.3");
  b->UserID = larkcfg::UserID(2);
  b->Active = true;
  b->CurAddr = "192.0.2.7:41641";
  // The keys run against the names: this peer has key 9 and xn--zz has key 7, yet this one is
  // expected first. Sorting by key would therefore break the expected table.
  addPeer(st, 9, b);
  auto noName = peer("", "100.64.0.2");
  noName->HostName = "My Laptop";
  // No user with this ID is in the user map, so the owner column falls back to "userid:77".
  noName->UserID = larkcfg::UserID(77);
  addPeer(st, 5, noName);
  auto shared = peer("shared.other.", "100.64.0.4");
  shared->ShareeNode = true;
  addPeer(st, 3, shared);
  // No Location is set here, so the table can recognise this peer only by its DNS name together
  // with the exit-node option.
  auto loc = peer("se-sto-1.exit.partner-loc.net.", "100.64.0.5");
  loc->ExitNodeOption = true;
  addPeer(st, 1, loc);
  auto badIDN = peer("xn--zz.mesh.example.", "100.64.0.6");
  // The two IDs name different users on purpose: the expected owner is "alice@", so the alternate
  // sharer takes precedence over the user ID.
  badIDN->AltSharerUserID = larkcfg::UserID(1);
  badIDN->UserID = larkcfg::UserID(2);
  addPeer(st, 7, badIDN);
  return st;
}

TEST(StatusTable, RowsOrderHintAndHealth) {
  Status st = fixture();
  st.Health = std::vector<std::string>{"dns is broken", "clock is off"};
  // Sharee and location-based exit nodes are left out; the rest sorted by DNS name, an empty one
  // first; a display name decodes IDNA where it can; owners cut at "@" or by ID.
  EXPECT_EQ(
      formatStatusTable(st, {}, kNow),
      "100.64.0.1  self                    alice@     linux  -                               \n"
      "100.64.0.2  (\"my-laptop\")           userid:77  linux  -                               \n"
      "100.64.0.3  xn--bcher-kva (bücher)  bob        linux  active; direct 192.0.2.7:41641  \n"
      "100.64.0.6  xn--zz                  alice@     linux  -                               \n"
      "\n# To see the full list of exit nodes, including location-based exit nodes, run "
      "`larkspire exit-node list`  \n"
      "\n# Health check:\n#     - dns is broken\n#     - clock is off\n");

  // Selected, the location-based exit node is a row like any other and causes no hint; --active
  // keeps self; the header comes first.
  (*st.Peer)[key(1)]->ExitNode = true;
  // Without health messages the block has to vanish along with its heading.
  st.Health.reset();
  // The selected exit node is not active, so --active drops its row as well. Columns are as wide
  // as their longest remaining cell: without "userid:77" the owner column shrinks from 9 to the 6
  // of "alice@". Padding counts characters and not bytes, so "xn--bcher-kva (bücher)" takes 22
  // columns although the ü is two bytes in UTF-8.
  EXPECT_EQ(
      formatStatusTable(st, {.active = true, .header = true}, kNow),
      "IP          Hostname                Owner   OS     Status                          \n"
      "--          --------                -----   --     ------                          \n"
      "100.64.0.1  self                    alice@  linux  -                               \n"
      "100.64.0.3  xn--bcher-kva (bücher)  bob     linux  active; direct 192.0.2.7:41641  \n");
  EXPECT_EQ(formatStatusTable(st, {.self = false, .peers = true}, kNow).find("self"),
            std::string::npos);
}

TEST(DisplayName, EscapesAndDecoding) {
  Status st;
  st.RurerUZOSuffix = "mesh.example";
  struct Case {
    std::string dns, host, want;
  };
  // The suffix is removed only after a dot, so "a.bmesh.example." loses just its final dot. A
  // label that cannot be decoded, such as "xn--", is shown alone without parentheses. Host names
  // are lowered, a space becomes a hyphen, and the escape character, bracket and newline of the
  // last case disappear, so a peer's name cannot send control sequences to the terminal.
  const Case cases[] = {
      {"a.mesh.example.", "", "a"},
      {"a.bmesh.example.", "", "a.bmesh.example"},  // not at a label boundary
      {"xn--bcher-kva.mesh.example.", "", "xn--bcher-kva (bücher)"},
      {"xn--.mesh.example.", "", "xn--"},
      {"xn-", "", "xn- (xn-)"},  // decodes to itself
      {"", "My Laptop", "(\"my-laptop\")"},
      {"", "\x1b[31mred\n", "(\"31mred\")"},
  };
  for (const Case& c : cases) {
    PeerStatus p;
    p.DNSName = c.dns;
    p.HostName = c.host;
    EXPECT_EQ(dnsOrQuoteHostname(st, p), c.want) << c.dns << c.host;
  }
}

TEST(HTTPOfListener, PicksAnnouncedHost) {
  // Builds a listener address from text; the text must parse, as the result is dereferenced at
  // once.
  auto tcp = [](std::string_view ap) {
    return base::net::Addr{.Network = "tcp", .IP = *base::netip::ParseAddrPort(ap), .Name = {}};
  };
  struct Case {
    std::string listen;
    std::vector<std::string> ifaces;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:8384", {"10.0.0.1"}, "http://127.0.0.1:8384/"},
      {"0.0.0.0:5000",
       {"127.0.0.1", "192.0.2.1", "10.1.2.3", "172.16.0.9", "198.51.100.1"},
       "http://10.1.2.3:5000/"},
      {"0.0.0.0:5000", {"127.0.0.1", "192.0.2.1", "198.51.100.1"}, "http://198.51.100.1:5000/"},
      {"[::]:7", {"fd00::5", "2001:db8::1"}, "http://[fd00::5]:7/"},
      {"0.0.0.0:9", {}, "http://localhost:9/"},
      {"0.0.0.0:9", {"fd00::2", "2001:db8::1"}, "http://localhost:9/"},  // not an IPv4 one
      {"0.0.0.0:9", {"fd00::2", "10.0.0.7"}, "http://10.0.0.7:9/"},
      {"[::]:7", {"10.0.0.7", "fd00::5"}, "http://10.0.0.7:7/"},
  };
  for (const Case& c : cases) {
    std::vector<base::netip::Addr> ifs;
    for (const auto& s : c.ifaces) ifs.push_back(ip(s));
    EXPECT_EQ(HTTPOfListener(tcp(c.listen), ifs), c.want) << c.listen;
  }
  EXPECT_EQ(HTTPOfListener(base::net::Addr{.Network = "unix", .IP = {}, .Name = "/s"}, {}),
            "http:///s/");
}

TEST(IPFromArg, NamesAddressesAndLookups) {
  Status st = fixture();
  (*st.Peer)[key(5)]->LarkspireIPs.reset();
  // Stands in for the system resolver and answers for two names only. Its "no such host" error
  // tells a case that reached the resolver from one that was refused earlier.
  auto lookup = [](std::string_view h) -> base::Result<std::vector<std::string>> {
    if (h == "dns.example") return std::vector<std::string>{"192.0.2.9", "192.0.2.10"};
    if (h == "none.example") return std::vector<std::string>{};
    return base::Unexpected(base::NewError("no such host"));
  };
  struct Case {
    std::string arg, want;
    bool own = false;
  };
  const Case cases[] = {
      {"100.64.9.9", "100.64.9.9"},
      // Only ASCII letters fold; a name of the network that no peer has is no peer, at once.
      {"XN--BCHER-KVA (BÜCHER)", "err:no matching peer for \"XN--BCHER-KVA (BÜCHER)\""},
      {"xn--bcher-kva (bücher)", "100.64.0.3"},
      {"SELF", "100.64.0.1", true},
      {"self.mesh.example.", "100.64.0.1", true},
      {"Self.mesh.example.", "err:no matching peer for \"Self.mesh.example.\""},
      {"(\"MY-LAPTOP\")", "err:node found but lacks an IP"},
      {"dns.example", "192.0.2.9"},
      {"none.example", "err:no IPs found for \"none.example\""},
      {"nope", "err:no matching peer for \"nope\""},
      {"nope.example", "err:error looking up IP of \"nope.example\": no such host"},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a call that leaves the flag unwritten fails
    // the case, on errors too.
    bool own = !c.own;
    auto got = ipFromStatus(st, c.arg, lookup, &own);
    std::string g = got ? *got : "err:" + got.error().String();
    EXPECT_EQ(g, c.want) << c.arg;
    EXPECT_EQ(own, c.own) << c.arg;
  }
  // This node's names without an address of its own name no peer either.
  st.Self->LarkspireIPs.reset();
  // The flag argument is omitted here, so a null pointer has to be accepted.
  auto got = ipFromStatus(st, "self.mesh.example.", lookup);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().String(), "no matching peer for \"self.mesh.example.\"");
}

// ---- exit nodes ----

std::shared_ptr<PeerStatus> exitNode(std::string dns, std::string addr, std::string country,
                                     std::string cc, std::string city, std::string cityCode,
                                     int prio) {
  auto p = peer(std::move(dns), std::move(addr));
  p->ExitNodeOption = true;
  // With neither country nor code the Location pointer stays null, which is how a peer without a
  // known place looks to the grouping code.
  if (!cc.empty() || !country.empty()) {
    p->Location = std::make_shared<larkcfg::Location>();
    p->Location->Country = std::move(country);
    p->Location->CountryCode = std::move(cc);
    p->Location->City = std::move(city);
    p->Location->CityCode = std::move(cityCode);
    p->Location->Priority = prio;
  }
  return p;
}

// Flattens the grouping into one string so that order and membership are compared together: a
// country with one city and one peer reads "[Sweden Stockholm:se-b.,]". A peer may appear more
// than once, under different cities.
std::string names(const std::vector<filteredCountry>& cs) {
  std::string s;
  for (const auto& c : cs) {
    s += "[" + c.Name;
    for (const auto& city : c.Cities) {
      s += " " + city->Name + ":";
      for (const auto& p : city->Peers) s += p->DNSName + ",";
    }
    s += "]";
  }
  return s;
}

TEST(ExitNodes, GroupingBestPerCityAnyAndFilter) {
  std::vector<std::shared_ptr<PeerStatus>> ps = {
      exitNode("se-a.", "100.64.1.1", "Sweden", "SE", "Stockholm", "STO", 10),
      exitNode("se-b.", "100.64.1.2", "Sweden", "SE", "Stockholm", "STO", 30),
      exitNode("se-c.", "100.64.1.3", "Sweden", "SE", "Stockholm", "STO", 20),
      exitNode("de-b.", "100.64.2.2", "Germany", "DE", "Frankfurt", "FRA", 5),
      exitNode("de-a.", "100.64.2.1", "Germany", "DE", "Berlin", "BER", 7),
      exitNode("de-c.", "100.64.2.3", "Germany", "DE", "Berlin", "BER", 1),
      exitNode("zz.", "100.64.3.1", "", "", "", "", 0),
      exitNode("aa.", "100.64.3.2", "", "", "", "", 0),
  };
  ps[5]->ExitNode = true;  // in use though not the best of Berlin
  // Without a filter a city shows its peer of highest priority, plus one in use: Stockholm keeps
  // se-b with 30, and Berlin keeps de-a with 7 and also de-c. Germany has two cities and so gets
  // an "Any" entry with its best peer, de-a; Sweden has one city and gets none. Peers without a
  // location are all kept, sorted by name, in a nameless group that comes first.
  EXPECT_EQ(names(filterFormatAndSortExitNodes(ps, "")),
            "[ :aa.,zz.,][Germany Any:de-a., Berlin:de-a.,de-c., Frankfurt:de-b.,]"
            "[Sweden Stockholm:se-b.,]");
  // A filter ignores case and lists all of the country's peers, by falling priority: 30, 20, 10.
  // The vector is passed by value, so the first call cannot have reordered it for this one.
  EXPECT_EQ(names(filterFormatAndSortExitNodes(ps, "sWEDEN")),
            "[Sweden Stockholm:se-b.,se-c.,se-a.,]");
  EXPECT_EQ(names(filterFormatAndSortExitNodes(ps, "Norway")), "");
}

TEST(ExitNodes, CitiesOfTwoCountriesStayApart) {
  // Two countries using one city code: each keeps its own city.
  std::vector<std::shared_ptr<PeerStatus>> ps = {
      exitNode("us-p.", "100.64.1.1", "USA", "US", "Paris", "PAR", 1),
      exitNode("fr-p.", "100.64.1.2", "France", "FR", "Paris", "PAR", 2),
  };
  // If cities were keyed by "PAR" alone, the two peers would compete and only fr-p, with the
  // higher priority, would remain. Countries come out by name, so France precedes the USA although
  // it was added second.
  EXPECT_EQ(names(filterFormatAndSortExitNodes(ps, "")), "[France Paris:fr-p.,][USA Paris:us-p.,]");
}

TEST(ExitNodes, ListOutput) {
  Status st;
  addPeer(st, 1, exitNode("se-b.mesh.", "100.64.1.2", "Sweden", "SE", "Stockholm", "STO", 30));
  addPeer(st, 2, exitNode("plain.mesh.", "100.64.3.1", "", "", "", "", 0));
  auto sel = exitNode("de-a.mesh.", "fd7a::5", "Germany", "DE", "Berlin", "BER", 1);
  sel->ExitNode = true;
  sel->Online = false;  // the exit node in use went offline
  sel->LastSeen = kNow.Add(-(2 * base::Hour));
  addPeer(st, 3, sel);
  // This peer does not offer to be an exit node, so it must be missing from the list below.
  addPeer(st, 4, peer("not-exit.", "100.64.9.9"));
  auto out = formatExitNodeList(st, "", kNow);
  ASSERT_TRUE(out) << out.error().String();
  // Rows follow the country name, with the peer that has no location first and "-" in its place
  // columns. Host names lose their final dot. The peers' keys run in a different order, so the
  // rows cannot simply follow the keys.
  EXPECT_EQ(*out,
            "\n"
            " IP             HOSTNAME       COUNTRY     CITY          STATUS                       "
            "              \n"
            " 100.64.3.1     plain.mesh     -           -             -                            "
            "              \n"
            " fd7a::5        de-a.mesh      Germany     Berlin        selected but offline, last "
            "seen 2h ago     \n"
            " 100.64.1.2     se-b.mesh      Sweden      Stockholm     -                            "
            "              \n"
            "\n"
            "# To view the complete list of exit nodes for a country, use `larkspire exit-node "
            "list --filter=` followed by the country name.\n"
            "# To use an exit node, use `larkspire set --exit-node=` followed by the IP or "
            "hostname.\n");
  (*st.Peer)[key(2)]->CapMap[larkcfg::nodecap::Cap(larkcfg::nodecap::kSuggestExitNode)];
  // The entry just added to the capability map has an empty value, so its presence alone turns on
  // the suggest hint. It belongs to the peer without a country, which the filter removes from the
  // rows, so the hint depends on the whole status and not on the rows shown.
  out = formatExitNodeList(st, "germany", kNow);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("de-a.mesh"), std::string::npos);
  EXPECT_EQ(out->find("se-b.mesh"), std::string::npos);
  EXPECT_TRUE(
      out->ends_with("# To have Larkspire suggest an exit node, use `larkspire exit-node "
                     "suggest`.\n"));

  // A filter that matches nothing is an error that quotes the filter, which tells it apart from a
  // network without exit nodes.
  auto err = formatExitNodeList(st, "Mars", kNow);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().String(), "no exit nodes found for \"Mars\"");
  // This status does hold a peer, but not one that offers to be an exit node, so the error must
  // come from the selection and not from an empty peer map.
  Status none;
  addPeer(none, 1, peer("x.", "100.64.0.9"));
  EXPECT_EQ(formatExitNodeList(none, "", kNow).error().String(), "no exit nodes found");
}

// Offline is what the coordination server says, as status shows it; an idle (not active) node
// that is online is not offline.
TEST(ExitNodeStatusCell, States) {
  const struct {
    bool online, active, exitNode;
    std::string want;
  } cases[] = {
      {false, false, false, "offline"},
      {false, true, false, "offline"},
      {true, false, false, "-"},
      {true, true, false, "-"},
      {true, false, true, "selected"},
      {true, true, true, "selected"},
      {false, false, true, "selected but offline"},
      {false, true, true, "selected but offline"},
  };
  // All eight combinations are covered, and rows that differ only in active expect the same text.
  // LastSeen stays zero, so the offline texts carry no age.
  for (const auto& c : cases) {
    PeerStatus p;
    p.Online = c.online;
    p.Active = c.active;
    p.ExitNode = c.exitNode;
    EXPECT_EQ(exitNodePeerStatus(p, kNow), c.want)
        << "online=" << c.online << " active=" << c.active << " exit=" << c.exitNode;
  }
}

}  // namespace
}  // namespace cmd::larkspire::cli
