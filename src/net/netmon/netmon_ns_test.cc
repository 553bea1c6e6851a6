// The monitor and the host address facts against a real network namespace, changed with ip.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>

#include "net/netmon/netmon.h"
#include "testing/nettest/nettest.h"

namespace net::netmon {
namespace {

using testing::nettest::Eventually;
using testing::nettest::Netns;

struct Recorder {
  std::mutex mu;  // guards deltas
  std::vector<ChangeDelta> deltas;
  std::atomic<int> snapshots{0};

  bool Wait(const std::function<bool(const ChangeDelta&)>& pred) {
    return Eventually(
        [&] {
          std::lock_guard lk(mu);
          for (const auto& d : deltas) {
            if (pred(d)) return true;
          }
          return false;
        },
        10 * base::Second);
  }
  void Clear() {
    std::lock_guard lk(mu);
    deltas.clear();
  }
};

// A namespace "host" with two veth uplinks to a namespace "peer"; the default route leaves
// by v1.
struct Net {
  std::unique_ptr<Netns> host = Netns::New("netmon");
  std::unique_ptr<Netns> peer = Netns::New("netmon");
  Net() {
    if (!host || !peer) return;
    testing::nettest::Veth(host.get(), "v1", "10.71.1.2/24", peer.get(), "p1", "10.71.1.1/24");
    testing::nettest::Veth(host.get(), "v2", "10.71.2.2/24", peer.get(), "p2", "10.71.2.1/24");
    host->MustRun("ip route add default via 10.71.1.1 dev v1");
  }
};

std::shared_ptr<Monitor> StartMonitor(const Netns& ns, std::shared_ptr<util::eventbus::Bus> bus,
                                      Recorder& rec) {
  std::shared_ptr<Monitor> mon;
  ns.RunIn([&] {
    Options o;
    o.Bus = bus;
    o.GetState = [&rec] {
      rec.snapshots++;
      return GetState();
    };
    auto m = Monitor::NewWithOptions(std::move(o));
    ASSERT_TRUE(m) << m.error().String();
    mon = *m;
    mon->RegisterChangeCallback([&rec](const ChangeDelta& d) {
      std::lock_guard lk(rec.mu);
      rec.deltas.push_back(d);
    });
    mon->Start();  // the tasks it starts stay in the namespace
  });
  return mon;
}

// A started monitor in the host namespace of a Net, recording what it publishes.
struct Watched {
  Net net;
  std::shared_ptr<util::eventbus::Bus> bus = util::eventbus::New();
  Recorder rec;
  std::shared_ptr<Monitor> mon;
  // The bus's router and clients refer to one another: only Close ends them.
  ~Watched() {
    if (mon) mon->Close();
    bus->Close();
  }
  // Whether the namespaces exist and the monitor started.
  bool Ready() {
    if (!net.host || !net.peer) return false;
    mon = StartMonitor(*net.host, bus, rec);
    return mon != nullptr;
  }
};

TEST(MonitorNamespaceTest, FollowsAddressLinkAndRouteChanges) {
  LK_NETTEST_REQUIRE_ROOT();
  Watched w;
  ASSERT_TRUE(w.Ready());
  auto st = w.mon->InterfaceState();
  EXPECT_EQ(st->DefaultRouteInterface, "v1");
  EXPECT_TRUE(st->HaveV4);
  EXPECT_TRUE(st->Interface.at("v2").IsUp());

  w.net.host->MustRun("ip addr add 10.71.3.5/24 dev v2");
  EXPECT_TRUE(w.rec.Wait([](const ChangeDelta& d) {
    return d.CurrentState()->HasIP(base::netip::MustParseAddr("10.71.3.5")) &&
           d.InterfaceIPsChanged && d.RebindLikelyRequired &&
           d.StateDesc().find("rebind-reason=[ips-changed]") != std::string::npos;
  }));

  w.net.host->MustRun("ip addr del 10.71.3.5/24 dev v2");
  EXPECT_TRUE(w.rec.Wait([](const ChangeDelta& d) {
    return d.InterfaceIPDisappeared(base::netip::MustParseAddr("10.71.3.5"));
  }));

  w.net.host->MustRun("ip route replace default via 10.71.2.1 dev v2");
  EXPECT_TRUE(w.rec.Wait([](const ChangeDelta& d) {
    return d.DefaultInterfaceChanged && d.DefaultRouteInterface == "v2" &&
           d.StateDesc().find("default-if-changed") != std::string::npos;
  }));

  w.net.host->MustRun("ip link set v1 down");
  EXPECT_TRUE(w.rec.Wait([](const ChangeDelta& d) {
    auto it = d.CurrentState()->Interface.find("v1");
    return it != d.CurrentState()->Interface.end() && !it->second.IsUp() && d.InterfaceIPsChanged;
  }));
  EXPECT_FALSE(w.mon->Close());
}

TEST(MonitorNamespaceTest, TenChangesInASecondGiveAtMostTwoSnapshots) {
  LK_NETTEST_REQUIRE_ROOT();
  Watched w;
  ASSERT_TRUE(w.Ready());
  // Let the namespace settle (IPv6 link-local addresses arrive after duplicate detection).
  for (int i = 0; i < 10; i++) {
    int n = w.rec.snapshots.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    if (w.rec.snapshots.load() == n) break;
  }
  int before = w.rec.snapshots.load();
  w.net.host->MustRun("for i in 1 2 3 4 5 6 7 8 9 10; do ip addr add 10.71.4.$i/32 dev v2; done");
  // Every notification has been handled well before 3 s (one check per second at most).
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_GE(w.rec.snapshots.load() - before, 1);
  EXPECT_LE(w.rec.snapshots.load() - before, 2);
  EXPECT_TRUE(w.mon->InterfaceState()->HasIP(base::netip::MustParseAddr("10.71.4.10")));
  w.mon->Close();
}

// Route notifications invalidate the default-interface cache: a socket made after the default
// route moved is pinned to the new interface, never to a stale cached one.
TEST(MonitorNamespaceTest, DefaultInterfaceCacheFollowsRouteChanges) {
  LK_NETTEST_REQUIRE_ROOT();
  Watched w;
  ASSERT_TRUE(w.Ready());
  int v1 = 0, v2 = 0;
  w.net.host->RunIn([&] {
    auto ad = winapi::GetAdaptersAddresses(winapi::AF_INET_WIN, 0);
    ASSERT_TRUE(ad);
    for (const auto& a : *ad) {
      if (a.FriendlyName == "v1") v1 = int(a.IfIndex);
      if (a.FriendlyName == "v2") v2 = int(a.IfIndex);
    }
  });
  auto index = [&] {
    uint32_t got = 0;
    w.net.host->RunIn([&] { got = w.mon->WindowsDefaultInterfaceIndex(2).value_or(0); });
    return int(got);
  };
  EXPECT_EQ(index(), v1);
  EXPECT_EQ(index(), v1);
  w.net.host->MustRun("ip route replace default via 10.71.2.1 dev v2");
  EXPECT_TRUE(Eventually([&] { return index() == v2; }, 5 * base::Second));
  w.net.host->MustRun("ip route del default");
  EXPECT_TRUE(Eventually([&] { return index() == 0; }, 5 * base::Second));
  w.mon->Close();
  // After Close the caches are off and lookups are direct.
  w.net.host->MustRun("ip route add default via 10.71.1.1 dev v1");
  EXPECT_EQ(index(), v1);
}

// The up interfaces' addresses as ip reports them: "<ifname> <address>" lines.
std::set<std::string> IPAddrs(const Netns& ns) {
  auto out = ns.MustRun(
      "ip -j addr | /usr/bin/python3 -c 'import json,sys\n"
      "for l in json.load(sys.stdin):\n"
      "  if \"UP\" not in l[\"flags\"]: continue\n"
      "  for a in l.get(\"addr_info\", []): print(a[\"local\"])'");
  std::set<std::string> s;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) s.insert(line);
  }
  return s;
}

