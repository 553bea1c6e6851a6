// The router over a real tunnel adapter in a namespace of its own: what `ip` shows after each
// configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/netip/netip.h"
#include "health/tracker.h"
#include "testing/nettest/nettest.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "winapi/netlist.h"
#include "winapi/registry.h"
#include "winapi/testutil_test.h"
#include "wireguard/tun/native.h"

namespace wgengine::router::osrouter {
namespace {

namespace nettest = ::testing::nettest;

std::vector<base::netip::Prefix> Ps(std::initializer_list<const char*> l) {
  std::vector<base::netip::Prefix> out;
  for (const char* s : l) out.push_back(*base::netip::ParsePrefix(s));
  return out;
}

// A configuration of addresses and, when given, routes.
Config Cfg(std::vector<base::netip::Prefix> addrs,
           std::optional<std::vector<base::netip::Prefix>> routes = std::nullopt) {
  Config c;
  c.LocalAddrs = std::move(addrs);
  c.Routes = std::move(routes);
  return c;
}

class RouterRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    NewTunnel();
    old_ =
        SetStdLogForTest([this](std::string_view format, std::span<const types::logger::Arg> args) {
          std::string line;
          base::fmt_detail::Format(line, format, args, nullptr);
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(line);
        });
  }
  void TearDown() override {
    if (ns_) SetStdLogForTest(old_);
    dev_.reset();
  }

  // A fresh namespace with the tunnel osr0 in it, in place of the one before.
  void NewTunnel() {
    native_ = nullptr;
    dev_.reset();
    ns_ = nettest::Netns::New("osr");
    ASSERT_TRUE(ns_);
    ns_->RunIn([&] {
      auto d = wireguard::tun::CreateTUNWithRequestedGUID("osr0", nullptr, 1420);
      ASSERT_TRUE(d.has_value()) << d.error().String();
      dev_ = std::shared_ptr<wireguard::tun::Device>(std::move(*d));
    });
    ASSERT_TRUE(dev_);
    native_ = dynamic_cast<wireguard::tun::NativeTun*>(dev_.get());
  }

