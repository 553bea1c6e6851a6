// The relay manager on the fake clock: allocation timing, arbitration, generations, the bind
// handshake and the relay servers' disco state.
#include "wgengine/magicsock/relaymanager.h"

#include <gtest/gtest.h>

#include "testing/nettest/nettest.h"
#include "wgengine/magicsock/fakehost_test.h"

namespace wgengine::magicsock {
namespace {

using namespace testing;
using ::testing::nettest::Eventually;

// Drives a relay manager through a fake host: the tests hand it server sets, discovery requests,
// offers and disco messages, then inspect what the host recorded as sent or logged. The manager
// answers asynchronously, so most checks poll with Eventually, and kWait bounds that polling
// rather than any protocol timeout. Protocol time moves when a test advances the host's fake
// clock, which is why timers are awaited with BlockUntil before an Advance. Many tests skip
// allocation and feed an offer straight to handleCallMeMaybeVia, which starts a handshake at once.
constexpr base::Duration kWait = 5 * Second;

class RelayManagerTest : public ::testing::Test {
 protected:
  fakeHost h{true};
  // Bound to the manager inside the fake host, so the host has to be declared first: members are
  // initialised in declaration order.
  relayManager& rm = h.relayMgr();
  const types::key::DiscoPrivate serverPriv = types::key::NewDisco();
  const types::key::DiscoPrivate peerPriv = types::key::NewDisco();
  const candidatePeerRelay server{NodeKey(0x5E), serverPriv.Public(), 4};

  // The id serves as both node ID and node key. Unless dk is given, peers share peerPriv's disco
  // key, so two of them form the same client pair on a server; a test that needs distinct pairs
  // must pass its own key.
  std::shared_ptr<endpoint> newPeer(uint8_t id = 2, const types::key::DiscoPrivate* dk = nullptr) {
    auto ep = std::make_shared<endpoint>(&h, larkcfg::NodeID(id), NodeKey(id),
                                         base::netip::MustParseAddr("100.64.0.9"), true, false);
    ep->updateDiscoKey((dk ? *dk : peerPriv).Public());
    return ep;
  }

  size_t countOf(auto pred) {
    size_t n = 0;
    for (const auto& s : h.discoSent()) n += pred(s) ? 1 : 0;
    return n;
  }
  template <class T>
  size_t count() {
    return h.sentOf<T>().size();
  }
  // Waits until n messages of type T were sent.
  template <class T>
  bool waitSent(size_t n) {
    // Satisfied by n or more, so a test that cares about the exact number must compare count
    // afterwards.
    return Eventually([&] { return count<T>() >= n; }, kWait);
  }

