// The relay server with its real sockets on loopback: bind handshakes over UDP, batched
// forwarding byte for byte, and a reader that survives a vanished client.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "net/udprelay/server.h"
#include "net/udprelay/testclient_test.h"
#include "util/usermetric/usermetric.h"

namespace net::udprelay {
namespace {

using testing::DataPacket;
using testing::TestClient;

// A client socket on 127.0.0.1 with the disco client it speaks for.
struct Peer {
  Peer() {
    auto pc = base::net::ListenPacket("udp4", "127.0.0.1:0");
    EXPECT_TRUE(pc.has_value());
    conn = std::move(*pc);
    addr = conn->LocalAddr().IP;
  }
  // Receives one datagram within 2 s; empty on timeout.
  std::vector<uint8_t> Recv() {
    std::vector<uint8_t> b(65535);
    (void)conn->SetReadDeadline(base::Now().Add(2 * base::Second));
    auto r = conn->ReadFrom(b);
    if (!r) return {};
    b.resize(r->first);
    return b;
  }
  TestClient disco;
  std::unique_ptr<base::net::PacketConn> conn;
  AddrPort addr;
};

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

  // The full handshake of p over UDP.
  void Bind(Peer& p, const ServerEndpoint& ep, const DiscoPublic& other) {
    ASSERT_TRUE(p.conn->WriteTo(p.disco.Bind(ep.ServerDisco, ep.VNI, 3, other), relay_));
    std::vector<uint8_t> got = p.Recv();
    ASSERT_EQ(got.size(), 160u);
    EXPECT_EQ(got[1], 0x80) << "the control flag";
    auto ch = p.disco.OpenChallenge(ep.ServerDisco, got);
    ASSERT_TRUE(ch.has_value());
    ASSERT_TRUE(p.conn->WriteTo(p.disco.Answer(ep.ServerDisco, *ch), relay_));
  }
  // Waits (bounded) until both clients of vni are bound.
  bool WaitOpen(uint32_t vni) {
    for (int i = 0; i < 200; i++) {
      for (const auto& sess : s_->GetSessions()) {
        if (sess.VNI == vni && sess.Client1.Endpoint.IsValid() && sess.Client2.Endpoint.IsValid()) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ServerEndpoint Open(Peer& a, Peer& b) {
    auto ep = s_->AllocateEndpoint(a.disco.pub, b.disco.pub);
    EXPECT_TRUE(ep.has_value());
    Bind(a, *ep, b.disco.pub);
    Bind(b, *ep, a.disco.pub);
    EXPECT_TRUE(WaitOpen(ep->VNI));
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

}  // namespace
}  // namespace net::udprelay