  base::Error Configure(const Config& cfg) {
    base::Error err;
    ns_->RunIn([&] { err = configureInterface(cfg, *native_, nullptr); });
    return err;
  }
  // jq over `ip -j ...` inside the namespace, one result per line.
  std::string Jq(const std::string& ipArgs, const std::string& filter) {
    return ns_->MustRun("ip -j " + ipArgs + " | jq -r '" + filter + "'");
  }
  // The addresses of osr0; the link-local one the kernel gives an IPv6 link is left out.
  std::string Addrs() {
    return Jq("addr show dev osr0",
              "[.[0].addr_info[] | select(.scope != \"link\" or .local == \"fe80::77\") | "
              "\"\\(.local)/\\(.prefixlen)\"] | sort | join(\" \")");
  }
  // The machine state the router writes (network categories) goes to a root of the test's own.
  winapi::testutil::ScopedRoot root_;
  std::unique_ptr<nettest::Netns> ns_;
  std::shared_ptr<wireguard::tun::Device> dev_;
  wireguard::tun::NativeTun* native_ = nullptr;
  types::logger::Logf old_;
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// One configuration through the router's Set on a fresh tunnel, and what the kernel then shows.
struct SetCase {
  const char* name = "";
  std::optional<Config> before = {};  // applied through Set first
  std::string setup = {};             // shell in the namespace, after before
  bool nil = false;                   // Set(nullptr) in place of cfg
  Config cfg = {};
  std::string err = {};   // the error of Set, "" for none
  std::string want = {};  // State() after
  std::string log = {};   // the lines of the process's standard log, category task left out
};

class SetTable : public RouterRoot {
 protected:
  // Addresses (deprecated ones marked; the kernel's own link-local one as kernel-ll), the
  // routes of each family as `ip` shows them, the link's MTU with the IPv6 settings and the
  // device's forced MTU, and the interface metrics.
  std::string State() {
    std::string addrs =
        Jq("addr show dev osr0",
           "[.[0].addr_info[] | (if .scope == \"link\" and .local != \"fe80::77\" then "
           "\"kernel-ll\" else .local end) + \"/\\(.prefixlen)\" + (if .preferred_life_time == 0 "
           "then \" deprecated\" "
           "else \"\" end)] | sort | join(\", \")");
    const char* route =
        "[.[] | \"\\(.dst)\" + (if .gateway then \" via \\(.gateway)\" else \"\" end) + "
        "(if .scope == \"link\" then \" link\" else \"\" end) + "
        "(if (.flags | index(\"onlink\")) then \" onlink\" else \"\" end) + "
        "(if (.metric // 0) != 0 then \" metric \\(.metric)\" else \"\" end)] | sort | "
        "join(\", \")";
    std::string link = Jq("link show dev osr0", ".[0].mtu");
    link.pop_back();
    std::string sys = ns_->MustRun(
        "cd /proc/sys/net/ipv6/conf/osr0 && echo ra $(cat accept_ra) dad $(cat dad_transmits) "
        "mtu6 $(cat mtu)");
    std::string metrics;
    ns_->RunIn([&] {
      winapi::NET_LUID luid{native_->LUID()};
      for (uint32_t f : {winapi::AF_INET_WIN, winapi::AF_INET6_WIN}) {
        auto e = winapi::GetIpInterfaceEntry(f, luid);
        metrics += metrics.empty() ? "" : " ";
        metrics += !e ? "-" : (e->UseAutomaticMetric ? "auto " : "") + std::to_string(e->Metric);
      }
    });
    return "addrs: " + addrs + "4: " + Jq("-4 route show dev osr0", route) +
           "6: " + Jq("-6 route show dev osr0", route) + "link: mtu " + link + " " +
           sys.substr(0, sys.size() - 1) + " dev " + std::to_string(*native_->MTU()) +
           "\nmetric: " + metrics + "\n";
  }
  // Interface metric 25, still automatic, on each family the interface has: routes show it in
  // their priority until a default route sets 0.
  void Metric25() {
    ns_->RunIn([&] {
      winapi::NET_LUID luid{native_->LUID()};
      for (uint32_t f : {winapi::AF_INET_WIN, winapi::AF_INET6_WIN}) {
        auto e = winapi::GetIpInterfaceEntry(f, luid);
        ASSERT_TRUE(e) << e.error().String();
        e->Metric = 25;
        e->NlMtu = 0;  // left as it is
        ASSERT_EQ(winapi::SetIpInterfaceEntry(*e), nullptr);
      }
    });
  }
  // Changes of addresses and routes of the tunnel while fn runs (and shortly after, as they are
  // announced).
  int ChangesDuring(const std::function<void()>& fn) {
    std::atomic<int> n{0};
    uint32_t index = uint32_t((native_->LUID() >> 24) & 0xFFFFFF);
    ns_->RunIn([&] {
      auto routes = winapi::NotifyRouteChange2(
          winapi::AF_UNSPEC_WIN,
          [&](winapi::MibNotificationType, const winapi::MibIpForwardRow2& row) {
            if (row.InterfaceIndex == index) n++;
          },
          false);
      auto addrs = winapi::NotifyUnicastIpAddressChange(
          winapi::AF_UNSPEC_WIN,
          [&](winapi::MibNotificationType, const winapi::MibUnicastIpAddressRow& row) {
            if (row.InterfaceIndex == index) n++;
          },
          false);
      ASSERT_TRUE(routes && addrs);
      fn();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      winapi::CancelMibChangeNotify2(*routes);
      winapi::CancelMibChangeNotify2(*addrs);
    });
    return n.load();
  }
};

TEST_F(SetTable, EdgeCases) {
  const base::Duration oldWait = SetCategoryWaitForTest(base::Millisecond);
  const Config mesh = Cfg(Ps({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}),
                          Ps({"100.64.0.1/32", "100.64.0.2/32", "100.100.100.100/32",
                              "192.168.77.10/32", "10.50.0.0/16", "10.50.0.0/16",
                              "fd7a:115c:a1e0::2/128", "fd7a:115c:a1e0::53/128", "fd00:77::/64"}));
  const Config exit = Cfg(Ps({"100.64.0.1/32"}), Ps({"0.0.0.0/0", "::/0"}));
  const std::string emptyState =
      "addrs: fe80::77/64 deprecated, kernel-ll/64 deprecated\n"
      "4: \n"
      "6: \n"
      "link: mtu 1280 ra 0 dad 0 mtu6 1280 dev 1280\n"
      "metric: 0 0\n";
  const SetCase cases[] = {
      {.name = "own /32 skipped, mesh host routes of the link, the rest via the service "
               "addresses on-link, a repeated route once",
       .cfg = mesh,
       .want = "addrs: 100.64.0.1/32, fd7a:115c:a1e0::1/128, kernel-ll/64 deprecated\n"
               "4: 10.50.0.0/16 via 100.100.100.100 onlink metric 25, 100.100.100.100 link metric "
               "25, 100.64.0.2 link metric 25, 192.168.77.10 via 100.100.100.100 onlink metric 25\n"
               "6: fd00:77::/64 via fd7a:115c:a1e0::53 onlink metric 25, fd7a:115c:a1e0::1 metric "
               "256, fd7a:115c:a1e0::2 metric 25, fd7a:115c:a1e0::53 metric 25\n"
               "link: mtu 1280 ra 0 dad 0 mtu6 1280 dev 1280\n"
               "metric: auto 25 auto 25\n"},
      {.name = "a smaller configuration leaves only its own",
       .before = mesh,
       .cfg = Cfg(*mesh.LocalAddrs, Ps({"100.64.0.2/32", "10.60.0.0/16"})),
       .want = "addrs: 100.64.0.1/32, fd7a:115c:a1e0::1/128, kernel-ll/64 deprecated\n"
               "4: 10.60.0.0/16 via 100.100.100.100 onlink metric 25, 100.64.0.2 link metric 25\n"
               "6: fd7a:115c:a1e0::1 metric 256\n"
               "link: mtu 1280 ra 0 dad 0 mtu6 1280 dev 1280\n"
               "metric: auto 25 auto 25\n"},
      {.name = "default routes: the placeholder address for ::/0, interface metric 0",
       .cfg = exit,
       .want = "addrs: 100.64.0.1/32, fd7a:115c:a1e0:ab12:4843:cd96:6200:0/128, kernel-ll/64 "
               "deprecated\n"
               "4: default via 100.100.100.100 onlink\n"
               "6: default metric 1024\n"
               "link: mtu 1280 ra 0 dad 0 mtu6 1280 dev 1280\n"
               "metric: 0 0\n"},
      {.name = "IPv6 only: the own /128 skipped, no IPv4 route",
       .cfg = Cfg(Ps({"fd7a:115c:a1e0::1/128"}),
                  Ps({"fd7a:115c:a1e0::1/128", "fd7a:115c:a1e0::9/128", "fd00:1::/64"})),
       .want = "addrs: fd7a:115c:a1e0::1/128, kernel-ll/64 deprecated\n"
               "4: \n"
               "6: fd00:1::/64 via fd7a:115c:a1e0::53 onlink metric 25, fd7a:115c:a1e0::1 metric "
               "256, fd7a:115c:a1e0::9 metric 25\n"
               "link: mtu 1280 ra 0 dad 0 mtu6 1280 dev 1280\n"
               "metric: auto 25 auto 25\n"},
      {.name = "an IPv4 route without an IPv4 address changes nothing",
       .setup = "ip addr add 100.64.9.9/32 dev osr0 && ip route add 10.9.0.0/16 dev osr0 && "
                "ip link set osr0 mtu 1400",
       .cfg = Cfg(Ps({"fd7a:115c:a1e0::1/128"}), Ps({"10.0.0.0/8"})),
       .err = "due to a Windows limitation, one cannot have interface routes without an "
              "interface address",
       .want = "addrs: 100.64.9.9/32, kernel-ll/64\n"
               "4: 10.9.0.0/16 link\n"
               "6: fe80::/64 metric 281\n"
               "link: mtu 1400 ra 1 dad 1 mtu6 1400 dev 1420\n"
               "metric: auto 25 auto 25\n"},
      // Of the routes on the interface the broadcast host route of a range is spared (and takes
      // the interface metric when the IPv4 MTU is written); the range's route is remade.
      {.name = "an IPv6 link-local address is kept and never a source",
       .setup = "ip -6 addr add fe80::77/64 dev osr0 nodad && ip route add 10.9.0.0/16 dev osr0 "
                "&& ip route add 10.9.255.255/32 dev osr0",
       .cfg = Cfg(Ps({"100.64.0.1/32"}), Ps({"10.9.0.0/16"})),
       .want = "addrs: 100.64.0.1/32, fe80::77/64 deprecated, kernel-ll/64 deprecated\n"
               "4: 10.9.0.0/16 via 100.100.100.100 onlink metric 25, 10.9.255.255 link metric 25\n"
               "6: \n"
               "link: mtu 1280 ra 0 dad 0 mtu6 1280 dev 1280\n"
               "metric: auto 25 auto 25\n"},
      {.name = "IPv6 switched off: its addresses and routes ignored, its entry not written",
       .setup = "sysctl -qw net.ipv6.conf.osr0.disable_ipv6=1",
       .cfg = Cfg(Ps({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}),
                  Ps({"fd00::/64", "10.0.0.0/8", "::/0"})),
       .want = "addrs: 100.64.0.1/32\n"
               "4: 10.0.0.0/8 via 100.100.100.100 onlink metric 25\n"
               "6: \n"
               "link: mtu 1280 ra 1 dad 1 mtu6 1280 dev 1280\n"
               "metric: auto 25 -\n",
       .log = "AF_INET6 interface not found on Larkspire adapter, skipping IPv6 programming\n"
              "AF_INET6 interface not found on Larkspire adapter, skipping IPv6 programming\n"},
      // The metric a default route set stays.
      {.name = "no configuration removes all but link-local addresses",
       .before = exit,
       .setup = "ip -6 addr add fe80::77/64 dev osr0 nodad",
       .nil = true,
       .want = emptyState},
      {.name = "the empty configuration is no configuration",
       .before = exit,
       .setup = "ip -6 addr add fe80::77/64 dev osr0 nodad",
       .want = emptyState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewTunnel();
    if (HasFatalFailure()) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
    }
    Metric25();
    NewOpts opts;
    opts.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
    opts.Tun = dev_;
    std::shared_ptr<Router> r;
    ns_->RunIn([&] {
      auto made = newUserspaceRouter(opts);
      ASSERT_TRUE(made) << made.error().String();
      r = *made;
      ASSERT_EQ(r->Up(), nullptr);
      if (c.before) {
        auto err = r->Set(&*c.before);
        ASSERT_EQ(err, nullptr) << err.String();
      }
    });
    if (!r) continue;
    if (!c.setup.empty()) ns_->MustRun(c.setup);
    const Config* cfg = c.nil ? nullptr : &c.cfg;
    base::Error err;
    ns_->RunIn([&] { err = r->Set(cfg); });
    EXPECT_EQ(err ? err.String() : "", c.err);
    EXPECT_EQ(State(), c.want);
    // The same configuration again changes nothing the kernel announces.
    if (c.err.empty()) {
      int changes = ChangesDuring([&] { EXPECT_EQ(r->Set(cfg), nullptr); });
      EXPECT_EQ(changes, 0);
      EXPECT_EQ(State(), c.want);
    }
    ns_->RunIn([&] { r->Close(); });
    std::string log;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& l : lines_) {
        if (l.rfind("setPrivateNetwork", 0) != 0) log += l + "\n";
      }
    }
    EXPECT_EQ(log, c.log);
  }
  SetCategoryWaitForTest(oldWait);
}