  disco::UDPRelayEndpoint serverEndpoint(uint64_t lamport, uint32_t vni,
                                         base::Duration bindLifetime = 30 * Second) {
    disco::UDPRelayEndpoint se;
    se.ServerDisco = serverPriv.Public();
    // The host's disco key is read at the time of the call, so an offer built after a key rotation
    // carries the new key.
    se.ClientDisco = {h.discoPublic(), peerPriv.Public()};
    se.LamportID = lamport;
    se.VNI = vni;
    se.BindLifetime = bindLifetime;
    se.SteadyStateLifetime = 5 * base::Minute;
    se.AddrPorts = {AP("7.7.7.7:7000")};
    return se;
  }
  disco::CallMeMaybeVia cmmv(uint64_t lamport, uint32_t vni, base::Duration life = 30 * Second) {
    disco::CallMeMaybeVia m;
    // The message derives from the endpoint record, and assigning through the base reference fills
    // just that part.
    static_cast<disco::UDPRelayEndpoint&>(m) = serverEndpoint(lamport, vni, life);
    return m;
  }
  // The fill byte marks a challenge, so that the answer shows which one it belongs to.
  disco::BindUDPRelayEndpointChallenge challenge(uint32_t vni, uint8_t fill = 0xC0) {
    disco::BindUDPRelayEndpointChallenge c;
    c.VNI = vni;
    c.RemoteKey = peerPriv.Public();
    c.Challenge.fill(fill);
    return c;
  }
  void fromServer(const disco::Message& m, uint32_t vni, std::string_view src = "7.7.7.7:7000") {
    // The node key is zero and the source carries the VNI, as for a message that came through the
    // relay itself. The default source matches the address in serverEndpoint; another src imitates
    // a server address that was not offered.
    rm.handleRxDiscoMsg(m, types::key::NodePublic(), serverPriv.Public(), RelayEP(src, vni));
  }
  // The generations of the binds sent so far.
  std::vector<uint32_t> bindGenerations() {
    std::vector<uint32_t> out;
    for (const auto& s : h.sentOf<disco::BindUDPRelayEndpoint>()) {
      out.push_back(std::get<disco::BindUDPRelayEndpoint>(s.msg).Generation);
    }
    return out;
  }
  // Waits until no handshake with the server is left.
  bool handshakesGone() {
    // Also true before a handshake has begun, so tests normally wait for a bind first.
    return Eventually([&] { return rm.discoInfo(serverPriv.Public()) == nullptr; }, kWait);
  }
};

TEST_F(RelayManagerTest, NoServersDoesNothing) {
  auto ep = newPeer();
  rm.startUDPRelayPathDiscoveryFor(ep, addrQuality{}, false);
  EXPECT_TRUE(rm.getServers().empty());
  EXPECT_FALSE(rm.hasPeerRelayServers());
  rm.stopWork(ep);  // no work: nothing
  EXPECT_TRUE(h.discoSent().empty());
}

TEST_F(RelayManagerTest, ServerSetUpsertRemoveAndHome) {
  candidatePeerRelay other{NodeKey(0x60), DiscoKey(0x60), 1};
  rm.handleRelayServersSet(std::vector<candidatePeerRelay>{server, other});
  EXPECT_TRUE(Eventually([&] { return rm.hasPeerRelayServers(); }, kWait));
  EXPECT_EQ(rm.getServers().size(), 2u);
  rm.handleVARUHomeChange(server.nodeKey, 9);
  rm.handleRelayServerRemove(other.nodeKey);
  // Read without polling: the test relies on the answer reflecting the events handed in before it.
  auto s = rm.getServers();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].varuHomeRegionID, 9);
  rm.handleRelayServerUpsert(other);
  EXPECT_EQ(rm.getServers().size(), 2u);
  // A missing set clears the servers just as an empty one does.
  rm.handleRelayServersSet(std::nullopt);
  EXPECT_TRUE(Eventually([&] { return !rm.hasPeerRelayServers(); }, kWait));
}

TEST_F(RelayManagerTest, AllocationResendsOnceAndGivesUpAt10s) {
  rm.handleRelayServersSet(std::vector<candidatePeerRelay>{server});
  auto ep = newPeer();
  rm.startUDPRelayPathDiscoveryFor(ep, addrQuality{}, false);
  ASSERT_TRUE(waitSent<disco::AllocateUDPRelayEndpointRequest>(1));
  auto req = h.sentOf<disco::AllocateUDPRelayEndpointRequest>()[0];
  EXPECT_EQ(req.dst, EP("127.3.3.40:4"));
  EXPECT_EQ(req.nodeKey, server.nodeKey);
  auto& r = std::get<disco::AllocateUDPRelayEndpointRequest>(req.msg);
  EXPECT_EQ(r.Generation, 1u);
  EXPECT_TRUE(r.ClientDisco[0] < r.ClientDisco[1]);
  // The generation check further down shows that this ignored call uses up no generation number.
  rm.startUDPRelayPathDiscoveryFor(ep, addrQuality{}, false);  // work under way: ignored

  // Both timers, resend and give-up, must be armed before the clock moves. One armed after the
  // Advance would count from the later time and fire late.
  ASSERT_TRUE(h.clk.BlockUntil(2, kWait));
  // A response one generation off is ignored.
  disco::AllocateUDPRelayEndpointResponse bad;
  static_cast<disco::UDPRelayEndpoint&>(bad) = serverEndpoint(1, 10);
  bad.Generation = 2;
  rm.handleRxDiscoMsg(bad, server.nodeKey, server.discoKey, EP("127.3.3.40:4"));
  // The first request went out at 0 s, so this reaches the resend at 3 s.
  h.clk.Advance(3 * Second);
  ASSERT_TRUE(waitSent<disco::AllocateUDPRelayEndpointRequest>(2));
  // 3 s, then 7 s less 1 ns, then 1 ns add up to exactly the 10 s limit.
  h.clk.Advance(7 * Second - Nanosecond);
  h.clk.Advance(Nanosecond);
  ASSERT_TRUE(Eventually([&] { return h.logged("alloc request timed out"); }, kWait));
  EXPECT_EQ(count<disco::AllocateUDPRelayEndpointRequest>(), 2u);
  // No bind means that the response with generation 2 did not start a handshake for request
  // generation 1.
  EXPECT_EQ(count<disco::BindUDPRelayEndpoint>(), 0u);
  // The work was reaped: a new discovery allocates again, with the next generation.
  h.clearSent();
  // The timeout is logged before the work is necessarily reaped, and a discovery started in
  // between is ignored as already under way. The call is therefore repeated until one of them
  // sends a request.
  ASSERT_TRUE(Eventually(
      [&] {
        rm.startUDPRelayPathDiscoveryFor(ep, addrQuality{}, false);
        return count<disco::AllocateUDPRelayEndpointRequest>() > 0;
      },
      kWait));
  auto again = h.sentOf<disco::AllocateUDPRelayEndpointRequest>()[0];
  EXPECT_EQ(std::get<disco::AllocateUDPRelayEndpointRequest>(again.msg).Generation, 2u);
  rm.stopWork(ep);
}

