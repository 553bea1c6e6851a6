#include "vav/ipnlocal/engine_config.h"

#include <gtest/gtest.h>

#include "control/controlknobs/controlknobs.h"
#include "types/key/node.h"

namespace ipnlocal {
namespace {

using base::netip::MustParseAddr;
using larkcfg::Node;
using larkcfg::NodeView;

Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

std::vector<std::string> Strings(const std::optional<std::vector<Prefix>>& ps) {
  std::vector<std::string> out;
  if (ps) {
    for (const Prefix& p : *ps) out.push_back(p.String());
  }
  return out;
}

struct Logs {
  std::vector<std::string> lines;
  types::logger::Logf Logf() {
    return [this](std::string_view f, std::span<const types::logger::Arg> args) {
      lines.push_back(types::logger::FormatLine(f, args));
    };
  }
  bool Has(std::string_view want) const {
    for (const auto& l : lines) {
      if (l.find(want) != std::string::npos) return true;
    }
    return false;
  }
};

types::netmap::NetworkMap MapWithSelf(std::vector<std::string> addrs) {
  Node self;
  std::vector<Prefix> ps;
  for (const auto& a : addrs) ps.push_back(P(a));
  self.Addresses = ps;
  types::netmap::NetworkMap nm;
  nm.SelfNode = NodeView(std::make_shared<const Node>(self));
  return nm;
}

routerConfigExtras Extras(Logs& logs) {
  routerConfigExtras x;
  x.Logf = logs.Logf();
  x.OSRoutes = {P("100.64.0.7/32"), P("10.5.0.0/16"), P("100.64.0.2/32")};
  x.Interfaces = [] {
    return base::Result<InternalExternal>(
        InternalExternal{{P("127.0.0.0/8"), P("172.20.0.0/20")}, {P("192.168.1.0/24")}});
  };
  return x;
}

TEST(RouterConfig, FieldsWithoutExitNode) {
  Logs logs;
  auto nm = MapWithSelf({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  nm.AllCaps = util::set::Set<std::string>::Of(std::string("disable-linux-cgnat-drop-rule"));
  vav::Prefs p = *vav::NewPrefs();
  p.AdvertiseRoutes = std::vector<Prefix>{P("::ffff:10.9.0.0/112"), P("192.168.7.0/24")};
  p.NoSNAT = true;
  p.NoStatefulFiltering.Set(false);
  auto x = Extras(logs);
  x.CapForcedNetfilter = "nftables";
  p.NetfilterKind = "iptables";
  x.ExtraRoutes = [] { return std::vector<Prefix>{P("198.51.100.0/24")}; };
  wgengine::wgcfg::Config cfg = wireGuardConfigFor(p, nm);
  auto rc = routerConfigFor(cfg, p, nm, x);
  EXPECT_EQ(Strings(rc.LocalAddrs),
            (std::vector<std::string>{"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}));
  EXPECT_EQ(Strings(rc.Routes),
            (std::vector<std::string>{"10.5.0.0/16", "100.64.0.2/32", "100.64.0.7/32",
                                      "100.100.100.100/32", "fd7a:115c:a1e0::53/128",
                                      "198.51.100.0/24"}));
  // ::ffff:10.9.0.0/112 keeps its 112 bits when unmapped, which is no IPv4 prefix.
  ASSERT_TRUE(rc.SubnetRoutes.has_value());
  EXPECT_FALSE((*rc.SubnetRoutes)[0].IsValid());
  EXPECT_EQ((*rc.SubnetRoutes)[1], P("192.168.7.0/24"));
  EXPECT_FALSE(rc.LocalRoutes.has_value());
  EXPECT_FALSE(rc.SNATSubnetRoutes);
  EXPECT_TRUE(rc.StatefulFiltering);
  EXPECT_EQ(rc.NetfilterKind, "iptables");
  EXPECT_TRUE(logs.Has("nodeattr netfilter preference nftables overridden by c2n pref iptables"));
  EXPECT_TRUE(rc.RemoveCGNATDropRule);
  EXPECT_EQ(rc.NewMTU, 0);
}

TEST(RouterConfig, ExitNodeLANAccess) {
  auto nm = MapWithSelf({"fd7a:115c:a1e0::1/128"});
  struct {
    bool lan;
    std::vector<std::string> routes, local;
  } cases[] = {
      {false,
       {"0.0.0.0/0", "::/0", "192.168.1.0/24", "fd7a:115c:a1e0::53/128"},
       {"127.0.0.0/8", "172.20.0.0/20"}},
      {true,
       {"0.0.0.0/0", "::/0", "fd7a:115c:a1e0::53/128"},
       {"127.0.0.0/8", "172.20.0.0/20", "192.168.1.0/24"}},
  };
  for (const auto& c : cases) {
    Logs logs;
    auto x = Extras(logs);
    x.OSRoutes = {P("0.0.0.0/0")};  // already present: not added twice
    vav::Prefs p = *vav::NewPrefs();
    p.ExitNodeID = larkcfg::StableNodeID("exit");
    p.ExitNodeAllowLANAccess = c.lan;
    auto rc = routerConfigFor(wireGuardConfigFor(p, nm), p, nm, x);
    EXPECT_EQ(Strings(rc.Routes), c.routes) << c.lan;
    EXPECT_EQ(Strings(rc.LocalRoutes), c.local) << c.lan;
    EXPECT_TRUE(logs.Has("allowing exit node access to local IPs: ")) << c.lan;
  }

  Logs logs;
  auto x = Extras(logs);
  x.Interfaces = [] {
    return base::Result<InternalExternal>(base::Unexpected(base::NewError("no netlink")));
  };
  vav::Prefs p = *vav::NewPrefs();
  p.ExitNodeIP = MustParseAddr("100.64.0.5");
  auto rc = routerConfigFor(wireGuardConfigFor(p, nm), p, nm, x);
  EXPECT_TRUE(logs.Has("failed to discover interface ips: no netlink"));
  EXPECT_TRUE(rc.LocalRoutes.has_value() && rc.LocalRoutes->empty());
}

TEST(WireGuardConfig, ForeignNodeKeyBecomesZero) {
  auto nm = MapWithSelf({"100.64.0.1/32"});
  auto key = types::key::NewNode();
  vav::Prefs p = *vav::NewPrefs();
  p.Persist = std::make_shared<types::persist::Persist>();
  p.Persist->PrivateNodeKey = key;
  nm.NodeKey = key.Public();
  auto cfg = wireGuardConfigFor(p, nm);
  EXPECT_EQ(cfg.PrivateKey.Public(), key.Public());
  EXPECT_EQ(cfg.Addresses, std::vector<Prefix>{P("100.64.0.1/32")});
  nm.NodeKey = types::key::NewNode().Public();
  EXPECT_TRUE(wireGuardConfigFor(p, nm).PrivateKey.IsZero());
}

TEST(ViaTargets, AllowLocalKnobAndPolicy) {
  auto [set, err] = generateViaTargetAdditions(" 192.168.1.0/24, fe80::1 ,,127.0.0.1-127.0.0.3, x");
  ASSERT_TRUE(set.has_value());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(),
            "rejecting LK_4VIA6_ALLOW_LOCAL address fe80::1: not IPv4\n"
            "rejecting LK_4VIA6_ALLOW_LOCAL value \"x\": not a range, prefix, or address");
  EXPECT_TRUE(set->Contains(MustParseAddr("192.168.1.200")));
  auto [none, noErr] = generateViaTargetAdditions("  ");
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(noErr);
  auto [six, sixErr] = generateViaTargetAdditions("::1-::2,fd00::/8");
  EXPECT_EQ(sixErr.String(),
            "rejecting LK_4VIA6_ALLOW_LOCAL range ::1-::2: not IPv4\n"
            "rejecting LK_4VIA6_ALLOW_LOCAL prefix fd00::/8: not IPv4");

  struct {
    const char* ip;
    bool plain, withSet;
  } cases[] = {
      {"192.168.1.10", true, true}, {"127.0.0.1", false, true},
      {"127.0.0.9", false, false},  {"224.0.0.1", false, false},
      {"0.0.0.0", false, false},    {"255.255.255.255", false, false},
      {"100.64.0.1", false, false}, {"169.254.1.1", false, false},
      {"8.8.8.8", true, true},      {"::1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viaTargetAllowedWith(nullptr, MustParseAddr(c.ip)), c.plain) << c.ip;
    EXPECT_EQ(viaTargetAllowedWith(&*set, MustParseAddr(c.ip)), c.withSet) << c.ip;
  }
}

TEST(OneCGNATRoute, ExplicitKnobElseFalse) {
  Logs logs;
  EXPECT_FALSE(shouldUseOneCGNATRoute(logs.Logf(), nullptr, "windows"));
  control::controlknobs::Knobs k;
  EXPECT_FALSE(shouldUseOneCGNATRoute(logs.Logf(), &k, "windows"));
  k.OneCGNAT.Store(true);
  EXPECT_TRUE(shouldUseOneCGNATRoute(logs.Logf(), &k, "windows"));
  EXPECT_TRUE(logs.Has("shouldUseOneCGNATRoute: explicit=true"));
}

TEST(DataPlanePeerRoutes, MeshAddressesOnlyWithAttrs) {
  auto nm = MapWithSelf({"10.0.0.1/32", "100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  auto table = net::routemanager::TableBuilder().Build();
  auto none = dataPlanePeerRoutesFor(&nm, false, table);
  EXPECT_FALSE(none.Own4.IsValid());
  EXPECT_FALSE(none.Table);
  auto got = dataPlanePeerRoutesFor(&nm, true, table);
  EXPECT_EQ(got.Own4, MustParseAddr("100.64.0.1"));
  EXPECT_EQ(got.Own6, MustParseAddr("fd7a:115c:a1e0::1"));
  EXPECT_EQ(got.Table, table);
}

}  // namespace
}  // namespace ipnlocal