// The default-route MTU monitor behind the router's Up, with an uplink of its own.
class MTURoot : public RouterRoot {
 protected:
  void SetUp() override {
    RouterRoot::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    lan_ = nettest::Netns::New("osrlan");
    ASSERT_TRUE(lan_);
    nettest::Veth(ns_.get(), "up0", "10.77.0.2/24", lan_.get(), "lan0", "10.77.0.1/24");
    ns_->MustRun("ip route add default via 10.77.0.1 dev up0");
  }
  void TearDown() override {
    if (r_) ns_->RunIn([&] { r_->Close(); });
    r_.reset();
    RouterRoot::TearDown();
  }
  // Replaces the default route by one that differs (the kernel announces no identical one).
  void ReplaceDefault() {
    proto_ = proto_ == "static" ? "boot" : "static";
    ns_->MustRun("ip route replace default via 10.77.0.1 dev up0 proto " + proto_);
  }
  // The uplink's MTU, announced by replacing the default route.
  void Uplink(int mtu) {
    lan_->MustRun("ip link set lan0 mtu " + std::to_string(mtu));
    ns_->MustRun("ip link set up0 mtu " + std::to_string(mtu));
    ReplaceDefault();
  }
  void Start() {
    NewOpts opts;
    opts.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
    opts.Tun = dev_;
    ns_->RunIn([&] {
      auto made = newUserspaceRouter(opts);
      ASSERT_TRUE(made) << made.error().String();
      r_ = *made;
      auto err = r_->Up();
      ASSERT_EQ(err, nullptr) << err.String();
      err = r_->Set(&cfg_);
      ASSERT_EQ(err, nullptr) << err.String();
    });
  }
  // "v4 v6": the interface entries' MTUs as the stand-in reads them back.
  std::string MTUs() {
    std::string out;
    ns_->RunIn([&] {
      winapi::NET_LUID luid{native_->LUID()};
      for (uint32_t f : {winapi::AF_INET_WIN, winapi::AF_INET6_WIN}) {
        auto e = winapi::GetIpInterfaceEntry(f, luid);
        out += (out.empty() ? "" : " ") + (e ? std::to_string(e->NlMtu) : e.error().String());
      }
    });
    return out;
  }
  bool MTUsBecome(const std::string& want) {
    return nettest::Eventually([&] { return MTUs() == want; }, 5 * base::Second);
  }

