// The backend's small callback steps against their edge cases: sorting interface networks into
// internal and external ones and into interface routes, and a component's debug logging
// switched off by the later of two timers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/defer.h"
#include "net/netmon/netmon.h"
#include "types/logger/capture_test.h"
#include "util/eventbus/bus.h"
#include "util/usermetric/usermetric.h"
#include "vav/ipnlocal/exit_test_peer.h"
#include "vav/ipnlocal/packet_filter.h"

namespace ipnlocal {
namespace {

using base::netip::Prefix;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Strings(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const Prefix& p : ps) out.push_back(p.String());
  return out;
}

// Each address string must be a valid prefix, because the parse result is used unchecked. The
// interface is always marked up, so the flags argument only adds to that.
net::netmon::Interface Iface(std::string name, std::vector<std::string> addrs, uint32_t flags,
                             std::vector<uint8_t> hw) {
  net::netmon::OSInterface os;
  os.Name = std::move(name);
  os.Flags = net::netmon::FlagUp | flags;
  os.HardwareAddr = std::move(hw);
  for (const auto& a : addrs) {
    Prefix p = *base::netip::ParsePrefix(a);
    os.Addrs.push_back({net::netmon::NetAddr::Kind::IPNet, p.Addr(), p.Bits(), "", ""});
  }
  return {std::move(os), std::nullopt, ""};
}

TEST(InterfaceSteps, LoopbackHyperVLANAndTunnel) {
  const net::netmon::InterfaceList ifs = {
      Iface("lo", {"127.0.0.1/8", "::1/128"}, net::netmon::FlagLoopback, {}),
      Iface("vEthernet (WSL)", {"172.24.16.1/20"}, 0, {0x00, 0x15, 0x5d, 0x4e, 0x01, 0x02}),
      Iface("Ethernet", {"192.168.1.20/24"}, 0, {0x3c, 0x7c, 0x3f, 0x01, 0x02, 0x03}),
      Iface("Brackwood Tunnel", {"100.64.0.1/32"}, 0, {}),
  };
  auto split = internalAndExternalInterfacesFrom(ifs, "windows");
  ASSERT_TRUE(split.has_value());
  EXPECT_THAT(Strings(split->Internal), ElementsAre("127.0.0.0/8", "172.24.16.0/20"));
  EXPECT_THAT(Strings(split->External), ElementsAre("192.168.1.0/24"));

  InterfaceRoutes ir = interfaceRoutesFrom(ifs);
  // Interface routes draw no line between internal and external: the three IPv4 networks stand
  // together, and the tunnel and ::1 are again absent.
  EXPECT_THAT(Strings(ir.Routes.Prefixes()),
              ElementsAre("127.0.0.0/8", "172.24.16.0/20", "192.168.1.0/24"));
  std::vector<std::string> hosts;
  for (const auto& a : ir.HostIPs) hosts.push_back(a.String());
  // Host addresses keep their host bits, unlike the routes.
  EXPECT_THAT(hosts, ElementsAre("127.0.0.1", "172.24.16.1", "192.168.1.20"));
}

// "magicsock" switched on for 10 minutes and then for an hour: the first timer finds another
// end time and does nothing; the second switches the magic socket's logging off.
TEST(ComponentDebugLogging, MagicSocketOffOnlyAfterTheLaterTime) {
  auto bus = util::eventbus::New();
  // Destructors run in reverse order, so the bus is closed after the backend and the socket
  // declared below have let go of it.
  base::Defer closeBus([&] { bus->Close(); });
  util::usermetric::Registry metrics;
  wgengine::magicsock::Options mo;
  mo.EventBus = bus;
  mo.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
  mo.NetMon = net::netmon::Monitor::NewStatic();
  mo.Metrics = &metrics;
  mo.DisablePortMapper = true;
  auto conn = wgengine::magicsock::Conn::NewConn(mo);
  ASSERT_TRUE(conn.has_value()) << conn.error().String();
  std::shared_ptr<wgengine::magicsock::Conn> mc = std::move(*conn);

  // The clock and the log capture are declared before the backend, which uses both until it is
  // destroyed.
  base::FakeClock clock;
  types::logger::testing::Capture logs;
  LocalBackend b({.Logf = logs.Logf(), .Clock = &clock});
  ExitTestPeer::SetMagicConn(b, mc);
  ASSERT_FALSE(b.SetComponentDebugLogging("magicsock", clock.Now().Add(10 * base::Minute)));
  // Moves the end from 10 minutes to 60 without cancelling the effect of the first call: logging
  // stays on throughout.
  ASSERT_FALSE(b.SetComponentDebugLogging("magicsock", clock.Now().Add(base::Hour)));
  EXPECT_TRUE(mc->debugLogging());
  // At 11 minutes the first timer is due, but the end time now stands at 60, so logging stays on
  // and nothing is logged.
  clock.Advance(11 * base::Minute);
  EXPECT_TRUE(mc->debugLogging());
  EXPECT_THAT(logs.Matching("by timer"), IsEmpty());
  // 11 and 50 make 61 minutes, just past the second end time.
  clock.Advance(50 * base::Minute);
  EXPECT_FALSE(mc->debugLogging());
  EXPECT_THAT(logs.Matching("by timer"),
              ElementsAre("debugging logging for component \"magicsock\" disabled (by timer)"));
  // Detaches the socket before it is closed, so the backend is not left holding a closed one when
  // it is destroyed.
  ExitTestPeer::SetMagicConn(b, nullptr);
  (void)mc->Close();
}

}  // namespace
}  // namespace ipnlocal
