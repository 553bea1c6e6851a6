// The endpoint's send path under load (no allocation, sockets touched outside its lock), and
// events handed to the relay manager under endpoint and socket locks while its tasks call back
// into the endpoints (run under TSan in the tsan flavour).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "testing/nettest/nettest.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/fakehost_test.h"
#include "wgengine/magicsock/relaymanager.h"

// The binary's allocation counter (allocs_test.h, included once by the rebinding socket's test).
namespace net::packet::testing {
inline std::atomic<long> gAllocs{0};
}  // namespace net::packet::testing

namespace wgengine::magicsock {
namespace {

using namespace testing;

using SendPathTest = EndpointFixture;

TEST_F(SendPathTest, TrustedDirectBatchAllocatesNothingAndSendsOutsideTheLock) {
  applyNode({AP("1.1.1.1:1")});
  trustPath(AQ("1.1.1.1:1", Millisecond), 3600 * Second);
  h.onSend = [&] { EXPECT_FALSE(ep->mu.HeldByMe()) << "socket touched under the endpoint lock"; };
  std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(8 + 1400));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  h.countOnly = true;
  ASSERT_FALSE(ep->send(bufs, 8));  // first send arms the heartbeat timer
  long before = net::packet::testing::gAllocs.load();
  for (int i = 0; i < 100; i++) ASSERT_FALSE(ep->send(bufs, 8));
  EXPECT_EQ(net::packet::testing::gAllocs.load() - before, 0);
  EXPECT_EQ(h.om.outboundPacketsIPv4Total.load(), 101 * 64);
  EXPECT_EQ(h.om.outboundBytesIPv4Total.load(), 101 * 64 * 1400);
}

TEST(EndpointConcurrency, HandInsUnderEndpointAndSocketLocks) {
  fakeHost h(true);
  relayManager& rm = h.relayMgr();
  auto serverPriv = types::key::NewDisco();
  rm.handleRelayServersSet(
      std::vector<candidatePeerRelay>{{NodeKey(0x5E), serverPriv.Public(), 4}});
  std::vector<std::shared_ptr<endpoint>> eps;
  for (int i = 0; i < 4; i++) {
    auto ep = std::make_shared<endpoint>(&h, larkcfg::NodeID(i + 1), NodeKey(uint8_t(i + 1)),
                                         base::netip::MustParseAddr("100.64.0.9"), false, false);
    ep->initFakeUDPAddr();
    larkcfg::Node n;
    n.DiscoKey = types::key::NewDisco().Public();
    n.HomeVARU = 1;
    n.Endpoints = std::vector<base::netip::AddrPort>{AP("1.1.1.1:1")};
    n.Cap = 130;
    ep->updateDiscoKey(n.DiscoKey);
    ep->updateFromNode(larkcfg::NodeView(std::make_shared<const larkcfg::Node>(n)), false, true);
    eps.push_back(ep);
  }
  ASSERT_TRUE(::testing::nettest::Eventually([&] { return rm.hasPeerRelayServers(); }, 5 * Second));

  constexpr int kRounds = 150;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Sends (discovery and relay-path requests under the endpoint lock) and resets (stopWork).
  threads.emplace_back([&] {
    std::vector<uint8_t> b(108);
    std::span<uint8_t> s(b);
    for (int i = 0; i < kRounds; i++) {
      auto& ep = eps[size_t(i) % eps.size()];
      (void)ep->send(std::span<const std::span<uint8_t>>(&s, 1), 8);
      if (i % 7 == 0) ep->stopAndReset();
      if (i % 5 == 0) ep->noteConnectivityChange();
    }
  });
  // The socket's receive path: relayed pings, offers and pongs handed in under its lock.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++) {
      auto& ep = eps[size_t(i) % eps.size()];
      std::lock_guard lk(h.sockMu);
      disco::CallMeMaybeVia m;
      m.ServerDisco = serverPriv.Public();
      m.ClientDisco = {h.discoPublic(), ep->discoLoad()->key()};
      m.LamportID = uint64_t(i);
      m.VNI = uint32_t(100 + i % 3);
      m.BindLifetime = 30 * Second;
      m.AddrPorts = {AP("7.7.7.7:7000")};
      addrQuality best;
      {
        std::lock_guard elk(ep->mu);
        best = ep->bestAddr;
      }
      rm.handleCallMeMaybeVia(ep, best, false, m);
      rm.handleRxDiscoMsg(disco::Ping{disco::TxID{uint8_t(i)}, NodeKey(1), 0},
                          types::key::NodePublic(), ep->discoLoad()->key(),
                          RelayEP("7.7.7.7:7000", m.VNI));
      (void)ep->handlePongConnLocked(disco::Pong{disco::TxID{uint8_t(i)}, AP("9.9.9.9:9")},
                                     ep->discoLoad(), EP("1.1.1.1:1"));
    }
  });
  // Time passes: heartbeats, ping timeouts and handshake timers fire.
  threads.emplace_back([&] {
    for (int i = 0; i < 60 && !stop.load(); i++) {
      h.clk.Advance(Second);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  threads[0].join();
  threads[1].join();
  stop.store(true);
  threads[2].join();
  for (auto& ep : eps) ep->stopAndReset();
  rm.wait();
}

}  // namespace
}  // namespace wgengine::magicsock