TEST_F(RelayManagerTest, StopWorkCancelsAllocationAndCollisionsAreSkipped) {
  rm.handleRelayServersSet(std::vector<candidatePeerRelay>{server});
  auto ep = newPeer(2);
  auto twin = newPeer(3);  // the same disco key: the same pair on the same server
  rm.startUDPRelayPathDiscoveryFor(ep, addrQuality{}, false);
  ASSERT_TRUE(waitSent<disco::AllocateUDPRelayEndpointRequest>(1));
  rm.startUDPRelayPathDiscoveryFor(twin, addrQuality{}, false);
  EXPECT_TRUE(Eventually([&] { return h.logged("suspected disco key collision"); }, kWait));
  rm.stopWork(ep);
  EXPECT_TRUE(Eventually([&] { return h.logged("alloc request canceled"); }, kWait));
  h.clk.Advance(3 * Second);  // no resend after cancellation
  // One request in total proves two things: the colliding twin sent none, and the canceled work
  // did not resend at 3 s.
  EXPECT_EQ(count<disco::AllocateUDPRelayEndpointRequest>(), 1u);
}

TEST_F(RelayManagerTest, ResponseStartsHandshakeAndCallMeMaybeVia) {
  rm.handleRelayServersSet(std::vector<candidatePeerRelay>{server});
  auto ep = newPeer();
  ep->setVARUHome(3);
  rm.startUDPRelayPathDiscoveryFor(ep, addrQuality{}, false);
  ASSERT_TRUE(waitSent<disco::AllocateUDPRelayEndpointRequest>(1));
  ASSERT_TRUE(h.clk.BlockUntil(2, kWait));
  // 4 s lies past the resend at 3 s but before the limit at 10 s, so a response is still awaited.
  h.clk.Advance(4 * Second);
  disco::AllocateUDPRelayEndpointResponse resp;
  static_cast<disco::UDPRelayEndpoint&>(resp) = serverEndpoint(1, 10);
  resp.ClientDisco = {resp.ClientDisco[1], resp.ClientDisco[0]};  // order does not matter
  resp.Generation = 1;
  rm.handleRxDiscoMsg(resp, server.nodeKey, server.discoKey, EP("127.3.3.40:4"));
  ASSERT_TRUE(waitSent<disco::CallMeMaybeVia>(1));
  ASSERT_TRUE(waitSent<disco::BindUDPRelayEndpoint>(1));
  auto via = h.sentOf<disco::CallMeMaybeVia>()[0];
  // Port 3 is the peer's home region set above: the offer travels by the peer's home, while the
  // request went to the server's.
  EXPECT_EQ(via.dst, EP("127.3.3.40:3"));
  EXPECT_EQ(via.discoKey, peerPriv.Public());
  auto bind = h.sentOf<disco::BindUDPRelayEndpoint>()[0];
  // The bind goes directly to the address the server offered, tagged with the allocated VNI 10.
  EXPECT_EQ(bind.dst, RelayEP("7.7.7.7:7000", 10));
  EXPECT_EQ(bind.discoKey, serverPriv.Public());
  EXPECT_EQ(std::get<disco::BindUDPRelayEndpoint>(bind.msg).Generation, 1u);
  EXPECT_EQ(std::get<disco::BindUDPRelayEndpoint>(bind.msg).RemoteKey, peerPriv.Public());
  EXPECT_NE(rm.discoInfo(serverPriv.Public()), nullptr);
  // The clock does not move from here on, so it is the stop and not a timeout that ends the
  // handshake.
  rm.stopWork(ep);
  EXPECT_TRUE(handshakesGone());
}

