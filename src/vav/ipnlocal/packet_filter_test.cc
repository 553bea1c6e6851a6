/*
 * Exercises the address sets, interface-route helpers and filter derivation through fixed inputs,
 * then repeats key checks with real packets and real interfaces. Small builders turn text into
 * prefixes, interfaces, rules and peers. A fixture holds a map, peers, preferences and a recording
 * engine, and hands them out as a filterEnv, so a test edits the fixture, takes a new Env() and
 * calls updateFilter before asking the engine for verdicts. The inputs remembered in last_ carry
 * over from call to call and decide whether a reinstall is expected. The last two tests depend on
 * scapy and on root, and skip themselves without them.
 */
#include "vav/ipnlocal/packet_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "health/tracker.h"
#include "larkcfg/filter.h"
#include "testing/tmpdir.h"
#include "util/eventbus/bus.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/recording_engine_test.h"
#include "wgengine/filter/rules.h"

namespace ipnlocal {
namespace {

using base::netip::MustParseAddr;
using larkcfg::Node;
using larkcfg::NodeView;
using net::netmon::Interface;
using net::netmon::InterfaceList;
using net::netmon::NetAddr;
using net::netmon::OSInterface;
using wgengine::filter::Response;

Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }
Addr A(std::string_view s) { return MustParseAddr(s); }

std::vector<std::string> Strings(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const Prefix& p : ps) out.push_back(p.String());
  return out;
}

// Each entry of addrs is a host address with its network length, not a masked network. FlagUp is
// set on every interface built here; flags adds to it.
Interface Iface(std::string name, std::vector<std::string> addrs, uint32_t flags = 0,
                std::vector<uint8_t> hw = {}) {
  OSInterface os;
  os.Name = std::move(name);
  os.Flags = net::netmon::FlagUp | flags;
  os.HardwareAddr = std::move(hw);
  for (const auto& a : addrs) {
    Prefix p = P(a);
    os.Addrs.push_back(NetAddr{NetAddr::Kind::IPNet, p.Addr(), p.Bits(), "", ""});
  }
  return Interface{std::move(os), std::nullopt, ""};
}

// A conversion error is recorded as a test failure but does not stop the test; the caller then
// goes on with an empty match list.
std::vector<wgengine::filter::filtertype::Match> Matches(std::vector<larkcfg::FilterRule> rules) {
  auto [ms, err] = wgengine::filter::MatchesFromFilterRules(rules);
  EXPECT_FALSE(err) << err.String();
  return ms ? *ms : std::vector<wgengine::filter::filtertype::Match>{};
}

// The port range is the single port given, both ends inclusive. No protocol is named, and the
// scapy test expects such a rule to admit UDP as well as TCP.
larkcfg::FilterRule Rule(std::vector<std::string> srcs, std::string dst, uint16_t port) {
  larkcfg::FilterRule r;
  r.SrcIPs = std::move(srcs);
  r.DstPorts.push_back({dst, std::nullopt, {port, port}});
  return r;
}

// The same prefixes serve as the node's own addresses and as its allowed IPs. Setting unsigned_
// makes the peer one that failed the network-lock check, which is what the unlocked-peer tests
// turn on.
NodeView Peer(int id, std::vector<std::string> allowed, bool unsigned_ = false) {
  Node n;
  n.ID = larkcfg::NodeID(id);
  n.StableID = larkcfg::StableNodeID(base::Sprintf("n%d", id));
  std::vector<Prefix> ps;
  for (const auto& a : allowed) ps.push_back(P(a));
  n.Addresses = ps;
  n.AllowedIPs = ps;
  n.UnsignedPeerAPIOnly = unsigned_;
  return NodeView(std::make_shared<const Node>(std::move(n)));
}