  std::unique_ptr<nettest::Netns> lan_;
  std::string proto_ = "boot";  // of the default route
  Config cfg_ = Cfg(Ps({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}), Ps({"10.50.0.0/16"}));
  std::shared_ptr<Router> r_;
};

TEST_F(MTURoot, FollowsTheDefaultRoute) {
  Uplink(1500);
  Start();
  // IPv4 is capped by the device's forced MTU, which Set made the tunnel's default.
  EXPECT_EQ(MTUs(), "1280 1420");
  EXPECT_EQ(*native_->MTU(), 1280);
  // The link carries the larger MTU, the IPv4 routes the smaller one.
  EXPECT_EQ(Jq("link show dev osr0", ".[0].mtu"), "1420\n");
  EXPECT_EQ(ns_->MustRun("sysctl -n net.ipv6.conf.osr0.mtu"), "1420\n");
  EXPECT_EQ(Jq("-4 route show dev osr0", ".[0].metrics[0].mtu"), "1280\n");
  // The same configuration again leaves every route in place, although both writers of the
  // MTU run once more.
  std::atomic<int> changes{0};
  ns_->RunIn([&] {
    auto h = winapi::NotifyRouteChange2(
        winapi::AF_INET_WIN,
        [&](winapi::MibNotificationType, const winapi::MibIpForwardRow2& row) {
          if (row.DestinationPrefix.String() == "10.50.0.0/16") changes++;
        },
        false);
    ASSERT_TRUE(h);
    ASSERT_EQ(r_->Set(&cfg_), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    winapi::CancelMibChangeNotify2(*h);
  });
  EXPECT_EQ(changes.load(), 0);
  EXPECT_EQ(MTUs(), "1280 1420");

  // A route that is no default route runs no check; the next default-route change does.
  lan_->MustRun("ip link set lan0 mtu 1400");
  ns_->MustRun("ip link set up0 mtu 1400 && ip route add 10.88.0.0/24 dev up0");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(MTUs(), "1280 1420");
  ReplaceDefault();
  EXPECT_TRUE(MTUsBecome("1280 1320")) << MTUs();

  // The device's new MTU reaches its reader as an MTU event.
  auto events = dev_->Events();
  while (events.TryRecv()) {
  }
  Uplink(600);
  EXPECT_TRUE(MTUsBecome("576 1280")) << MTUs();
  EXPECT_EQ(*native_->MTU(), 576);
  EXPECT_EQ(events.TryRecv(), std::optional<wireguard::tun::Event>(wireguard::tun::EventMTUUpdate));
  EXPECT_EQ(Jq("link show dev osr0", ".[0].mtu"), "1280\n");
}

TEST_F(MTURoot, SetKeepsTheDefaultRoutesMTU) {
  // Behind an uplink of 1300 the tunnel's default of 1280 does not fit: the monitor's value
  // must outlive every Set.
  Uplink(1300);
  Start();
  EXPECT_EQ(MTUs(), "1220 1280");
  EXPECT_EQ(*native_->MTU(), 1220);
  ns_->RunIn([&] {
    Config cfg;
    cfg.LocalAddrs = Ps({"100.64.0.1/32"});
    ASSERT_EQ(r_->Set(&cfg), nullptr);
  });
  EXPECT_EQ(MTUs(), "1220 1280");
  EXPECT_EQ(Jq("link show dev osr0", ".[0].mtu"), "1280\n");
  EXPECT_EQ(*native_->MTU(), 1220);
}

// The category of the tunnel's network in the Network List Manager, with a machine registry of
// the test's own.
class CategoryRoot : public RouterRoot {
 protected:
  void SetUp() override {
    RouterRoot::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(root_.path().empty());
    ns_->MustRun("ip link set osr0 up");
    ns_->RunIn([&] {
      auto g = winapi::ConvertInterfaceLuidToGuid(winapi::NET_LUID{native_->LUID()});
      ASSERT_TRUE(g);
      profile_ = std::string(winapi::kNetworkListProfiles) + "\\" + g->String();
    });
    oldWait_ = SetCategoryWaitForTest(10 * base::Millisecond);
  }
  void TearDown() override {
    if (ns_) SetCategoryWaitForTest(oldWait_);
    RouterRoot::TearDown();
  }
  void SetStored(uint32_t category) {
    auto k = winapi::Key::Create(winapi::HKEY::kLocalMachine, profile_, winapi::KEY_ALL_ACCESS);
    ASSERT_TRUE(k);
    ASSERT_EQ(k->SetDWordValue("Category", category), nullptr);
  }
  int64_t Stored() {
    auto k = winapi::Key::Open(winapi::HKEY::kLocalMachine, profile_, winapi::KEY_READ);
    if (!k) return -1;
    auto v = k->GetIntegerValue("Category");
    return v ? int64_t(*v) : -1;
  }
  base::Result<bool> SetPrivate() {
    base::Result<bool> r = false;
    ns_->RunIn([&] { r = setPrivateNetwork(winapi::NET_LUID{native_->LUID()}); });
    return r;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  std::string profile_;
  base::Duration oldWait_;
};

TEST_F(CategoryRoot, PublicBecomesPrivateOthersStay) {
  struct Case {
    int64_t stored;  // -1: no profile yet (public)
    int64_t after;
  };
  for (Case c : {Case{-1, 1}, Case{0, 1}, Case{1, 1}, Case{2, 2}}) {
    SCOPED_TRACE(c.stored);
    if (c.stored >= 0) SetStored(uint32_t(c.stored));
    auto r = SetPrivate();
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_TRUE(*r);
    EXPECT_EQ(Stored(), c.after);
  }
  // A down adapter has no connection.
  ns_->MustRun("ip link set osr0 down");
  auto r = SetPrivate();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(CategoryRoot, TaskRaisesTheWarningUntilATrySucceeds) {
  auto bus = util::eventbus::New();
  auto ht = health::NewTracker(bus);
  // The manager cannot be made while a failing class stands in front of it.
  uint32_t cookie = 0;
  ASSERT_EQ(winapi::CoRegisterClassObject(
                winapi::CLSID_NetworkListManager,
                [](const winapi::GUID&, void**) { return winapi::E_FAIL; }, &cookie),
            winapi::S_OK);
  auto done = std::make_shared<CategoryDone>();
  std::thread task;
  ns_->RunIn(
      [&] { task = std::thread(categoryTask, winapi::NET_LUID{native_->LUID()}, ht, done); });
  EXPECT_TRUE(nettest::Eventually([&] { return !Lines().empty(); }, 5 * base::Second));
  auto state = ht->CurrentState();
  ASSERT_TRUE(state.Warnings);
  ASSERT_TRUE(state.Warnings->contains("set-network-category-failed"));
  EXPECT_EQ(state.Warnings->at("set-network-category-failed").Text,
            "Failed to set the network category to private on the Brackwood adapter. This may "
            "prevent Brackwood from working correctly. Error: winnet.NewNetworkListManager: "
            "Unspecified error");
  EXPECT_EQ(Lines()[0],
            "setPrivateNetwork(try=0): winnet.NewNetworkListManager: Unspecified error");
  winapi::CoRevokeClassObject(cookie);
  task.join();
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("): success"), std::string::npos) << lines.back();
  EXPECT_EQ(Stored(), 1);
  state = ht->CurrentState();
  EXPECT_FALSE(state.Warnings && state.Warnings->contains("set-network-category-failed"));
}

TEST_F(CategoryRoot, GivesUpAfterTwentyTriesOrWhenTheCallFails) {
  ns_->MustRun("ip link set osr0 down");
  auto done = std::make_shared<CategoryDone>();
  ns_->RunIn([&] { categoryTask(winapi::NET_LUID{native_->LUID()}, nullptr, done); });
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[19], "setPrivateNetwork(try=19): not found");
  EXPECT_EQ(lines[20], base::Sprintf("setPrivateNetwork: adapter LUID %d not found after 20 tries, "
                                     "giving up",
                                     native_->LUID()));
  // A signal that holds the call's error ends the task before its next try.
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  done = std::make_shared<CategoryDone>();
  done->Put(base::Errorf("failed"));
  ns_->RunIn([&] { categoryTask(winapi::NET_LUID{native_->LUID()}, nullptr, done); });
  EXPECT_EQ(Lines(), (std::vector<std::string>{"setPrivateNetwork(try=0): not found"}));
}

TEST_F(RouterRoot, TheRouterBehindNew) {
  Register();
  NewOpts opts;
  opts.Tun = dev_;
  std::shared_ptr<Router> r;
  ns_->RunIn([&] {
    auto made = router::New(opts);
    ASSERT_TRUE(made) << made.error().String();
    r = *made;
    ASSERT_EQ(r->Up(), nullptr);
    Config cfg;
    cfg.LocalAddrs = Ps({"100.64.0.3/32"});
    EXPECT_EQ(r->Set(&cfg), nullptr);
    // The adapter's GUID is seen by every process of the namespace.
    auto guid = winapi::ConvertInterfaceLuidToGuid(winapi::NET_LUID{native_->LUID()});
    ASSERT_TRUE(guid);
    auto luid = winapi::ConvertInterfaceGuidToLuid(*guid);
    ASSERT_TRUE(luid);
    EXPECT_EQ(luid->Value, native_->LUID());
    EXPECT_EQ(r->Set(nullptr), nullptr);
    EXPECT_EQ(r->Close(), nullptr);
  });
  EXPECT_EQ(Addrs(), "\n");
}

}  // namespace
}  // namespace wgengine::router::osrouter
