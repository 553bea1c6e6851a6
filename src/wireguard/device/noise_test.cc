#include <gtest/gtest.h>

#include "base/crypto/random.h"
#include "wireguard/device/device.h"
#include "wireguard/device/node_test.h"

namespace wireguard::device {
namespace {

using testing::Datagram;
using testing::Eventually;
using testing::IPv4Packet;
using testing::MemEndpoint;
using testing::MemNet;
using testing::Node;

// An initiation that claims `claimed` without its private key.
std::vector<uint8_t> ForgedInitiation(const NoisePublicKey& to, const NoisePublicKey& claimed) {
  return testing::CraftInitiation(to, claimed, NewPrivateKey());
}

std::shared_ptr<MemEndpoint> Attacker(int host) {
  return std::make_shared<MemEndpoint>("attacker" + std::to_string(host), host);
}

size_t KeysSeen(MemEndpoint& ep) {
  std::lock_guard lock(ep.mu);
  return ep.initiationKeys.size();
}

// The endpoint learns an initiator's static key only once the initiation is authenticated:
// forged claims of a known or an unknown key, a replay and a flood never reach it; a genuine
// initiation does, once.
TEST(Noise, InitiationKeyReachesEndpointOnlyWhenAuthenticated) {
  base::FakeClock clock;
  MemNet net;
  std::vector<Datagram> captured;
  std::mutex capMu;
  net.tap = [&](const std::string& to, const Datagram& d) {
    std::lock_guard lock(capMu);
    if (to == "B" && d.bytes.size() == MessageInitiationSize) captured.push_back(d);
  };
  Node a(net, "A", 1, &clock), b(net, "B", 2, &clock);
  a.AddPeer(b, "10.0.0.2/32");
  b.AddPeer(a, "10.0.0.1/32");
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());

  struct Case {
    const char* name;
    NoisePublicKey claimed;
  };
  NoisePublicKey stranger = PublicKeyOf(NewPrivateKey());
  for (const Case& c : {Case{"claims a known peer", a.pub}, Case{"claims a stranger", stranger}}) {
    auto ep = Attacker(50);
    int before = b.CountLogged("Received invalid initiation message");
    net.Deliver("B", Datagram{ForgedInitiation(b.pub, c.claimed), ep});
    EXPECT_TRUE(Eventually([&] {
      return b.CountLogged("Received invalid initiation message") > before;
    })) << c.name;
    EXPECT_EQ(KeysSeen(*ep), 0u) << c.name;
  }
  EXPECT_EQ(b.responses->v.load(), 0);
  EXPECT_FALSE(b.dev->LookupActivePeer(stranger));

  // A genuine handshake: B's view of A's endpoint learns A's key once.
  a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 20));
  ASSERT_TRUE(b.tun.Next());
  EXPECT_EQ(KeysSeen(*a.bind.self()), 1u);

  // The captured initiation replayed from elsewhere: refused as a replay, key not told.
  std::vector<uint8_t> genuine;
  {
    std::lock_guard lock(capMu);
    ASSERT_EQ(captured.size(), 3u);  // the two forgeries, then A's own
    genuine = captured[2].bytes;
  }
  auto replayer = Attacker(51);
  net.Deliver("B", Datagram{genuine, replayer});
  EXPECT_TRUE(Eventually([&] { return b.Logged("handshake replay"); }));
  EXPECT_EQ(KeysSeen(*replayer), 0u);

  // A fresh initiation of A 17 ms later (a new timestamp window, within the 20-ms flood bound).
  clock.Advance(17 * base::Millisecond);
  auto pb = a.dev->LookupActivePeer(b.pub);
  ASSERT_TRUE(pb);
  auto msg = a.dev->CreateMessageInitiation(*pb);
  ASSERT_TRUE(msg);
  std::vector<uint8_t> fresh(MessageInitiationSize);
  msg->Marshal(std::span<uint8_t, MessageInitiationSize>(fresh.data(), MessageInitiationSize));
  pb->cookieGenerator.AddMacs(fresh);
  auto flooder = Attacker(52);
  net.Deliver("B", Datagram{fresh, flooder});
  EXPECT_TRUE(Eventually([&] { return b.Logged("handshake flood"); }));
  EXPECT_EQ(KeysSeen(*flooder), 0u);
  EXPECT_EQ(b.responses->v.load(), 1);
}

