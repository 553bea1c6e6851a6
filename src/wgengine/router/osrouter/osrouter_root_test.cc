// The router over a real tunnel adapter in a namespace of its own: what `ip` shows after each
// configuration.
#include <gtest/gtest.h>

#include "base/netip/netip.h"
#include "testing/nettest/nettest.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "wireguard/tun/native.h"

namespace wgengine::router::osrouter {
namespace {

namespace nettest = ::testing::nettest;

std::vector<base::netip::Prefix> Ps(std::initializer_list<const char*> l) {
  std::vector<base::netip::Prefix> out;
  for (const char* s : l) out.push_back(*base::netip::ParsePrefix(s));
  return out;
}

class RouterRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    ns_ = nettest::Netns::New("osr");
    ASSERT_TRUE(ns_);
    ns_->RunIn([&] {
      auto d = wireguard::tun::CreateTUNWithRequestedGUID("osr0", nullptr, 1420);
      ASSERT_TRUE(d.has_value()) << d.error().String();
      dev_ = std::shared_ptr<wireguard::tun::Device>(std::move(*d));
    });
    ASSERT_TRUE(dev_);
    native_ = dynamic_cast<wireguard::tun::NativeTun*>(dev_.get());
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
  std::string Routes(const char* family) {
    return Jq(std::string(family) + " route show dev osr0",
              "[.[] | \"\\(.dst)>\\(.gateway // \"-\")\"] | sort | join(\" \")");
  }

  std::unique_ptr<nettest::Netns> ns_;
  std::shared_ptr<wireguard::tun::Device> dev_;
  wireguard::tun::NativeTun* native_ = nullptr;
  types::logger::Logf old_;
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

TEST_F(RouterRoot, AddressesRoutesAndMTU) {
  Config cfg;
  cfg.LocalAddrs = Ps({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  cfg.Routes = Ps({"100.64.0.1/32", "100.64.0.2/32", "192.168.77.10/32", "10.50.0.0/16",
                   "fd7a:115c:a1e0::2/128", "fd00:77::/64"});
  ASSERT_EQ(Configure(cfg), nullptr);
  EXPECT_EQ(Addrs(), "100.64.0.1/32 fd7a:115c:a1e0::1/128\n");
  // The own /32 is not routed; mesh host routes have no next hop, the rest go via the mesh's
  // service addresses.
  EXPECT_EQ(Routes("-4"),
            "10.50.0.0/16>100.100.100.100 100.64.0.2>- 192.168.77.10>100.100.100.100\n");
  EXPECT_NE(Routes("-6").find("fd00:77::/64>fd7a:115c:a1e0::53"), std::string::npos);
  EXPECT_NE(Routes("-6").find("fd7a:115c:a1e0::2>-"), std::string::npos);
  EXPECT_EQ(Jq("link show dev osr0", ".[0].mtu"), "1280\n");
  EXPECT_EQ(ns_->MustRun("sysctl -n net.ipv6.conf.osr0.accept_ra net.ipv6.conf.osr0.dad_transmits"),
            "0\n0\n");
  EXPECT_EQ(*native_->MTU(), 1280);

  // A second, smaller configuration changes only the difference and keeps the rest.
  cfg.Routes = Ps({"100.64.0.2/32", "10.60.0.0/16"});
  ASSERT_EQ(Configure(cfg), nullptr);
  EXPECT_EQ(Routes("-4"), "10.60.0.0/16>100.100.100.100 100.64.0.2>-\n");

  // The empty configuration removes every address and route but IPv6 link-local ones.
  ns_->MustRun("ip -6 addr add fe80::77/64 dev osr0 nodad");
  ASSERT_EQ(Configure(Config{}), nullptr);
  EXPECT_EQ(Addrs(), "fe80::77/64\n");
  EXPECT_EQ(Routes("-4"), "\n");
  // The link-local address stays but is never picked as a source.
  EXPECT_EQ(Jq("-6 addr show dev osr0",
               ".[0].addr_info[] | select(.local == \"fe80::77\") | .preferred_life_time"),
            "0\n");
}

TEST_F(RouterRoot, DefaultRoutesGetThePlaceholderAddress) {
  Config cfg;
  cfg.LocalAddrs = Ps({"100.64.0.1/32"});
  cfg.Routes = Ps({"0.0.0.0/0", "::/0"});
  auto err = Configure(cfg);
  ASSERT_EQ(err, nullptr) << err.String();
  EXPECT_EQ(Addrs(), "100.64.0.1/32 fd7a:115c:a1e0:ab12:4843:cd96:6200:0/128\n");
  EXPECT_EQ(Routes("-4"), "default>100.100.100.100\n");
  // Linux takes no gateway that is the link's own address: the route is on-link, and the table
  // gives the next hop back as it was asked for, so a second run changes nothing.
  EXPECT_NE(Routes("-6").find("default>-"), std::string::npos);
  ASSERT_EQ(Configure(cfg), nullptr);
  ns_->RunIn([&] {
    auto rows = winapi::GetIpForwardTable2(winapi::AF_INET6_WIN);
    ASSERT_TRUE(rows);
    int defaults = 0;
    for (const auto& r : *rows) {
      if (r.DestinationPrefix.Bits() != 0 || r.InterfaceLuid.Value != native_->LUID()) continue;
      defaults++;
      EXPECT_EQ(r.NextHop.String(), "fd7a:115c:a1e0:ab12:4843:cd96:6200:0");
    }
    EXPECT_EQ(defaults, 1);
    winapi::NET_LUID luid{native_->LUID()};
    for (uint32_t f : {winapi::AF_INET_WIN, winapi::AF_INET6_WIN}) {
      auto e = winapi::GetIpInterfaceEntry(f, luid);
      ASSERT_TRUE(e);
      EXPECT_FALSE(e->UseAutomaticMetric);
      EXPECT_EQ(e->Metric, 0u);
    }
  });
}

TEST_F(RouterRoot, IPv4RouteWithoutIPv4AddressChangesNothing) {
  ns_->MustRun("ip addr add 100.64.9.9/32 dev osr0");
  std::string mtu = Jq("link show dev osr0", ".[0].mtu");
  Config cfg;
  cfg.LocalAddrs = Ps({"fd7a:115c:a1e0::1/128"});
  cfg.Routes = Ps({"10.0.0.0/8"});
  auto err = Configure(cfg);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(),
            "due to a Windows limitation, one cannot have interface routes without an interface "
            "address");
  EXPECT_EQ(Addrs(), "100.64.9.9/32\n");
  EXPECT_EQ(Jq("link show dev osr0", ".[0].mtu"), mtu);
}

TEST_F(RouterRoot, DisabledIPv6IsSkipped) {
  ns_->MustRun("sysctl -qw net.ipv6.conf.osr0.disable_ipv6=1");
  Config cfg;
  cfg.LocalAddrs = Ps({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  cfg.Routes = Ps({"fd00::/64", "10.0.0.0/8"});
  ASSERT_EQ(Configure(cfg), nullptr);
  EXPECT_EQ(Addrs(), "100.64.0.1/32\n");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "AF_INET6 interface not found on Larkspire adapter, skipping IPv6 "
                        "programming"}));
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
