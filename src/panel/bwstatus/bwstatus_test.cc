/*
 * Checks the status summary on hand-built statuses, with no daemon involved. The DeviceOf tests
 * run tables of single nodes through naming, address choice and connection state. The Build tests
 * cover the member lookup, device order and DNS-derived Services, and the last test pins the JSON
 * keys. One fixed time serves as now throughout, so the activity limit can be tested to the
 * second.
 */
#include "panel/bwstatus/bwstatus.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/netip/netip.h"

namespace panel::bwstatus {
namespace {

using vav::ipnstate::PeerStatus;
using vav::ipnstate::Status;

// Read once so that a LastWrite computed from it lies exactly the stated distance back; a second
// clock reading could push the 119 s case over the limit.
const base::Time kNow = base::Now();

std::vector<base::netip::Addr> addrs(std::initializer_list<const char*> l) {
  std::vector<base::netip::Addr> v;
  for (const char* s : l) v.push_back(base::netip::MustParseAddr(s));
  return v;
}

// Covers the fallback from DNS name to host name, the removal of the trailing dot, and the
// preference for IPv4 even when an IPv6 address comes first.
TEST(DeviceOf, NamesAndAddresses) {
  struct Case {
    const char* name;
    std::string dns, host;
    std::vector<base::netip::Addr> ips;
    std::string wantName, wantDNS, wantAddr;
  } cases[] = {
      {"three labels", "laptop.acme.ostrel.", "ignored", addrs({"100.64.0.1"}), "laptop",
       "laptop.acme.ostrel", "100.64.0.1"},
      {"no DNS name", "", "myhost", {}, "myhost", "", ""},
      {"IPv6 first", "pc.net.", "", addrs({"fd7a::1", "100.64.0.9"}), "pc", "pc.net", "100.64.0.9"},
      {"IPv6 only", "pc.net.", "", addrs({"fd7a::1"}), "pc", "pc.net", "fd7a::1"},
  };
  for (const auto& c : cases) {
    PeerStatus ps;
    ps.DNSName = c.dns;
    ps.HostName = c.host;
    // The optional is set even when the list is empty, so the "no DNS name" case exercises the
    // test for an empty list, not for an absent one.
    ps.LarkspireIPs = c.ips;
    Device d = DeviceOf(ps, kNow);
    EXPECT_EQ(d.Name, c.wantName) << c.name;
    EXPECT_EQ(d.DNSName, c.wantDNS) << c.name;
    EXPECT_EQ(d.Address, c.wantAddr) << c.name;
  }
}

// The 119 s and 120 s rows sit on either side of the exclusive limit. The offline row is active
// and has both paths, which shows that being offline overrides them.
TEST(DeviceOf, Connection) {
  struct Case {
    const char* name;
    bool online, active;
    base::Duration lastWriteAgo;  // 0: never written
    std::string cur, relay;
    std::string want, wantRelay;
  } cases[] = {
      {"written 119s ago, direct", true, false, 119 * base::Second, "1.2.3.4:5", "", "direct", ""},
      {"written 120s ago", true, false, 120 * base::Second, "1.2.3.4:5", "", "", ""},
      {"active relayed", true, true, {}, "", "fra", "relayed", "fra"},
      {"active direct beats relay", true, true, {}, "1.2.3.4:5", "fra", "direct", ""},
      {"active, no path", true, true, {}, "", "", "", ""},
      {"offline", false, true, {}, "1.2.3.4:5", "fra", "", ""},
      {"idle", true, false, {}, "1.2.3.4:5", "fra", "", ""},
  };
  for (const auto& c : cases) {
    PeerStatus ps;
    ps.Online = c.online;
    ps.Active = c.active;
    // A zero duration leaves LastWrite at its zero value, which DeviceOf reads as never written,
    // so those rows depend on the active flag alone.
    if (c.lastWriteAgo != base::Duration()) ps.LastWrite = kNow.Add(-c.lastWriteAgo);
    ps.CurAddr = c.cur;
    ps.Relay = c.relay;
    Device d = DeviceOf(ps, kNow);
    EXPECT_EQ(d.Connection, c.want) << c.name;
    EXPECT_EQ(d.Relay, c.wantRelay) << c.name;
  }
}

// Builds a status whose Self belongs to user 7. With userKnown false the user map stays unset, so
// the member lookup has nothing to search.
Status withSelf(bool userKnown) {
  Status st;
  st.BackendState = "Running";
  st.RurerUZOSuffix = "acme.ostrel.";
  st.Self = std::make_shared<PeerStatus>();
  st.Self->DNSName = "me.acme.ostrel.";
  st.Self->LarkspireIPs = addrs({"100.64.0.1"});
  // Online, active and with a current address, this node would be "direct" as a peer. That is what
  // gives the test for an empty Connection on Self its meaning.
  st.Self->Online = st.Self->Active = true;
  st.Self->CurAddr = "1.2.3.4:1";
  st.Self->UserID = larkcfg::UserID(7);
  if (userKnown) {
    st.User.emplace();
    (*st.User)[larkcfg::UserID(7)] = {.LoginName = "ann@acme.io", .DisplayName = ""};
  }
  return st;
}

TEST(Build, MemberSelfAndDomain) {
  StatusSummary s = Build(withSelf(true), true, false, kNow);
  EXPECT_EQ(s.BackendState, "Running");
  EXPECT_TRUE(s.SignedIn);
  EXPECT_FALSE(s.AllowIncoming);
  EXPECT_EQ(s.NetworkDomain, "acme.ostrel");
  ASSERT_TRUE(s.Member);
  EXPECT_EQ(s.Member->Name, "ann@acme.io");  // no display name: the login name
  EXPECT_EQ(s.Member->Email, "ann@acme.io");
  ASSERT_TRUE(s.Self);
  EXPECT_EQ(s.Self->Name, "me");
  EXPECT_EQ(s.Self->Connection, "");  // never shown for this device

  EXPECT_FALSE(Build(withSelf(false), true, true, kNow).Member);  // user missing from the map
  // A default status has none of the optional parts, so this shows that Build copes with their
  // absence.
  StatusSummary none = Build(Status{}, false, true, kNow);
  EXPECT_FALSE(none.Member);
  EXPECT_FALSE(none.Self);
  EXPECT_TRUE(none.Devices.empty());
  EXPECT_TRUE(none.Services.empty());
}

// The peers have host names only, so the sort works on names that came through the DeviceOf
// fallback.
TEST(Build, DevicesSortedOnlineFirst) {
  Status st;
  st.Peer.emplace();
  const std::pair<const char*, bool> peers[] = {
      {"b", false}, {"c", true}, {"a", false}, {"d", true}};
  int i = 0;
  for (auto [name, online] : peers) {
    auto ps = std::make_shared<PeerStatus>();
    ps->HostName = name;
    ps->Online = online;
    std::array<uint8_t, 32> raw{};
    // Each peer needs its own key, or a later one would replace an earlier one in the map. The
    // counter makes the first bytes 1 to 4.
    raw[0] = uint8_t(++i);
    (*st.Peer)[types::key::NodePublicFromRaw32(raw)] = ps;
  }
  std::string order;
  for (const auto& d : Build(st, true, true, kNow).Devices) order += d.Name;
  // The online c and d come first, then the offline a and b, each pair by name.
  EXPECT_EQ(order, "cdab");
}

// Six records go in and two come out: the others fall to a repeated short name, a type other than
// A, an unparsable address and an empty first label.
TEST(Build, Services) {
  Status st;
  st.ExtraRecords = std::vector<larkcfg::DNSRecord>{
      {.Name = "web.acme.ostrel.", .Type = "", .Value = "100.64.1.5"},
      {.Name = "web.other.ostrel.", .Type = "A", .Value = "100.64.1.6"},  // "web" already taken
      {.Name = "db.acme.ostrel.", .Type = "A", .Value = "100.100.1.5"},
      {.Name = "v6.acme.ostrel.", .Type = "AAAA", .Value = "fd7a::5"},
      {.Name = "bad.acme.ostrel.", .Type = "A", .Value = "not-an-ip"},
      {.Name = ".acme.ostrel.", .Type = "A", .Value = "100.64.1.7"},  // empty short name
  };
  auto svcs = Build(st, true, true, kNow).Services;
  ASSERT_EQ(svcs.size(), 2u);
  EXPECT_EQ(svcs[0], (Service{"db", "db.acme.ostrel", "100.100.1.5", "tcp", ""}));
  // The address ending in .5 shows that the first "web" record was kept. Its empty type was
  // accepted as an A record.
  EXPECT_EQ(svcs[1], (Service{"web", "web.acme.ostrel", "100.64.1.5", "web", "http://web"}));
}

TEST(Records, JSONKeys) {
  Device d{.Name = "pc", .DNSName = "pc.net", .Address = "100.64.0.1", .OS = "linux"};
  // The empty id and connection, the false flags and the zero byte counts are omitted, while
  // online is written even when false.
  EXPECT_EQ(
      *base::json::Marshal(d),
      R"({"name":"pc","dns_name":"pc.net","address":"100.64.0.1","os":"linux","online":false})");
  EXPECT_EQ(*base::json::Marshal(Member{"Ann", "ann@x", ""}), R"({"name":"Ann","email":"ann@x"})");
  // An empty list must encode as an array and not as null.
  EXPECT_EQ(*base::json::Marshal(std::vector<Device>{}), "[]");
}

}  // namespace
}  // namespace panel::bwstatus