TEST(MonitorNamespaceTest, HostFactsAgreeWithIP) {
  LK_NETTEST_REQUIRE_ROOT();
  Net net;
  ASSERT_TRUE(net.host && net.peer);
  net.host->MustRun("ip addr add 2001:db8:71::2/64 dev v1 nodad");
  std::set<std::string> want = IPAddrs(*net.host);
  auto gw = net.host->MustRun(
      "ip -j route show default | /usr/bin/python3 -c 'import json,sys; "
      "print(json.load(sys.stdin)[0][\"gateway\"])'");
  gw.erase(gw.find_last_not_of("\n") + 1);

  net.host->RunIn([&] {
    auto la = LocalAddresses();
    ASSERT_TRUE(la) << la.error().String();
    std::set<std::string> got;
    for (const auto& a : la->regular) got.insert(a.String());
    for (const auto& a : la->loopback) got.insert(a.String());
    // ip lists link-local IPv6 addresses too, which LocalAddresses drops.
    std::set<std::string> wantRoutable;
    for (const auto& a : want) {
      if (!a.starts_with("fe80:")) wantRoutable.insert(a);
    }
    EXPECT_EQ(got, wantRoutable);
    EXPECT_TRUE(std::is_sorted(la->regular.begin(), la->regular.end(),
                               [](auto& a, auto& b) { return a.Compare(b) < 0; }));

    auto home = LikelyHomeRouterIP();
    EXPECT_TRUE(home.ok);
    EXPECT_EQ(home.gw.String(), gw);
    EXPECT_EQ(home.self.String(), "10.71.1.2");

    auto mon = Monitor::NewStatic();
    auto cg = mon->HasCGNATInterface();
    ASSERT_TRUE(cg);
    EXPECT_FALSE(*cg);
  });

  // A carrier-grade NAT address on an uplink; the node's tunnel with a mesh address does not
  // count.
  net.host->MustRun(
      "ip tuntap add dev brackwood0 mode tun && ip addr add 100.90.1.1/32 dev "
      "brackwood0 && ip link set brackwood0 up");
  net.host->RunIn([&] { EXPECT_FALSE(*Monitor::NewStatic()->HasCGNATInterface()); });
  net.host->MustRun("ip addr add 100.70.0.2/10 dev v2");
  net.host->RunIn([&] {
    EXPECT_TRUE(*Monitor::NewStatic()->HasCGNATInterface());
    auto mtus = NonLarkspireMTUs();
    EXPECT_FALSE(mtus.second);
    EXPECT_GE(mtus.first.size(), 3u);  // lo, v1, v2 (and the tunnel, by description only)
  });
}

}  // namespace
}  // namespace net::netmon