// Responses: one whose index already names a session is stale and dropped silently; an unknown
// index is logged as invalid; a second key derivation for one handshake fails.
TEST(Noise, StaleAndUnknownResponsesAndDoubleDerivation) {
  MemNet net;
  std::vector<std::vector<uint8_t>> responses;
  std::mutex mu;
  net.tap = [&](const std::string& to, const Datagram& d) {
    std::lock_guard lock(mu);
    if (to == "A" && d.bytes.size() == MessageResponseSize) responses.push_back(d.bytes);
  };
  Node a(net, "A", 1), b(net, "B", 2);
  a.AddPeer(b, "10.0.0.2/32");
  b.AddPeer(a, "10.0.0.1/32");
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 20));
  ASSERT_TRUE(b.tun.Next());
  std::vector<uint8_t> resp;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(responses.size(), 1u);
    resp = responses[0];
  }
  auto m = MessageResponse::Unmarshal(
      std::span<const uint8_t, MessageResponseSize>(resp.data(), MessageResponseSize));
  auto [peer, stale] = a.dev->ConsumeMessageResponse(m);
  EXPECT_FALSE(peer);
  EXPECT_TRUE(stale);
  m.Receiver ^= 0x5A5A5A5A;
  std::tie(peer, stale) = a.dev->ConsumeMessageResponse(m);
  EXPECT_FALSE(peer);
  EXPECT_FALSE(stale);
  int before = a.CountLogged("Received invalid response message");
  net.Deliver("A", Datagram{resp, b.bind.self()});  // the stale one again, through the worker
  resp[8] ^= 0x5A;                                  // and an unknown index, MACs redone
  CookieGenerator g;
  g.Init(a.pub, &base::RealClock());
  g.AddMacs(resp);
  net.Deliver("A", Datagram{resp, b.bind.self()});
  EXPECT_TRUE(
      Eventually([&] { return a.CountLogged("Received invalid response message") == before + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.CountLogged("Received invalid response message"), before + 1);
  auto pb = a.dev->LookupActivePeer(b.pub);
  base::Error err = pb->BeginSymmetricSession();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "invalid state for keypair derivation: handshakeZeroed");
}

}  // namespace
}  // namespace wireguard::device

namespace wireguard::device {
namespace {

// Under a flood of initiations without MAC2, B answers with cookie replies; A's initiation draws
// one too, A takes the cookie in, and its retry carries a MAC2 that B accepts while still under
// load, so the session comes up.
TEST(Noise, RealPeerCompletesThroughCookieUnderLoad) {
  base::FakeClock clock;
  MemNet net;
  Node a(net, "A", 1, &clock), b(net, "B", 2, &clock);
  a.AddPeer(b, "10.0.0.2/32");
  b.AddPeer(a, "10.0.0.1/32");
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  NoisePublicKey stranger = PublicKeyOf(NewPrivateKey());
  auto junk = ForgedInitiation(b.pub, stranger);
  auto flood = [&] {
    for (int i = 0; i < 900; i++) net.Deliver("B", Datagram{junk, Attacker(60)});
  };
  // One flood normally fills B's handshake queue past its load mark; on a busy machine B's
  // workers can keep pace with its receive task, so flood again (bounded) until it shows.
  bool loaded = false;
  for (int round = 0; round < 10 && !loaded; round++) {
    flood();
    loaded = Eventually([&] { return b.dev->IsUnderLoad(); }, base::Second);
  }
  ASSERT_TRUE(loaded);
  a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 20));
  ASSERT_TRUE(
      Eventually([&] { return a.Logged("Receiving cookie response from B"); }, 20 * base::Second));
  EXPECT_FALSE(a.Logged("Could not decrypt invalid cookie response"));
  EXPECT_EQ(a.initiatorDone->v.load(), 0);
  EXPECT_GT(b.cookies->v.load(), 1);
  flood();
  clock.Advance(5334 * base::Millisecond);  // A retries, now with MAC2
  auto got = b.tun.Next(20 * base::Second);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 40u);
  EXPECT_EQ(a.initiatorDone->v.load(), 1);
  EXPECT_TRUE(b.dev->IsUnderLoad());  // set at the retry's time: it was checked under load
}

}  // namespace
}  // namespace wireguard::device
