// Wake-on-LAN: MAC texts, the reported MACs, both entry points over a fake sender, and the real
// raw-socket sender in namespaces of the test's own, read back with tcpdump and tshark.
#include "feature/wakeonlan/wakeonlan.h"

#include <gtest/gtest.h>

#include <map>

#include <set>
#include "base/context.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/json/json.h"
#include "larkcfg/node.h"
#include "larkcfg/peercap/peercap.h"
#include "larkcfg/record_views.h"
#include "testing/httprecorder.h"
#include "testing/nettest/nettest.h"
#include "vav/ipnlocal/peerapi.h"
#include "winapi/wol.h"

namespace feature::wakeonlan {
namespace {

using base::netip::MustParseAddr;
using net::netmon::FlagBroadcast;
using net::netmon::FlagLoopback;
using net::netmon::FlagRunning;
using net::netmon::FlagUp;

// Each row goes through ParseMAC and back out through FormatMAC, so the colon, hyphen and dotted
// spellings must converge on one lower-case colon text. For instance "0000.5e00.5301.0203" is four
// groups of two bytes and yields an 8-byte address. The rejected rows cover 5 and 7 bytes, mixed
// separators, a non-hex digit, a five-digit group and text without separators.
TEST(WakeOnLAN, ParsesAndFormatsMACs) {
  struct Case {
    std::string in;
    std::string want;  // "" when it does not parse
  } cases[] = {
      {"AA:BB:cc:01:02:03", "aa:bb:cc:01:02:03"},
      {"AA-BB-CC-01-02-03", "aa:bb:cc:01:02:03"},
      {"aabb.cc01.0203", "aa:bb:cc:01:02:03"},
      {"00:00:5e:00:53:01:02:03", "00:00:5e:00:53:01:02:03"},
      {"0000.5e00.5301.0203", "00:00:5e:00:53:01:02:03"},
      {std::string("00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"),
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"", ""},
      {"aa:bb:cc:01:02", ""},
      {"aa:bb:cc:01:02:03:04", ""},
      {"aa:bb-cc:01:02:03", ""},
      {"aa:bb:cc:01:02:0g", ""},
      {"aabb.cc01.02033", ""},
      {"aabbcc010203xx", ""},
      {"Auto", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseMAC(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      // ASSERT stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(FormatMAC(*got), c.want);
    }
  }
}

// A non-empty mac has to parse, since the result is dereferenced unchecked; an empty one leaves
// HardwareAddr at its default.
net::netmon::Interface If(std::string name, std::string mac, uint32_t flags) {
  net::netmon::OSInterface os;
  os.Name = std::move(name);
  os.Flags = flags;
  if (!mac.empty()) os.HardwareAddr = *ParseMAC(mac);
  return {.OS = os, .AltAddrs = std::nullopt, .Desc = ""};
}

// The first six interfaces each have a reason to be left out: the loopback flag, a virtual
// machine's prefix, the 02:42 prefix, FlagUp missing, FlagBroadcast missing, and an 8-byte
// address. Only the eth entries added below them may be reported.
TEST(WakeOnLAN, ReportedMACsFollowTheKnob) {
  constexpr uint32_t kOK = FlagUp | FlagBroadcast | FlagRunning;
  net::netmon::InterfaceList list = {
      If("lo", "00:00:00:00:00:01", kOK | FlagLoopback),
      If("vm", "52:54:00:12:34:56", kOK),
      If("docker", "02:42:ac:11:00:02", kOK),
      If("down", "10:00:00:00:00:01", FlagBroadcast | FlagRunning),
      If("p2p", "10:00:00:00:00:02", FlagUp | FlagRunning),
      If("ib", "00:00:5e:00:53:01:02:03", kOK),
  };
  // Twelve usable interfaces, 10:00:00:00:01:00 to 10:00:00:00:01:0b, are two more than "auto"
  // reports, so the limit of ten shows in the result.
  for (int i = 0; i < 12; ++i) {
    list.push_back(If("eth" + std::to_string(i), base::Sprintf("10:00:00:00:01:%02x", i), kOK));
  }
  // The list is captured by reference, so the later resize changes what this callback returns.
  auto ifs = [&]() -> base::Result<net::netmon::InterfaceList> { return list; };
  std::vector<std::string> logged;
  auto logf = [&](std::string l) { logged.push_back(std::move(l)); };

  std::vector<std::string> first10;
  for (int i = 0; i < 10; ++i) first10.push_back(base::Sprintf("10:00:00:00:01:%02x", i));
  EXPECT_EQ(WoLMACsFor("auto", ifs, logf), first10);
  // A failure to list the interfaces gives an empty result; the check on logged further down shows
  // that it is not logged either.
  EXPECT_TRUE(WoLMACsFor(
                  "auto",
                  [] {
                    return base::Result<net::netmon::InterfaceList>(
                        base::Unexpected(base::NewError("x")));
                  },
                  logf)
                  .empty());
  // Drops the twelve eth entries and keeps the six unusable ones, so "auto" now has nothing to
  // report.
  list.resize(6);
  EXPECT_TRUE(WoLMACsFor("auto", ifs, logf).empty());
  for (const char* v : {"", "off", "false"}) EXPECT_TRUE(WoLMACsFor(v, ifs, logf).empty()) << v;
  EXPECT_TRUE(logged.empty());
  // An explicit MAC is reported in normalised form although no interface in the list carries it.
  EXPECT_EQ(WoLMACsFor("AA-BB-CC-01-02-03", ifs, logf),
            std::vector<std::string>{"aa:bb:cc:01:02:03"});
  // The words that turn reporting off are matched by case: "OFF" is taken for a MAC, fails to
  // parse and is logged in quotes.
  EXPECT_TRUE(WoLMACsFor("OFF", ifs, logf).empty());
  EXPECT_EQ(logged, std::vector<std::string>{"invalid MAC \"OFF\""});
}

// Records the sends instead of making them; the addresses named in fail fail.
class FakeSender {
 public:
  // Swaps the process-wide sender for a lambda that holds this object's address, so the object
  // must stay in place until its destructor puts the saved sender back.
  FakeSender() : saved_(SenderForTest()) {
    SenderForTest() = [this](std::span<const uint8_t> mac, base::netip::Addr local) {
      // Recorded before the failure check, so sends counts attempts, including those that then
      // fail.
      sends.push_back(FormatMAC(mac) + " " + local.String());
      if (fail.contains(local.String())) return base::NewError("send failed");
      return base::Error();
    };
  }
  ~FakeSender() { SenderForTest() = saved_; }
  std::vector<std::string> sends;
  std::set<std::string> fail;

 private:
  Sender saved_;
};

net::netmon::State TwoLANs() {
  net::netmon::State st;
  auto P = [](std::string_view s) { return *base::netip::ParsePrefix(s); };
  st.InterfaceIPs["eth1"] = {P("10.98.1.2/24"), P("fd00::2/64")};
  st.InterfaceIPs["eth0"] = {P("fd00:1::2/64"), P("10.98.0.2/24"), P("10.98.0.3/24")};
  st.InterfaceIPs["v6only"] = {P("fd00:2::2/64")};
  st.InterfaceIPs["lo"] = {P("127.0.0.1/8"), P("::1/128")};
  return st;
}

struct Reply {
  int code;
  std::string body;
};

// Runs one control request through serveC2NWoL. The query always goes in the URL; a non-empty body
// is sent as a form as well, so a test can supply MACs by either route or both.
Reply C2N(const net::netmon::State* st, std::string query, std::string body = "") {
  auto r = base::http::NewRequest(base::Background(), "POST", "http://local/wol?" + query,
                                  body.empty() ? nullptr : base::http::BodyOf(body));
  // Marks the body as a form, so that its mac fields are parsed along with those of the query.
  if (!body.empty()) r->Header.Set("Content-Type", "application/x-www-form-urlencoded");
  ::testing::http::Recorder w;
  serveC2NWoL(st, w, *r);
  return {w.code, w.body};
}

// Two MACs on two IPv4 interfaces make four sends. They go out MAC by MAC, with the form body's
// MAC ahead of the query's, while SentTo comes back ordered by interface name, which is why eth0
// appears twice before eth1.
TEST(WakeOnLAN, ControlRequestsBroadcastEachMACOnEveryIPv4Interface) {
  FakeSender fake;
  const net::netmon::State st = TwoLANs();
  Reply a = C2N(&st, "mac=aa:bb:cc:01:02:03", "mac=AA-BB-CC-04-05-06");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, R"({"SentTo":["eth0","eth0","eth1","eth1"],"Errors":null})"
                    "\n");
  EXPECT_EQ(fake.sends, (std::vector<std::string>{
                            "aa:bb:cc:04:05:06 10.98.0.2", "aa:bb:cc:04:05:06 10.98.1.2",
                            "aa:bb:cc:01:02:03 10.98.0.2", "aa:bb:cc:01:02:03 10.98.1.2"}));

  fake.sends.clear();
  // Sends from eth0's address now fail; eth1 must still be tried and reported.
  fake.fail = {"10.98.0.2"};
  struct Case {
    std::string query;
    int code;
    std::string body;
    // Attempts expected at the sender. A single bad MAC rejects the whole request before anything
    // is sent, hence 0 beside a valid one. An 8-byte MAC does parse, but is refused once per IPv4
    // interface without reaching the sender: two errors, 0 sends.
    size_t sends;
  } cases[] = {
      {"mac=aa:bb:cc:01:02:03", 200,
       R"({"SentTo":["eth1"],"Errors":["send failed"]})"
       "\n",
       2},
      {"mac=aa:bb:cc:01:02:03&mac=nope", 400, "bad 'mac' param\n", 0},
      {"", 200,
       R"({"SentTo":null,"Errors":null})"
       "\n",
       0},
      {"mac=0000.5e00.5301.0203", 200,
       R"({"SentTo":null,"Errors":["wol: bad MAC address","wol: bad MAC address"]})"
       "\n",
       0},
  };
  for (const Case& c : cases) {
    fake.sends.clear();
    Reply r = C2N(&st, c.query);
    EXPECT_EQ(r.code, c.code) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(fake.sends.size(), c.sends) << c.query;
  }
  // Without a snapshot the control entry still writes a WakeResult and puts the reason in Errors,
  // where the peer entry answers 500.
  Reply none = C2N(nullptr, "mac=aa:bb:cc:01:02:03");
  EXPECT_EQ(none.body, R"({"SentTo":null,"Errors":["no interface state"]})"
                       "\n");
}

// Rows fail at successively later checks: permission, method, presence of a MAC, its syntax, then
// the interface state. The first row also has the wrong method, so its 403 proves that permission
// is checked first. Only the first mac value counts: an empty one is "missing" even when a valid
// one follows.
TEST(WakeOnLAN, PeerRequestsAreCheckedInOrder) {
  FakeSender fake;
  const net::netmon::State st = TwoLANs();
  struct Case {
    bool allowed;
    bool state;
    std::string method, query;
    int code;
    std::string body;
  } cases[] = {
      {false, true, "GET", "mac=aa:bb:cc:01:02:03", 403, "no WoL access\n"},
      {true, true, "GET", "mac=aa:bb:cc:01:02:03", 405, "bad method\n"},
      {true, true, "POST", "", 400, "missing 'mac' param\n"},
      {true, true, "POST", "mac=&mac=aa:bb:cc:01:02:03", 400, "missing 'mac' param\n"},
      {true, true, "POST", "mac=zz", 400, "bad 'mac' param\n"},
      {true, false, "POST", "mac=aa:bb:cc:01:02:03", 500, "failed to get interfaces state\n"},
      {true, true, "POST", "mac=aa:bb:cc:01:02:03&mac=aa:bb:cc:04:05:06", 200,
       R"({"SentTo":["eth0","eth1"],"Errors":null})"
       "\n"},
  };
  for (const Case& c : cases) {
    auto r = base::http::NewRequest(base::Background(), c.method, "http://peer/v0/wol?" + c.query,
                                    nullptr);
    ::testing::http::Recorder w;
    servePeerAPIWoL(c.allowed, c.state ? &st : nullptr, w, *r);
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.query;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.query;
  }
  // Total over all rows: only the last one sends, its first MAC on eth0 and eth1. Its second MAC
  // is ignored, and the refused requests sent nothing.
  EXPECT_EQ(fake.sends.size(), 2u);
}

// A peer as the peer API describes it.
class FakePeer final : public ipnlocal::PeerAPIHandler {
 public:
  // The file-send capability is always present, so a row without the wake capability also shows
  // that holding some other capability does not grant waking.
  FakePeer(bool unsignedOnly, bool selfUntagged, bool cap) : selfUntagged_(selfUntagged) {
    auto n = std::make_shared<larkcfg::Node>();
    n->UnsignedPeerAPIOnly = unsignedOnly;
    peer_ = larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(std::move(n)));
    if (cap) caps_[larkcfg::peercap::Cap(larkcfg::peercap::kWakeOnLan)] = std::nullopt;
    caps_[larkcfg::peercap::Cap(larkcfg::peercap::kFileSend)] = std::nullopt;
  }
  bool CanDebug() const override { return false; }
  bool IsSelfUntagged() const override { return selfUntagged_; }
  // Aborts if called, so the permission decision has to be made from the peer's own data.
  ipnlocal::LocalBackend& LocalBackend() const override { std::abort(); }
  types::logger::Logf Logf() const override { return {}; }
  const larkcfg::NodeView& Peer() const override { return peer_; }
  larkcfg::PeerCapMap PeerCaps() const override { return caps_; }
  const base::netip::AddrPort& RemoteAddr() const override { return addr_; }
  const larkcfg::NodeView& Self() const override { return peer_; }