TEST_F(RelayManagerTest, HandshakeFirstChallengeTenPingsAndReadyPath) {
  auto ep = newPeer();
  rm.handleCallMeMaybeVia(ep, addrQuality{}, false, cmmv(1, 10));
  ASSERT_TRUE(waitSent<disco::BindUDPRelayEndpoint>(1));
  EXPECT_EQ(count<disco::CallMeMaybeVia>(), 0u) << "an offer from the peer is not echoed";

  // A relayed ping before the answer is answered by the run loop, ignored by the handshake.
  fromServer(disco::Ping{disco::TxID{9}, NodeKey(2), 0}, 10, "7.7.7.7:7000");
  ASSERT_TRUE(waitSent<disco::Pong>(1));

  fromServer(challenge(10), 10);
  ASSERT_TRUE(waitSent<disco::BindUDPRelayEndpointAnswer>(1));
  ASSERT_TRUE(waitSent<disco::Ping>(1));
  auto ans = h.sentOf<disco::BindUDPRelayEndpointAnswer>()[0];
  EXPECT_EQ(std::get<disco::BindUDPRelayEndpointAnswer>(ans.msg).Challenge[0], 0xC0);
  // Only the first challenge, even a correct one from another address.
  fromServer(challenge(10, 0xC1), 10, "7.7.7.8:7000");
  fromServer(challenge(10, 0xC2), 10);
  // Each relayed ping invites one of our own. With the ping that followed the answer that would
  // make 1 + 12 = 13, which the limit cuts to 10.
  for (int i = 0; i < 12; i++) {
    fromServer(disco::Ping{disco::TxID{uint8_t(i)}, NodeKey(2), 0}, 10);
  }
  // Pongs are not limited: one for the ping before the challenge and 12 for those after it.
  ASSERT_TRUE(waitSent<disco::Pong>(13));
  ASSERT_TRUE(waitSent<disco::Ping>(10));
  // A single answer shows that the challenges filled with 0xC1 and 0xC2 were both ignored.
  EXPECT_EQ(count<disco::BindUDPRelayEndpointAnswer>(), 1u);
  EXPECT_EQ(count<disco::Ping>(), 10u) << "at most 10 pings per handshake";

  // A pong for a ping it never sent is ignored; the matching one completes the handshake.
  fromServer(disco::Pong{disco::TxID{0xAB}, AP("1.2.3.4:5")}, 10);
  auto ping = std::get<disco::Ping>(h.sentOf<disco::Ping>()[0].msg);
  // The fake clock has stood still since the pings were sent, so this step is the whole round trip
  // and must appear as the path's latency.
  h.clk.Advance(7 * Millisecond);
  fromServer(disco::Pong{ping.TxID, AP("1.2.3.4:5")}, 10);
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lk(ep->mu);
        return ep->bestAddr.ap.IsValid();
      },
      kWait));
  // The endpoint's mutex guards bestAddr; the polling lambda above released it on each return, so
  // it is taken again for the checks.
  std::lock_guard lk(ep->mu);
  EXPECT_EQ(ep->bestAddr.path(), RelayEP("7.7.7.7:7000", 10));
  EXPECT_EQ(ep->bestAddr.relayServerDisco, serverPriv.Public());
  EXPECT_EQ(ep->bestAddr.wireMTU, 1360u);
  EXPECT_EQ(ep->bestAddr.latency, 7 * Millisecond);
}

TEST_F(RelayManagerTest, ForeignChallengeIsIgnoredUntilTimeout) {
  auto ep = newPeer();
  // A lifetime of 5 s is below the 30 s cap, so it is used as offered.
  rm.handleCallMeMaybeVia(ep, addrQuality{}, false, cmmv(1, 10, 5 * Second));
  ASSERT_TRUE(waitSent<disco::BindUDPRelayEndpoint>(1));
  auto c = challenge(10);
  // The challenge names some other peer as the remote side, so it does not belong to this
  // handshake.
  c.RemoteKey = DiscoKey(0x77);
  fromServer(c, 10);
  fromServer(challenge(10), 10);  // dropped by the run loop: the work awaits its pong
  // Messages are handled in order, so the pong to this ping proves that both challenges have been
  // dealt with. Without it the zero counts below could merely mean that nothing had been processed
  // yet.
  fromServer(disco::Ping{disco::TxID{1}, NodeKey(2), 0}, 10);
  ASSERT_TRUE(waitSent<disco::Pong>(1));
  ASSERT_TRUE(h.clk.BlockUntil(1, kWait));
  EXPECT_EQ(count<disco::BindUDPRelayEndpointAnswer>(), 0u);
  EXPECT_EQ(count<disco::Ping>(), 0u);
  // One nanosecond short of the lifetime the handshake must still exist; the next step lands on
  // the deadline.
  h.clk.Advance(5 * Second - Nanosecond);
  EXPECT_NE(rm.discoInfo(serverPriv.Public()), nullptr);
  h.clk.Advance(Nanosecond);
  EXPECT_TRUE(handshakesGone());
  EXPECT_TRUE(h.logged("handshake timed out"));
}

