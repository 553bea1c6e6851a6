#include "net/netmon/state.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "winapi/errors.h"

#include "net/netmon/testutil_test.h"

namespace net::netmon {
namespace {

using testutil::If;
using testutil::Snap;

Addr A(const char* s) { return base::netip::MustParseAddr(s); }

TEST(UsableTest, AddressClasses) {
  struct Case {
    const char* addr;
    bool v4, v6;
  } cases[] = {
      {"192.168.1.2", true, false},        {"100.100.1.1", true, false},  // mesh IPv4 counts
      {"127.0.0.1", false, false},         {"169.254.3.4", false, false},
      {"2001:db8::1", false, true},        {"fd00::1", false, true},
      {"fd7a:115c:a1e0::1", false, false},  // the mesh's own ULA range
      {"fe80::1", false, false},           {"::1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUsableV4(A(c.addr)), c.v4) << c.addr;
    EXPECT_EQ(isUsableV6(A(c.addr)), c.v6) << c.addr;
  }
}

TEST(UsableTest, TunnelNames) {
  for (const char* n : {"Larkspire", "Brackwood", "larkspire0", "ostrel1", "brackwood-x"}) {
    EXPECT_TRUE(isLarkspireInterface(n)) << n;
  }
  for (const char* n : {"larkspir", "Brackwood0", "eth0", "LARKSPIRE", "xostrel"}) {
    EXPECT_FALSE(isLarkspireInterface(n)) << n;
  }
  winapi::IpAdapterAddresses a;
  a.IfType = winapi::IF_TYPE_PROP_VIRTUAL;
  a.Description = "Brackwood Tunnel";
  EXPECT_FALSE(notLarkspireInterface(a));
  a.Description = "Wintun Userspace Tunnel #2";
  EXPECT_FALSE(notLarkspireInterface(a));
  a.IfType = winapi::IF_TYPE_ETHERNET_CSMACD;
  EXPECT_TRUE(notLarkspireInterface(a));
}

TEST(StateTest, SnapshotFlagsSkipTunnelDownAndLinkLocal) {
  auto s = Snap({If("lo", 1, true, {"127.0.0.1/8", "::1/128"}, FlagLoopback),
                 If("eth0", 2, true, {"169.254.1.2/16", "fe80::1/64"}),
                 If("Brackwood", 3, true, {"100.64.1.1/32", "fd00::5/64"}),
                 If("eth1", 4, false, {"10.0.0.2/24", "2001:db8::2/64"})},
                "eth0", "Intel NIC");
  EXPECT_FALSE(s->HaveV4);
  EXPECT_FALSE(s->HaveV6);
  // Every interface keeps its addresses, sorted.
  ASSERT_EQ(s->InterfaceIPs.at("lo").size(), 2u);
  EXPECT_EQ(s->InterfaceIPs.at("lo")[0].String(), "127.0.0.1/8");
  EXPECT_EQ(s->InterfaceIPs.at("Brackwood").size(), 2u);
  EXPECT_EQ(s->Interface.at("eth0").Desc, "Intel NIC");
  EXPECT_EQ(s->Interface.at("eth1").Desc, "");
  EXPECT_TRUE(s->HasIP(A("10.0.0.2")));
  EXPECT_FALSE(s->HasIP(A("10.0.0.3")));

  auto up = Snap({If("eth1", 4, true, {"10.0.0.2/24", "fd00::2/64"})}, "eth1");
  EXPECT_TRUE(up->HaveV4);
  EXPECT_TRUE(up->HaveV6);
}

TEST(StateTest, ProxyAskedOnlyWithConnectivity) {
  int asked = 0;
  StateSources src;
  src.Proxy = [&] {
    asked++;
    return std::string("http://proxy:3128");
  };
  src.PAC = [&] { return std::string("http://wpad/wpad.dat"); };
  base::Result<DefaultRouteDetails> none = DefaultRouteDetails{};
  auto off = StateFrom({If("eth0", 2, true, {"169.254.1.2/16"})}, none, src);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ((*off)->HTTPProxy, "");
  auto on = StateFrom({If("eth0", 2, true, {"10.1.1.2/16"})}, none, src);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ((*on)->HTTPProxy, "http://proxy:3128");
  EXPECT_EQ((*on)->PAC, "http://wpad/wpad.dat");
  // A failed default-route lookup leaves the field empty.
  base::Result<DefaultRouteDetails> failed = base::Unexpected(base::Errorf("boom"));
  EXPECT_EQ(
      (*StateFrom({If("eth0", 2, true, {"10.1.1.2/16"})}, failed, src))->DefaultRouteInterface, "");
}

TEST(StateTest, EqualAndDiff) {
  auto a = Snap({If("eth0", 2, true, {"10.0.0.2/24"}), If("lo", 1, true, {"127.0.0.1/8"})}, "eth0");
  auto same =
      Snap({If("eth0", 2, true, {"10.0.0.2/24"}), If("lo", 1, true, {"127.0.0.1/8"})}, "eth0");
  EXPECT_TRUE(StatesEqual(a, same));
  EXPECT_EQ(InterfaceDiff(a.get(), same.get()), "");
  EXPECT_TRUE(StatesEqual(StatePtr(), StatePtr()));
  EXPECT_FALSE(StatesEqual(a, StatePtr()));
  EXPECT_EQ(InterfaceDiff(nullptr, a.get()), "old=nil");
  EXPECT_EQ(InterfaceDiff(a.get(), nullptr), "new=nil");

  auto b = Snap({If("eth0", 2, false, {"10.0.0.3/24"}), If("wlan0", 3, true, {"192.168.1.2/24"})},
                "wlan0");
  EXPECT_FALSE(StatesEqual(a, b));
  EXPECT_EQ(InterfaceDiff(a.get(), b.get()),
            "DefaultRoute: \"eth0\"->\"wlan0\"; if eth0 flags: up->0; if lo: removed; "
            "if wlan0: added; ips eth0: [10.0.0.2/24]->[10.0.0.3/24]; ips lo: [127.0.0.1/8]->[]; "
            "ips wlan0: added [192.168.1.2/24]");

  // Address order alone makes states differ (snapshots never differ that way: lists are sorted).
  State x = *a, y = *a;
  y.InterfaceIPs["eth0"] = {*base::netip::ParsePrefix("10.0.0.9/24"),
                            *base::netip::ParsePrefix("10.0.0.2/24")};
  x.InterfaceIPs["eth0"] = {*base::netip::ParsePrefix("10.0.0.2/24"),
                            *base::netip::ParsePrefix("10.0.0.9/24")};
  EXPECT_FALSE(StatesEqual(&x, &y));
}

TEST(StateTest, String) {
  auto s = Snap({If("eth0", 2, true, {"10.0.0.2/24", "fe80::1/64", "2001:db8::2/64"}),
                 If("lo", 1, true, {"127.0.0.1/8"}, FlagLoopback),
                 If("eth1", 4, false, {"192.168.9.9/24"}), If("dummy0", 5, true, {"fe80::2/64"})},
                "eth0", "Uplink");
  EXPECT_EQ(
      s->String(),
      "interfaces.State{defaultRoute=eth0 (Uplink) ifs={eth0:[10.0.0.2/24 2001:db8::2/64 llu6] "
      "eth1:down} v4=true v6=true}");
  EXPECT_EQ(StateString(nullptr), "<nil>");
}

TEST(StateTest, PrefixConversion) {
  Interface i = If("eth0", 2, true, {});
  i.OS->Addrs = {
      NetAddr{NetAddr::Kind::IPNet, A("::ffff:10.0.0.5"), 24, "", ""},  // unmapped
      NetAddr{NetAddr::Kind::IPAddr, A("10.0.0.1"), -1, "", ""},        // bare: /32
      NetAddr{NetAddr::Kind::IPNet, A("10.0.0.7"), 40, "", ""},         // invalid mask: skipped
      NetAddr{NetAddr::Kind::Other, Addr(), -1, "unix", "/tmp/x"},      // other kinds: skipped
  };
  auto ps = InterfacePrefixes(i);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].String(), "10.0.0.1/32");
  EXPECT_EQ(ps[1].String(), "10.0.0.5/24");
}

TEST(StateTest, PACDiscovery) {
  struct Case {
    const char* name;
    base::Result<std::optional<std::string>> answer;
    const char* want;
    const char* logged;  // "" for no line
  } cases[] = {
      {"found", std::optional<std::string>(" http://wpad.corp/wpad.dat\n"),
       "http://wpad.corp/wpad.dat", ""},
      {"empty", std::optional<std::string>("  "), "", ""},
      {"nil", std::optional<std::string>(), "",
       "getPACWindows: unexpected success with nil result"},
      {"invalid", std::optional<std::string>("http://[bad"), "",
       "getPACWindows: invalid URL \"http://[bad\" from winhttp; ignoring"},
      {"autodetect failed", base::Unexpected(winapi::MakeErrno(12180)), "", ""},
      {"other failure", base::Unexpected(winapi::MakeErrno(winapi::ERROR_ACCESS_DENIED)), "",
       "getPACWindows: *winapi::Errno="},
  };
  for (const auto& c : cases) {
    std::string line;
    uint32_t flags = 0;
    auto got = getPACWith(
        [&](uint32_t f) {
          flags = f;
          return c.answer;
        },
        [&](const std::string& l) { line = l; });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(flags, 3u) << c.name;
    EXPECT_TRUE(line.starts_with(c.logged) && (*c.logged || line.empty()))
        << c.name << ": " << line;
  }
  EXPECT_EQ(getPACWith(nullptr, [](const std::string&) {}), "");
}

TEST(StateTest, TunnelIdentityIsNeverSet) {
  EXPECT_EQ(LarkspireInterfaceName().error().String(), "Larkspire interface name not set");
  EXPECT_EQ(LarkspireInterfaceIndex().error().String(), "Larkspire interface index not set");
}

}  // namespace
}  // namespace net::netmon