 private:
  bool selfUntagged_;
  larkcfg::NodeView peer_;
  larkcfg::PeerCapMap caps_;
  base::netip::AddrPort addr_;
};

// Either grant is enough by itself, but UnsignedPeerAPIOnly overrides both, as the fourth row
// shows with everything set.
TEST(WakeOnLAN, WhoMayWake) {
  struct Case {
    bool unsignedOnly, selfUntagged, cap, want;
  } cases[] = {
      {false, false, false, false},
      {false, true, false, true},  // the same user, untagged on both sides
      {false, false, true, true},  // the capability
      {true, true, true, false},   // a record marked for the unsigned peer API only
      {true, false, true, false},
  };
  for (const Case& c : cases) {
    FakePeer p(c.unsignedOnly, c.selfUntagged, c.cap);
    EXPECT_EQ(canWakeOnLAN(p), c.want) << c.unsignedOnly << c.selfUntagged << c.cap;
  }
}

// The real sender in a namespace: each IPv4 interface carries one 102-byte magic packet per
// MAC to 255.255.255.255 port 0 from its own address; the IPv6-only one carries none.
TEST(WakeOnLANRoot, SendsMagicPacketsOutOfEachInterface) {
  LK_NETTEST_REQUIRE_ROOT();
  if (testing::nettest::Shell("command -v tshark && command -v tcpdump").first != 0) {
    GTEST_SKIP() << "skipped: needs tshark and tcpdump";
  }
  auto ns = testing::nettest::Netns::New("oa");
  auto lan = testing::nettest::Netns::New("ob");
  ASSERT_TRUE(ns && lan);
  // The near ends, in ns, carry the addresses and are the interfaces the sender should find; the
  // far ends in lan get none.
  testing::nettest::Veth(ns.get(), "d0", "10.98.0.1/24", lan.get(), "s0", "");
  testing::nettest::Veth(ns.get(), "d1", "10.98.1.1/24", lan.get(), "s1", "");
  testing::nettest::Veth(ns.get(), "d6", "fd00:98::1/64", lan.get(), "s6", "");
  std::map<std::string, std::unique_ptr<testing::nettest::Capture>> caps;
  for (const char* i : {"d0", "d1", "d6"})
    caps[i] = testing::nettest::Capture::Start(*ns, i, "udp");
  Reply got;
  // The snapshot and the sends must both happen inside the namespace, so that d0, d1 and d6 are
  // the interfaces listed and the raw sockets open there. The captures are already running by
  // then.
  ns->RunIn([&] {
    auto st = net::netmon::GetState();
    ASSERT_TRUE(st) << st.error().String();
    got = C2N(st->get(), "mac=aa:bb:cc:01:02:03&mac=10:00:00:00:00:01");
  });
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, R"({"SentTo":["d0","d0","d1","d1"],"Errors":null})"
                      "\n");