TEST_F(RelayManagerTest, HandshakeLifetimeIsCappedAt30s) {
  auto ep = newPeer();
  // The server offers 2 minutes, but the handshake must be gone after 30 s.
  rm.handleCallMeMaybeVia(ep, addrQuality{}, false, cmmv(1, 10, 2 * base::Minute));
  ASSERT_TRUE(waitSent<disco::BindUDPRelayEndpoint>(1));
  ASSERT_TRUE(h.clk.BlockUntil(1, kWait));
  h.clk.Advance(30 * Second - Nanosecond);
  EXPECT_NE(rm.discoInfo(serverPriv.Public()), nullptr);
  h.clk.Advance(Nanosecond);
  EXPECT_TRUE(handshakesGone());
}

TEST_F(RelayManagerTest, InvalidAddressesEndAtOnce) {
  auto ep = newPeer();
  auto m = cmmv(1, 10);
  // A default-constructed address is invalid, which leaves the handshake nowhere to send a bind.
  m.AddrPorts = {base::netip::AddrPort()};
  rm.handleCallMeMaybeVia(ep, addrQuality{}, false, m);
  EXPECT_TRUE(handshakesGone());
  // With no timer armed and the clock never advanced, the work must have ended by itself.
  EXPECT_EQ(h.clk.Armed(), 0u);
  EXPECT_EQ(count<disco::BindUDPRelayEndpoint>(), 0u);
}

TEST_F(RelayManagerTest, LamportArbitrationAndGenerations) {
  // The values are the last used allocation and handshake generations, so the next ones are one
  // higher.
  rm.setGenerationsForTest(0, 0xFFFFFFFE);
  auto ep = newPeer();
  rm.handleCallMeMaybeVia(ep, addrQuality{}, false, cmmv(5, 10));
  ASSERT_TRUE(waitSent<disco::BindUDPRelayEndpoint>(1));
  rm.handleCallMeMaybeVia(ep, addrQuality{}, false, cmmv(5, 10));  // equal: ignored
  rm.handleCallMeMaybeVia(ep, addrQuality{}, false, cmmv(6, 10));  // newer: replaces
  // Waiting for each bind before the next offer makes sure that every replacement meets a running
  // handshake and cancels it.
  ASSERT_TRUE(waitSent<disco::BindUDPRelayEndpoint>(2));
  rm.handleCallMeMaybeVia(ep, addrQuality{}, false, cmmv(7, 10));
  ASSERT_TRUE(waitSent<disco::BindUDPRelayEndpoint>(3));
  EXPECT_TRUE(h.logged("handshake canceled"));
  // 0xFFFFFFFF, then 1: generation 0 is skipped.
  EXPECT_EQ(bindGenerations(), (std::vector<uint32_t>{0xFFFFFFFF, 1, 2}));
  rm.stopWork(ep);
  EXPECT_TRUE(handshakesGone());

  // Allocation generations wrap through 0.
  rm.setGenerationsForTest(0xFFFFFFFF, 0);
  rm.handleRelayServersSet(std::vector<candidatePeerRelay>{server});
  rm.startUDPRelayPathDiscoveryFor(ep, addrQuality{}, false);
  ASSERT_TRUE(waitSent<disco::AllocateUDPRelayEndpointRequest>(1));
  auto req = h.sentOf<disco::AllocateUDPRelayEndpointRequest>()[0];
  // 0xFFFFFFFF + 1 wraps to 0, and an allocation may use it, unlike a handshake, which skips to 1.
  EXPECT_EQ(std::get<disco::AllocateUDPRelayEndpointRequest>(req.msg).Generation, 0u);
  rm.stopWork(ep);
}

