// The relay server with its real sockets on loopback: bind handshakes over UDP, batched
// forwarding byte for byte, a reader that survives a vanished client, and metrics that
// promtool accepts.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/net/net.h"
#include "net/udprelay/server.h"
#include "net/udprelay/testclient_test.h"
#include "testing/nettest/nettest.h"
#include "util/clientmetric/clientmetric.h"
#include "util/usermetric/usermetric.h"

namespace net::udprelay {
namespace {

using testing::BindOverUDP;
using testing::DataPacket;
using testing::Peer;
using testing::WaitOpen;

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.ListenHost4 = "127.0.0.1";
    opts.BindIPv6 = false;
    auto s = Server::NewServer([](std::string_view, std::span<const types::logger::Arg>) {}, 0,
                               true, &registry_, opts);
    ASSERT_TRUE(s.has_value()) << s.error().String();
    s_ = *s;
    relay_ = base::netip::AddrPortFrom(base::netip::MustParseAddr("127.0.0.1"), s_->Port4());
    s_->SetStaticAddrPorts({relay_});
  }
  void TearDown() override { EXPECT_FALSE(s_->Close()); }

  ServerEndpoint Open(Peer& a, Peer& b) {
    auto ep = s_->AllocateEndpoint(a.disco.pub, b.disco.pub);
    EXPECT_TRUE(ep.has_value());
    BindOverUDP(a, relay_, *ep, b.disco.pub);
    BindOverUDP(b, relay_, *ep, a.disco.pub);
    EXPECT_TRUE(WaitOpen(*s_, ep->VNI));
    return *ep;
  }

  util::usermetric::Registry registry_;
  std::shared_ptr<Server> s_;
  AddrPort relay_;
};

TEST_F(LoopbackTest, ForwardsBatchesByteForByte) {
  Peer a, b;
  ServerEndpoint ep = Open(a, b);
  // Rounds small enough for the receiver's default socket buffer; the relay reads each round
  // in batches of several datagrams.
  constexpr int kRound = 60, kCount = 300;
  for (int r = 0; r < kCount; r += kRound) {
    for (int i = r; i < r + kRound; i++) {
      ASSERT_TRUE(a.conn->WriteTo(DataPacket(ep.VNI, 1400, uint8_t(i)), relay_));
    }
    for (int i = r; i < r + kRound; i++) {
      ASSERT_EQ(b.Recv(), DataPacket(ep.VNI, 1400, uint8_t(i))) << "datagram " << i;
    }
  }
  ASSERT_TRUE(b.conn->WriteTo(DataPacket(ep.VNI, 64, 0xEE), relay_));
  EXPECT_EQ(a.Recv(), DataPacket(ep.VNI, 64, 0xEE));
  // The relay counts a datagram after sending it: the last count may trail its arrival.
  ::testing::nettest::Eventually(
      [&] { return s_->metricsForTesting().forwardedPackets(true, true) >= kCount + 1; },
      5 * base::Second);
  EXPECT_EQ(s_->metricsForTesting().forwardedPackets(true, true), kCount + 1);
  EXPECT_EQ(s_->metricsForTesting().forwardedBytes(true, true), kCount * 1400 + 64);
  EXPECT_EQ(ClientForwardedPackets(true, true), kCount + 1);
  EXPECT_EQ(s_->metricsForTesting().forwardedPackets(true, false), 0);
}

TEST_F(LoopbackTest, VanishedClientDoesNotEndTheReader) {
  Peer a, b;
  ServerEndpoint ep = Open(a, b);
  // b goes away; the relay's sends to its port draw ICMP port-unreachable reports.
  b.conn.reset();
  for (int i = 0; i < 20; i++) ASSERT_TRUE(a.conn->WriteTo(DataPacket(ep.VNI, 100, 1), relay_));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Peer c, d;
  ServerEndpoint ep2 = Open(c, d);
  ASSERT_TRUE(c.conn->WriteTo(DataPacket(ep2.VNI, 100, 7), relay_));
  EXPECT_EQ(d.Recv(), DataPacket(ep2.VNI, 100, 7));
  EXPECT_FALSE(s_->GetSessions().empty()) << "the server is still running";
}

// promtool check metrics on text: its exit status (0 clean, 3 lint findings only) and findings.
std::pair<int, std::string> Promtool(const std::string& text) {
  std::string file = ::testing::TempDir() + "/udprelay_metrics_" + std::to_string(getpid());
  std::ofstream(file) << text;
  auto r = ::testing::nettest::Shell("timeout 60 promtool check metrics < " + file);
  unlink(file.c_str());
  return r;
}

TEST_F(LoopbackTest, MetricsPassPromtool) {
  if (::testing::nettest::Shell("command -v promtool").first != 0) {
    GTEST_SKIP() << "skipped: needs promtool (Debian: prometheus)";
  }
  Peer a, b;
  ServerEndpoint ep = Open(a, b);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(a.conn->WriteTo(DataPacket(ep.VNI, 500, 1), relay_));
  for (int i = 0; i < 3; i++) ASSERT_FALSE(b.Recv().empty());

  // The relay counts a batch after writing it, so the receiver can be ahead of the counters.
  std::string user;
  for (int i = 0; i < 200; i++) {
    user.clear();
    registry_.AppendPrometheus(user);
    if (user.find("transport_out=\"udp4\"} 1500") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const char* want : {
           "larkspired_peer_relay_forwarded_packets_total{transport_in=\"udp4\",transport_out="
           "\"udp4\"} 3",
           "larkspired_peer_relay_forwarded_bytes_total{transport_in=\"udp4\",transport_out="
           "\"udp4\"} 1500",
           "larkspired_peer_relay_endpoints{state=\"open\"} 1",
       }) {
    EXPECT_NE(user.find(want), std::string::npos) << want << "\n" << user;
  }
  // The user metrics carry help texts and counter suffixes: no finding at all.
  auto [rc, lint] = Promtool(user);
  EXPECT_EQ(rc, 0) << lint << "\n" << user;

  // The client metrics have fixed names without help: lint findings only, never a parse error.
  std::string client;
  util::clientmetric::WritePrometheusExpositionFormat(client);
  EXPECT_NE(client.find("udprelay_forwarded_packets_udp4_udp4 3"), std::string::npos) << client;
  EXPECT_NE(client.find("udprelay_endpoints_open 1"), std::string::npos) << client;
  auto [crc, clint] = Promtool(client);
  EXPECT_TRUE(crc == 0 || crc == 3) << clint;
  EXPECT_EQ(clint.find("error while linting"), std::string::npos) << clint;
}

}  // namespace
}  // namespace net::udprelay