  // A magic packet written out by hand: six 0xff bytes, then the MAC sixteen times.
  auto magic = [](std::string hexMAC) {
    std::string p = "ffffffffffff";
    for (int i = 0; i < 16; i++) p += hexMAC;
    return p;
  };
  // Fields are source, destination, port, UDP length and payload. The length 110 is the 8-byte UDP
  // header plus 6 + 16 * 6 = 102 bytes of payload.
  const std::map<std::string, std::string> want = {
      {"d0", "10.98.0.1 255.255.255.255 0 110 " + magic("aabbcc010203") + "\n" +
                 "10.98.0.1 255.255.255.255 0 110 " + magic("100000000001") + "\n"},
      {"d1", "10.98.1.1 255.255.255.255 0 110 " + magic("aabbcc010203") + "\n" +
                 "10.98.1.1 255.255.255.255 0 110 " + magic("100000000001") + "\n"},
      {"d6", ""},
  };
  for (auto& [name, cap] : caps) {
    const std::string pcap = cap->Stop();
    // Turns tshark's tabs into spaces and drops any colons, so the output compares directly with
    // the plain hex built above.
    auto [rc, out] = testing::nettest::Shell(
        "tshark -r " + pcap +
        " -Y wol -T fields -e ip.src -e ip.dst -e udp.dstport -e udp.length -e udp.payload "
        "2>/dev/null | tr '\\t' ' ' | tr -d ':'");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, want.at(name)) << name;
  }
}

}  // namespace
}  // namespace feature::wakeonlan