TEST_F(RelayManagerTest, OfferOfTrustedPathInUseStartsNoHandshake) {
  auto ep = newPeer();
  // Same address, VNI 10 and server as the offer below, so the offer describes the path already in
  // use.
  addrQuality inUse = AQ("7.7.7.7:7000", Millisecond, 1360, 10);
  inUse.relayServerDisco = serverPriv.Public();
  rm.handleCallMeMaybeVia(ep, inUse, true, cmmv(1, 10));
  EXPECT_EQ(rm.discoInfo(serverPriv.Public()), nullptr);
  // The same offer for the same path, but no longer trusted: now a handshake is needed to confirm
  // it.
  rm.handleCallMeMaybeVia(ep, inUse, false, cmmv(1, 10));
  ASSERT_TRUE(waitSent<disco::BindUDPRelayEndpoint>(1));
  rm.stopWork(ep);
}

TEST_F(RelayManagerTest, ZeroServerDiscoIsIgnored) {
  auto ep = newPeer();
  auto m = cmmv(1, 10);
  m.ServerDisco = types::key::DiscoPublic();
  rm.handleCallMeMaybeVia(ep, addrQuality{}, false, m);
  EXPECT_TRUE(Eventually([&] { return h.logged("with zero ServerDisco"); }, kWait));
}

// The shared key of a relay server follows this node's disco key even while overlapping
// handshakes keep the server's entry alive.
TEST_F(RelayManagerTest, SharedKeyFollowsOwnDiscoKeyRotation) {
  auto ep1 = newPeer(2);
  rm.handleCallMeMaybeVia(ep1, addrQuality{}, false, cmmv(1, 10));
  ASSERT_TRUE(waitSent<disco::BindUDPRelayEndpoint>(1));
  // Kept as a snapshot: the last checks need the old shared key after the server's entry has moved
  // on to the new one.
  auto first = rm.discoInfo(serverPriv.Public());
  ASSERT_NE(first, nullptr);
  // Rotating while the first handshake is still open is the point of the test, since the server's
  // entry is never dropped and rebuilt in between.
  h.rotateDisco();
  auto otherPeer = types::key::NewDisco();
  // A disco key and VNI of its own make this a second handshake beside the first instead of a
  // replacement for it.
  auto ep2 = newPeer(3, &otherPeer);
  rm.handleCallMeMaybeVia(ep2, addrQuality{}, false, cmmv(1, 11));
  ASSERT_TRUE(waitSent<disco::BindUDPRelayEndpoint>(2));
  auto now = rm.discoInfo(serverPriv.Public());
  ASSERT_NE(now, nullptr);
  auto want = h.discoPrivate().Shared(serverPriv.Public());
  ASSERT_TRUE(want.has_value());
  EXPECT_TRUE(now->sharedKey.Equal(*want));
  EXPECT_FALSE(first->sharedKey.Equal(*want));
  rm.stopWork(ep1);
  rm.stopWork(ep2);
  EXPECT_TRUE(handshakesGone());
}

TEST_F(RelayManagerTest, EmptyServerSetLetsAllocationFinish) {
  rm.handleRelayServersSet(std::vector<candidatePeerRelay>{server});
  auto ep = newPeer();
  rm.startUDPRelayPathDiscoveryFor(ep, addrQuality{}, false);
  ASSERT_TRUE(waitSent<disco::AllocateUDPRelayEndpointRequest>(1));
  // The server leaves the set while its allocation is in flight; that work must not be canceled
  // with it.
  rm.handleRelayServersSet(std::vector<candidatePeerRelay>{});
  EXPECT_TRUE(Eventually([&] { return !rm.hasPeerRelayServers(); }, kWait));
  ASSERT_TRUE(h.clk.BlockUntil(2, kWait));
  disco::AllocateUDPRelayEndpointResponse resp;
  static_cast<disco::UDPRelayEndpoint&>(resp) = serverEndpoint(1, 10);
  resp.Generation = 1;
  rm.handleRxDiscoMsg(resp, server.nodeKey, server.discoKey, EP("127.3.3.40:4"));
  // The bind shows that a response is accepted from a server no longer in the set.
  EXPECT_TRUE(waitSent<disco::BindUDPRelayEndpoint>(1));
  rm.stopWork(ep);
}

}  // namespace
}  // namespace wgengine::magicsock