TEST(IPSet, BuildsInOrderAndListsMinimalPrefixes) {
  IPSetBuilder b;
  b.AddPrefix(P("10.0.0.0/8"));
  b.RemovePrefix(P("10.128.0.0/9"));
  b.Add(A("10.200.0.1"));
  b.AddPrefix(P("11.0.0.0/8"));  // adjacent ranges merge but stay two prefixes
  b.AddPrefix(P("fd00::/64"));
  // Removes the lower half of the /64. What is left has the first host bit set, hence
  // fd00::8000:0:0:0/65.
  b.RemovePrefix(P("fd00::/65"));
  IPSet s = b.Build();
  EXPECT_EQ(Strings(s.Prefixes()), (std::vector<std::string>{"10.0.0.0/9", "10.200.0.1/32",
                                                             "11.0.0.0/8", "fd00::8000:0:0:0/65"}));
  EXPECT_TRUE(s.Contains(A("10.1.2.3")));
  EXPECT_FALSE(s.Contains(A("10.128.0.1")));
  EXPECT_TRUE(s.Contains(A("10.200.0.1")));
  EXPECT_FALSE(s.Contains(A("::ffff:10.1.2.3")));  // a mapped address is IPv6
  EXPECT_TRUE(s.OverlapsPrefix(P("10.200.0.0/24")));
  EXPECT_FALSE(s.OverlapsPrefix(P("12.0.0.0/8")));

  IPSetBuilder all;
  all.AddPrefix(P("0.0.0.0/0"));
  all.AddPrefix(P("::/0"));
  EXPECT_EQ(Strings(all.Build().Prefixes()), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  // The two removals hit the extreme ends of the number range, the top of IPv4 and the bottom of
  // IPv6, where stepping one past a bound would overflow or wrap.
  all.Remove(A("255.255.255.255"));
  all.Remove(A("::"));
  EXPECT_EQ(all.Build().Prefixes().size(), 32u + 128u);
}

// Advertising a default route on a machine with a public interface network admits every other
// public address and the machine's own, never the rest of its network, private ranges or the
// mesh.
TEST(ShrinkDefaultRoute, KeepsHostAddressesDropsLocalAndFixedRanges) {
  InterfaceList ifs = {Iface("eth0", {"203.0.113.5/24", "fe80::1/64"}),
                       Iface("lan", {"192.168.1.10/24"}),
                       Iface("mesh", {"100.64.0.1/32", "100.100.0.9/10"}),
                       Iface("lo", {"127.0.0.1/8"}, net::netmon::FlagLoopback)};
  InterfaceRoutes ir = interfaceRoutesFrom(ifs);
  EXPECT_EQ(
      Strings(ir.Routes.Prefixes()),
      (std::vector<std::string>{"127.0.0.0/8", "192.168.1.0/24", "203.0.113.0/24", "fe80::/64"}));
  auto got = shrinkDefaultRoute(P("0.0.0.0/0"), ir.Routes, ir.HostIPs);
  ASSERT_TRUE(got.has_value());
  struct {
    const char* ip;
    bool in;
  } cases[] = {{"8.8.8.8", true},       {"203.0.113.5", true}, {"203.0.113.6", false},
               {"203.0.112.255", true}, {"10.1.2.3", false},   {"192.168.1.10", false},
               {"172.16.0.1", false},   {"100.64.0.1", false}, {"169.254.1.1", false},
               {"224.0.0.1", false},    {"127.0.0.2", false},  {"2001:db8::1", false}};
  for (const auto& c : cases) EXPECT_EQ(got->Contains(A(c.ip)), c.in) << c.ip;

  auto six = shrinkDefaultRoute(P("::/0"), ir.Routes, ir.HostIPs);
  ASSERT_TRUE(six.has_value());
  EXPECT_TRUE(six->Contains(A("2001:db8::1")));
  // ff02::1 and the fd7a address are on no interface network in Routes, so only the fixed ranges
  // can remove them.
  for (const char* ip : {"fe80::2", "ff02::1", "fd7a:115c:a1e0::1"}) {
    EXPECT_FALSE(six->Contains(A(ip))) << ip;
  }
}

TEST(InternalAndExternalInterfaces, LoopbackAndHyperVAreInternal) {
  InterfaceList ifs = {
      Iface("lo", {"127.0.0.1/8", "::1/128"}, net::netmon::FlagLoopback),
      Iface("vEthernet", {"172.20.0.1/20"}, 0, {0x00, 0x15, 0x5d, 1, 2, 3}),
      Iface("eth0", {"192.168.1.10/24", "192.168.1.11/24", "2001:db8::5/64"}, 0,
            {0x00, 0x15, 0x5e, 1, 2, 3}),
      Iface("short-hw", {"10.9.0.1/16"}, 0, {0x00, 0x15, 0x5d}),
      Iface("mesh", {"100.64.0.1/10", "fd7a:115c:a1e0::1/48"}),
  };
  auto win = internalAndExternalInterfacesFrom(ifs, "windows");
  ASSERT_TRUE(win.has_value());
  EXPECT_EQ(Strings(win->Internal), (std::vector<std::string>{"127.0.0.0/8", "172.20.0.0/20"}));
  EXPECT_EQ(Strings(win->External),
            (std::vector<std::string>{"10.9.0.0/16", "192.168.1.0/24", "2001:db8::/64"}));
  auto lin = internalAndExternalInterfacesFrom(ifs, "linux");
  ASSERT_TRUE(lin.has_value());
  EXPECT_EQ(Strings(lin->Internal), (std::vector<std::string>{"127.0.0.0/8"}));
}

TEST(PacketFilterPermitsUnlockedNodes, Cases) {
  auto toAll = Matches({Rule({"100.64.0.9"}, "*", 22)});
  auto fromOther = Matches({Rule({"100.64.0.2"}, "*", 22)});
  peerMap locked = {{larkcfg::NodeID(9), Peer(9, {"100.64.0.9/32"})}};
  peerMap unlocked = {{larkcfg::NodeID(9), Peer(9, {"100.64.0.9/32"}, true)}};
  EXPECT_FALSE(packetFilterPermitsUnlockedNodes(locked, toAll));
  EXPECT_TRUE(packetFilterPermitsUnlockedNodes(unlocked, toAll));
  EXPECT_FALSE(packetFilterPermitsUnlockedNodes(unlocked, fromOther));
  EXPECT_FALSE(packetFilterPermitsUnlockedNodes(unlocked, {}));
}

TEST(AddServiceIPs, ReadsServiceHostCapability) {
  Node self;
  self.CapMap["service-host"] = std::vector<base::json::RawMessage>{
      base::json::RawMessage(R"({"svc:web":["100.65.0.1","fd7a:115c:a1e0::99"]})")};
  IPSetBuilder b;
  ASSERT_FALSE(addServiceIPs(b, NodeView(std::make_shared<const Node>(self))));
  EXPECT_EQ(Strings(b.Build().Prefixes()),
            (std::vector<std::string>{"100.65.0.1/32", "fd7a:115c:a1e0::99/128"}));
  // The capability's value must be an object from service name to address list, so an array fails
  // to decode and the error comes back. An absent self node, below, is no error.
  self.CapMap["service-host"] = std::vector<base::json::RawMessage>{base::json::RawMessage("[1]")};
  EXPECT_TRUE(addServiceIPs(b, NodeView(std::make_shared<const Node>(self))));
  EXPECT_FALSE(addServiceIPs(b, NodeView()));
}

// A backend's worth of filter state over a recording engine.
class FilterFixture : public ::testing::Test {
 protected:
  FilterFixture() : health_(health::NewTracker(bus_, nullptr)) {
    Node self;
    self.ID = larkcfg::NodeID(1);
    self.Addresses = std::vector<Prefix>{P("100.64.0.1/32"), P("fd7a:115c:a1e0::1/128")};
    nm_.SelfNode = NodeView(std::make_shared<const Node>(self));
    nm_.PacketFilter = Matches(
        {Rule({"100.64.0.2", "fd7a:115c:a1e0::2"}, "*", 22), Rule({"*"}, "100.64.0.1", 443)});
    peers_ = {{larkcfg::NodeID(2), Peer(2, {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"})}};
    auto p = vav::NewPrefs();
    p->ShieldsUp = false;
    prefs_ = p->View();
  }
  // The bus's router and clients refer to one another: only Close ends them.
  ~FilterFixture() override { bus_->Close(); }

  // The env points into the fixture and its callbacks capture this, so it must not outlive the
  // fixture. The map pointer and the preferences are taken at the call: after changing haveMap_ or
  // prefs_, ask for a new one.
  filterEnv Env() {
    filterEnv env;
    env.Logf = [this](std::string_view f, std::span<const types::logger::Arg> args) {
      logs_.push_back(types::logger::FormatLine(f, args));
    };
    env.NetMap = haveMap_ ? &nm_ : nullptr;
    // Reads peers_ when called, so a peer swapped in later is seen by the next derivation.
    env.UnlockedNodesPermitted = [this](std::span<const wgengine::filter::filtertype::Match> ms) {
      return packetFilterPermitsUnlockedNodes(peers_, ms);
    };
    env.Prefs = prefs_;
    env.Health = health_.get();
    env.Engine = &engine_;
    // Fixed interface facts keep the results independent of the machine running the test. The
    // host's own address is 203.0.113.5.
    env.GetInterfaceRoutes = [] {
      return base::Result<InterfaceRoutes>(
          interfaceRoutesFrom({Iface("eth0", {"203.0.113.5/24"})}));
    };
    env.SetFilter = [this](std::shared_ptr<const wgengine::filter::Filter> f) {
      engine_.SetFilter(std::move(f));
    };
    return env;
  }

  // Replaces the fixture's view, so it has to run before the Env() that should carry the change.
  void SetPrefs(const std::function<void(vav::Prefs&)>& edit) {
    auto p = prefs_.AsStruct();
    edit(*p);
    prefs_ = p->View();
  }

  // Searches everything logged since the test began. The lines are not cleared between updates, so
  // a match may come from an earlier updateFilter.
  bool Logged(std::string_view want) const {
    for (const auto& l : logs_) {
      if (l.find(want) != std::string::npos) return true;
    }
    return false;
  }

  // Asks the filter now installed in the engine, so an updateFilter must have come first.
  Response Check(std::string_view src, std::string_view dst, uint16_t port) {
    return engine_.GetFilter()->CheckTCP(A(src), A(dst), port);
  }

  // Declared ahead of health_ because members are initialised in declaration order and the tracker
  // is constructed from the bus.
  std::shared_ptr<util::eventbus::Bus> bus_ = util::eventbus::New();
  std::shared_ptr<health::Tracker> health_;
  types::netmap::NetworkMap nm_;
  peerMap peers_;
  vav::PrefsView prefs_;
  bool haveMap_ = true;
  testing::RecordingEngine engine_;
  // Starts null, which differs from any real inputs, so the first updateFilter of a test installs.
  std::shared_ptr<const filterInputs> last_;
  std::vector<std::string> logs_;
};

TEST_F(FilterFixture, InstallsOnceForSameInputs) {
  EXPECT_TRUE(updateFilter(Env(), &last_));
  EXPECT_FALSE(updateFilter(Env(), &last_));
  EXPECT_EQ(engine_.setFilterCalls, 1);
  EXPECT_TRUE(Logged("netmap packet filter: 2 filters"));
  EXPECT_EQ(Check("100.64.0.2", "100.64.0.1", 22), Response::Accept);
  EXPECT_EQ(Check("100.64.0.3", "100.64.0.1", 22), Response::Drop);
  EXPECT_EQ(Check("100.64.0.3", "100.64.0.1", 443), Response::Accept);
  // The jailed filter is a shields-up one even though the preferences here have shields down.
  ASSERT_TRUE(engine_.GetJailedFilter());
  EXPECT_TRUE(engine_.GetJailedFilter()->ShieldsUp());
}

TEST_F(FilterFixture, NoPrefsMeansShieldsUpAndNoMapMeansNotReady) {
  prefs_ = vav::PrefsView();
  EXPECT_TRUE(updateFilter(Env(), &last_));
  EXPECT_TRUE(Logged("(shields up)"));
  EXPECT_TRUE(engine_.GetFilter()->ShieldsUp());
  EXPECT_EQ(Check("100.64.0.2", "100.64.0.1", 22), Response::Drop);

  haveMap_ = false;
  // Losing the map changes the inputs, so this counts as a reinstall although last_ is already
  // set.
  EXPECT_TRUE(updateFilter(Env(), &last_));
  EXPECT_TRUE(Logged("(not ready yet)"));
  // Compares identity, not content: with no map, one and the same filter goes into both engine
  // slots.
  EXPECT_EQ(engine_.GetFilter(), engine_.GetJailedFilter());
  EXPECT_EQ(Check("100.64.0.2", "100.64.0.1", 22), Response::Drop);
}

// An extension's ingress hook admits what it takes for itself under shields up too; the rules'
// ports stay refused.
TEST_F(FilterFixture, ShieldsUpStillAsksTheIngressHooks) {
  SetPrefs([](vav::Prefs& p) { p.ShieldsUp = true; });
  auto env = Env();
  // Hooks are not part of filterInputs, so adding one does not by itself cause a reinstall. It
  // takes effect here because it is in the env before the first updateFilter.
  env.IngressAllowHooks.push_back([](const net::packet::Parsed& p) {
    return std::pair<bool, std::string_view>(p.Dst.Addr() == A("100.96.0.7"), "service");
  });
  ASSERT_TRUE(updateFilter(env, &last_));
  ASSERT_TRUE(engine_.GetFilter()->ShieldsUp());
  // No rule names port 7007, and shields are up, so only the hook can have admitted this.
  EXPECT_EQ(Check("100.64.0.2", "100.96.0.7", 7007), Response::Accept);
  EXPECT_EQ(Check("100.64.0.2", "100.64.0.1", 22), Response::Drop);
  EXPECT_EQ(Check("100.64.0.3", "100.64.0.1", 443), Response::Drop);
}

TEST_F(FilterFixture, AdvertisedRoutesFeedLocalAndLogNets) {
  SetPrefs([](vav::Prefs& p) {
    p.AdvertiseRoutes = std::vector<Prefix>{P("10.1.0.0/16"), P("0.0.0.0/0")};
  });
  filterInputs in = computeFilterInputs(Env());
  EXPECT_TRUE(in.LocalNets.Contains(A("10.1.2.3")));
  EXPECT_TRUE(in.LogNets.Contains(A("10.1.2.3")));
  EXPECT_TRUE(in.LocalNets.Contains(A("203.0.113.5")));
  EXPECT_FALSE(in.LocalNets.Contains(A("203.0.113.7")));
  EXPECT_TRUE(in.LocalNets.Contains(A("8.8.8.8")));
  EXPECT_FALSE(in.LogNets.Contains(A("8.8.8.8")));  // a default route is never logged
  EXPECT_FALSE(in.LocalNets.Contains(A("10.2.0.1")));
  EXPECT_FALSE(in.LogNets.Contains(A("100.115.92.1")));  // the ChromeOS VM range
  // This address belongs to neither the self node nor a peer; it is in because the log networks
  // cover the mesh range.
  EXPECT_TRUE(in.LogNets.Contains(A("100.64.0.9")));

  auto env = Env();
  env.GetInterfaceRoutes = [] {
    return base::Result<InterfaceRoutes>(base::Unexpected(base::NewError("netlink down")));
  };
  in = computeFilterInputs(env);
  EXPECT_TRUE(Logged("getting local interface routes: netlink down"));
  EXPECT_FALSE(in.LocalNets.Contains(A("8.8.8.8")));
  EXPECT_TRUE(in.LocalNets.Contains(A("10.1.2.3")));
}

TEST_F(FilterFixture, UnlockedPeersRejectTheWholeFilter) {
  // Only the unsigned flag changes. Peer 2 is a source of the port 22 rule alone, yet the port 443
  // rule goes too, since the filter is rejected as a whole.
  peers_[larkcfg::NodeID(2)] = Peer(2, {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"}, true);
  EXPECT_TRUE(updateFilter(Env(), &last_));
  EXPECT_TRUE(health_->IsUnhealthy(invalidPacketFilterWarnable));
  EXPECT_TRUE(Logged("netmap packet filter: 0 filters"));
  EXPECT_EQ(Check("100.64.0.2", "100.64.0.1", 22), Response::Drop);
  EXPECT_EQ(Check("100.64.0.3", "100.64.0.1", 443), Response::Drop);

  // Peers are not compared themselves. The update is noticed because the accepted match list goes
  // from empty back to two entries, and the same pass clears the warning.
  peers_[larkcfg::NodeID(2)] = Peer(2, {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"});
  EXPECT_TRUE(updateFilter(Env(), &last_));
  EXPECT_FALSE(health_->IsUnhealthy(invalidPacketFilterWarnable));
  EXPECT_EQ(Check("100.64.0.2", "100.64.0.1", 22), Response::Accept);
}

TEST_F(FilterFixture, SSHPolicyChangeReinstalls) {
  EXPECT_TRUE(updateFilter(Env(), &last_));
  auto pol = std::make_shared<larkcfg::SSHPolicy>();
  // A policy that is present but has no rules still differs from having none, so the inputs
  // change.
  pol->Rules.emplace();
  nm_.SSHPolicy = pol;
  EXPECT_TRUE(updateFilter(Env(), &last_));
  // Policies are compared by content, so a new pointer to an equal record must not reinstall.
  nm_.SSHPolicy = std::make_shared<larkcfg::SSHPolicy>(*pol);  // equal, another record
  EXPECT_FALSE(updateFilter(Env(), &last_));
  EXPECT_EQ(engine_.setFilterCalls, 2);
}

// The installed filter admits and drops packets that scapy built as the map's rules say.
TEST_F(FilterFixture, AdmitsAndDropsScapyPackets) {
  // Tries the import itself, so a missing interpreter and a missing module both lead to a skip.
  if (std::system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-scapy not installed";
  }
  ASSERT_TRUE(updateFilter(Env(), &last_));
  const char* script = R"(
from scapy.all import IP, IPv6, TCP, UDP, raw
pk = {
 'ssh-from-allowed': IP(src='100.64.0.2', dst='100.64.0.1')/TCP(sport=40000, dport=22, flags='S'),
 'http-from-allowed': IP(src='100.64.0.2', dst='100.64.0.1')/TCP(sport=40000, dport=80, flags='S'),
 'ssh-from-other': IP(src='100.64.0.3', dst='100.64.0.1')/TCP(sport=40000, dport=22, flags='S'),
 'https-from-any': IP(src='100.64.0.3', dst='100.64.0.1')/TCP(sport=40000, dport=443, flags='S'),
 'udp-443-from-any': IP(src='100.64.0.3', dst='100.64.0.1')/UDP(sport=40000, dport=443),
 'ssh6-from-allowed': IPv6(src='fd7a:115c:a1e0::2', dst='fd7a:115c:a1e0::1')/TCP(sport=40000, dport=22, flags='S'),
 'ssh6-from-other': IPv6(src='fd7a:115c:a1e0::3', dst='fd7a:115c:a1e0::1')/TCP(sport=40000, dport=22, flags='S'),
}
for k, v in pk.items():
    print(k, raw(v).hex())
)";
  ::testing::TmpName path("prefs-scapy-XXXXXX");
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, script, strlen(script)), ssize_t(strlen(script)));
  ::close(fd);
  FILE* p = popen(base::Sprintf("/usr/bin/python3 %s", path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads to end of file before pclose, so the script can finish writing; its exit status then
  // tells whether it ran through.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  ::unlink(path);

  // Keys must match the names the script prints. An unexpected name makes want.at throw below, and
  // a missing one is caught by the count at the end.
  const std::map<std::string, Response> want = {
      {"ssh-from-allowed", Response::Accept}, {"http-from-allowed", Response::Drop},
      {"ssh-from-other", Response::Drop},     {"https-from-any", Response::Accept},
      {"udp-443-from-any", Response::Accept}, {"ssh6-from-allowed", Response::Accept},
      {"ssh6-from-other", Response::Drop}};
  std::istringstream in(out);
  std::string name, hex;
  int seen = 0;
  // Built over the same local and log networks as the installed filter, but with no rules, so each
  // packet, even one admitted above, must be dropped by it.
  auto shieldsUp = wgengine::filter::Filter::NewShieldsUpFilter(
      last_->LocalNets.Prefixes(), last_->LogNets.Prefixes(), nullptr, nullptr);
  while (in >> name >> hex) {
    SCOPED_TRACE(name);
    auto bytes = base::HexDecode(hex);
    ASSERT_TRUE(bytes.has_value());
    net::packet::Parsed pkt;
    pkt.Decode(*bytes);
    EXPECT_EQ(engine_.GetFilter()->RunIn(pkt, 0), want.at(name));
    EXPECT_EQ(shieldsUp->RunIn(pkt, 0), Response::Drop);
    seen++;
  }
  // Without this count, empty output from the script would pass, as the loop would check nothing.
  EXPECT_EQ(seen, int(want.size()));
}

// Runs fn on a thread inside the network namespace at path.
void InNetns(const std::string& path, const std::function<void()>& fn) {
  // setns moves only the calling thread, so a thread of its own leaves the test's main thread in
  // its original namespace. A failed ASSERT inside returns from the lambda alone: fn is then not
  // run, and the caller carries on after the join.
  std::thread t([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  });
  t.join();
}

// The interface facts come from the OS: a dummy interface with a public network, and a veth
// whose hardware address marks it as a Hyper-V adapter, inside a namespace of our own.
TEST(InterfaceRoutesRoot, DummyAndHyperVVethInNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
  // The process id in the name keeps test processes running at the same time from colliding.
  const std::string ns = base::Sprintf("prefs%d", getpid());
  auto sh = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
  ASSERT_TRUE(sh("ip netns add " + ns));
  // Set up once the namespace exists, so that any failed ASSERT from here on still deletes it, and
  // the interfaces in it, on the way out.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)std::system(("ip netns del " + ns + " 2>/dev/null").c_str()); }
  } cleanup{ns};
  const std::string in = "ip -n " + ns + " ";
  ASSERT_TRUE(sh(in + "link set lo up"));
  // A kernel without the dummy driver gets a veth end in its place: an interface with an
  // address and no peer traffic all the same.
  if (!sh(in + "link add pfd0 type dummy 2>/dev/null")) {
    ASSERT_TRUE(sh(in + "link add pfd0 type veth peer name pfd1"));
  }
  ASSERT_TRUE(sh(in + "addr add 203.0.113.5/24 dev pfd0"));
  ASSERT_TRUE(sh(in + "link set pfd0 up"));
  // The address is set at creation and begins 00:15:5d, the prefix the internal split looks for.
  ASSERT_TRUE(sh(in + "link add pfv0 address 00:15:5d:01:02:03 type veth peer name pfv1"));
  ASSERT_TRUE(sh(in + "addr add 172.20.0.1/20 dev pfv0"));
  ASSERT_TRUE(sh(in + "link set pfv0 up"));

  // Both start as errors, so if the thread never reaches the calls, the asserts after it fail with
  // "not run".
  base::Result<InterfaceRoutes> routes = base::Unexpected(base::NewError("not run"));
  base::Result<InternalExternal> split = base::Unexpected(base::NewError("not run"));
  InNetns("/run/netns/" + ns, [&] {
    routes = interfaceRoutes();
    // This form applies the "windows" rule whatever the host, which is how the veth can count as
    // internal on Linux.
    split = internalAndExternalInterfaces();
  });
  ASSERT_TRUE(routes.has_value()) << routes.error().String();
  auto shrunk = shrinkDefaultRoute(P("0.0.0.0/0"), routes->Routes, routes->HostIPs);
  ASSERT_TRUE(shrunk.has_value());
  EXPECT_TRUE(shrunk->Contains(A("203.0.113.5")));
  EXPECT_FALSE(shrunk->Contains(A("203.0.113.6")));
  EXPECT_TRUE(shrunk->Contains(A("198.51.100.1")));
  EXPECT_FALSE(shrunk->Contains(A("172.20.0.1")));

  ASSERT_TRUE(split.has_value()) << split.error().String();
  EXPECT_EQ(Strings(split->Internal), (std::vector<std::string>{"127.0.0.0/8", "172.20.0.0/20"}));
  EXPECT_EQ(Strings(split->External), (std::vector<std::string>{"203.0.113.0/24"}));
}

}  // namespace
}  // namespace ipnlocal
