#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/endian.h"
#include "wireguard/device/device.h"
#include "wireguard/device/node_test.h"
#include "wireguard/tun/offload.h"

namespace wireguard::device {

size_t PaddingForTesting(size_t len, int32_t mtu);

namespace {

using testing::Datagram;
using testing::Eventually;
using testing::IPv4Packet;
using testing::MemNet;
using testing::Node;

std::vector<uint8_t> IPv6Packet(size_t payload, uint16_t lengthField) {
  std::vector<uint8_t> p(40 + payload, 0);
  p[0] = 0x60;
  p[4] = uint8_t(lengthField >> 8);
  p[5] = uint8_t(lengthField);
  p[6] = 59;
  p[8] = 0xfd;  // fd00::1 -> fd00::2
  p[23] = 1;
  p[24] = 0xfd;
  p[39] = 2;
  return p;
}

struct Connected {
  MemNet net;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> toB;  // transport messages A sent to B
  Node a{net, "A", 1};
  Node b{net, "B", 2};
  Connected() {
    net.tap = [this](const std::string& to, const Datagram& d) {
      std::lock_guard lock(mu);
      if (to == "B" && d.bytes[0] == MessageTransportType) toB.push_back(d.bytes);
    };
    a.AddPeer(b, "10.0.0.2/32");
    b.AddPeer(a, "10.0.0.1/32");
    {
      std::lock_guard lock(a.peersMu);
      a.peers[0].allowed.push_back(testing::Pfx("fd00::2/128"));
    }
    {
      std::lock_guard lock(b.peersMu);
      b.peers[0].allowed.push_back(testing::Pfx("fd00::1/128"));
    }
    EXPECT_FALSE(a.dev->Up());
    EXPECT_FALSE(b.dev->Up());
    a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 1));
    EXPECT_TRUE(b.tun.Next());
  }
};

// Inner packets B must not write, each followed by a marker that must arrive next: sizes,
// length fields and sources are checked on both ends, padding is cut off.
TEST(Path, InnerPacketChecks) {
  Connected c;
  auto marker = IPv4Packet("10.0.0.1", "10.0.0.2", 7, 0x77);
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    const char* log;  // on the node that drops it, or none
    bool senderLogs;
  };
  auto shortLen = IPv4Packet("10.0.0.1", "10.0.0.2", 10);
  shortLen[3] = 19;
  auto longLen = IPv4Packet("10.0.0.1", "10.0.0.2", 10);
  longLen[2] = 1;  // 256 + 30: beyond the packet and its padding
  auto v5 = IPv4Packet("10.0.0.1", "10.0.0.2", 10);
  v5[0] = 0x55;
  auto truncated = IPv4Packet("10.0.0.1", "10.0.0.2", 0);
  truncated.resize(19);
  std::vector<Case> cases = {
      {"total length 19", shortLen, nullptr, false},
      {"total length beyond the packet", longLen, nullptr, false},
      {"disallowed source", IPv4Packet("10.9.9.9", "10.0.0.2", 10),
       "IPv4 packet with disallowed source address", false},
      {"IPv6 length beyond the packet", IPv6Packet(8, 65535), nullptr, false},
      {"unknown version", v5, "Received packet with unknown IP version", true},
      {"too large", IPv4Packet("10.0.0.1", "10.0.0.2", 1957), nullptr, false},
      {"truncated IPv4 header", truncated, nullptr, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.a.tun.Inject(tc.pkt);
    c.a.tun.Inject(marker);
    auto got = c.b.tun.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, marker);
    if (tc.log != nullptr) {
      EXPECT_TRUE((tc.senderLogs ? c.a : c.b).Logged(tc.log));
    }
  }
  // The largest accepted packet, a valid IPv6 packet, and an IPv4 packet with trailing padding.
  auto big = IPv4Packet("10.0.0.1", "10.0.0.2", 1956);
  c.a.tun.Inject(big);
  EXPECT_EQ(c.b.tun.Next(), big);
  auto v6 = IPv6Packet(8, 8);
  c.a.tun.Inject(v6);
  EXPECT_EQ(c.b.tun.Next(), v6);
  auto padded = IPv4Packet("10.0.0.1", "10.0.0.2", 20);
  padded[3] = 30;
  c.a.tun.Inject(padded);
  auto got = c.b.tun.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 30u);
}

// Packets that complete while B's write is held go to the TUN device in one later write: a
// disallowed source among allowed ones is still dropped, each source checked on its own.
TEST(Path, SourcesCheckedWithinOneWrite) {
  Connected c;
  c.b.tun.HoldWrites(true);
  const int before = c.b.tun.Writes();
  size_t delivered;
  {
    std::lock_guard lock(c.mu);
    delivered = c.toB.size();
  }
  c.a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 10, 0));
  ASSERT_TRUE(c.b.tun.WaitWrites(before));
  const std::vector<std::vector<uint8_t>> sent = {
      IPv4Packet("10.0.0.1", "10.0.0.2", 10, 1), IPv4Packet("10.9.9.9", "10.0.0.2", 10, 2),
      IPv4Packet("10.0.0.1", "10.0.0.2", 10, 3), IPv4Packet("10.9.9.8", "10.0.0.2", 10, 4),
      IPv4Packet("10.9.9.8", "10.0.0.2", 10, 5), IPv4Packet("10.0.0.1", "10.0.0.2", 10, 6)};
  for (const auto& p : sent) c.a.tun.Inject(p);
  // All of them wait for B's receive task, which is held in the first write.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(c.mu);
    return c.toB.size() >= delivered + 1 + sent.size();
  }));
  c.b.tun.HoldWrites(false);
  for (uint8_t want : {0, 1, 3, 6}) {
    auto got = c.b.tun.Next();
    ASSERT_TRUE(got) << int(want);
    EXPECT_EQ(*got, IPv4Packet("10.0.0.1", "10.0.0.2", 10, want));
  }
  EXPECT_FALSE(c.b.tun.Next(200 * base::Millisecond));
  // The held write, then the rest: one write when the receive task finds them all decrypted,
  // more when decryption still runs as it takes the first (a loaded machine).
  EXPECT_GE(c.b.tun.Writes(), before + 2);
  EXPECT_LE(c.b.tun.Writes(), before + 4);
}

// Datagrams that reach B's receive task directly: too short, unknown or malformed types, and a
// replayed transport message, which is counted.
TEST(Path, ReceiveDispatchAndReplay) {
  Connected c;
  auto from = c.a.bind.self();
  auto mk = [](size_t n, uint32_t type) {
    std::vector<uint8_t> d(n, 0);
    base::PutLe32(d.data(), type);
    return d;
  };
  auto reserved = mk(MessageInitiationSize, MessageInitiationType);
  reserved[1] = 1;
  int unknown = c.b.CountLogged("Received message with unknown type");
  c.net.Deliver("B", Datagram{mk(31, 9), from});
  c.net.Deliver("B", Datagram{mk(32, 9), from});
  c.net.Deliver("B", Datagram{reserved, from});
  c.net.Deliver("B", Datagram{mk(149, MessageInitiationType), from});
  EXPECT_TRUE(Eventually(
      [&] { return c.b.CountLogged("Received message with unknown type") == unknown + 2; }));
  std::vector<uint8_t> transport;
  {
    std::lock_guard lock(c.mu);
    ASSERT_FALSE(c.toB.empty());
    transport = c.toB.back();
  }
  c.net.Deliver("B", Datagram{transport, from});
  EXPECT_TRUE(Eventually([&] { return c.b.replays->v.load() == 1; }));
  transport[20] ^= 1;  // forged: fails to open, not counted as a replay
  c.net.Deliver("B", Datagram{transport, from});
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(c.b.replays->v.load(), 1);
}

TEST(Path, PaddingTable) {
  struct Case {
    size_t len;
    int32_t mtu;
    size_t pad;
  };
  for (const Case& c :
       {Case{1420, 1420, 0}, Case{1, 1420, 15}, Case{1417, 1420, 3}, Case{1417, 0, 7},
        Case{0, 1420, 0}, Case{16, 1420, 0}, Case{1421, 1420, 15}}) {
    EXPECT_EQ(PaddingForTesting(c.len, c.mtu), c.pad) << c.len << " " << c.mtu;
  }
}

// The priority message goes first on a new session; 513 bytes are refused.
TEST(Path, PriorityMessageOnEstablishment) {
  for (size_t size : {size_t(0), size_t(512 - 20), size_t(513 - 20)}) {
    SCOPED_TRACE(size);
    MemNet net;
    Node a(net, "A", 1), b(net, "B", 2);
    a.AddPeer(b, "10.0.0.2/32");
    b.AddPeer(a, "10.0.0.1/32");
    auto prio = IPv4Packet("10.0.0.2", "10.0.0.1", size, 0x99);
    b.dev->SetPriorityMessageOnEstablishmentFunc(
        [&](const NoisePublicKey&) { return size == 0 ? std::vector<uint8_t>() : prio; });
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 5));
    ASSERT_TRUE(b.tun.Next());
    auto back = IPv4Packet("10.0.0.2", "10.0.0.1", 3, 0x33);
    b.tun.Inject(back);
    if (size == 512 - 20) {
      EXPECT_EQ(a.tun.Next(), prio);
    }
    EXPECT_EQ(a.tun.Next(), back);
    if (size == 513 - 20) {
      EXPECT_TRUE(b.Logged("Failed to queue priority message due to size"));
    }
  }
}

TEST(Device, PeerStringStateTextAndMTUEvents) {
  MemNet net;
  Node a(net, "A", 1);
  auto p = a.dev->NewPeer(NoisePublicKey{});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->String(),
            "peer(AAAA\xE2\x80\xA6"
            "AAAA)");
  NoisePublicKey k;
  for (int i = 0; i < 32; i++) k[i] = uint8_t(i * 7 + 1);
  auto q = a.dev->NewPeer(k);
  // Base64 of these bytes: "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o=".
  EXPECT_EQ((*q)->String(),
            "peer(AQgP\xE2\x80\xA6"
            "M09o)");
  EXPECT_EQ(a.dev->NewPeer(k).error().String(), "adding existing peer");
  EXPECT_EQ(ToString(deviceState(7)), "deviceState(7)");
  a.tun.SetMTU(9000);
  EXPECT_TRUE(Eventually([&] { return a.dev->mtu.load() == 1976; }));
  EXPECT_TRUE(
      Eventually([&] { return a.Logged("MTU updated: 1976 (too large, capped at 1976)"); }));
  // A key whose public half is a peer's removes that peer.
  NoisePrivateKey sk = NewPrivateKey();
  auto own = a.dev->NewPeer(PublicKeyOf(sk));
  ASSERT_TRUE(own);
  EXPECT_FALSE(a.dev->SetPrivateKey(sk));
  EXPECT_FALSE(a.dev->LookupActivePeer(PublicKeyOf(sk)));
  EXPECT_TRUE(a.dev->LookupActivePeer(k));
  EXPECT_FALSE(a.dev->Up());
  EXPECT_FALSE(a.dev->Up());
  a.dev->Close();
  a.dev->Close();
  EXPECT_FALSE(a.dev->Up());
  EXPECT_TRUE(a.Logged("Interface closed, ignored requested state Up"));
  EXPECT_EQ(a.dev->NewPeer(PublicKeyOf(NewPrivateKey())).error().String(), "device closed");
}

}  // namespace
}  // namespace wireguard::device

namespace wireguard::device {
namespace {

// The own AEAD is chosen only on processors with SSSE3 and without both AVX2 and BMI2, unless
// LK_WG_ASM is exactly "0"; both choices interoperate.
TEST(AEADChoice, FeaturesAndKnob) {
  std::array<uint8_t, 32> key{};
  key[0] = 9;
  struct Case {
    lkasm::CPUFeatures cpu;
    const char* env;
    bool own;
  };
  const Case cases[] = {
      {{true, false, false}, nullptr, true},   {{true, false, false}, "0", false},
      {{true, false, false}, "1", true},       {{true, false, false}, "00", true},
      {{true, true, false}, nullptr, true},    {{true, true, true}, nullptr, false},
      {{false, false, false}, nullptr, false},
  };
  std::array<uint8_t, 12> nonce{};
  for (const Case& c : cases) {
    if (c.own && !lkasm::DetectCPU().ssse3) continue;
    auto a = chacha20poly1305NewFor(key, c.cpu, c.env);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->Own(), c.own) << (c.env ? c.env : "unset");
    std::vector<uint8_t> buf(100 + 16, 0x42), copy;
    (*a)->SealInPlace(nonce, buf, 100, {});
    copy = buf;
    auto other = NewPlatformAEAD(key);
    EXPECT_TRUE(other->OpenInPlace(nonce, copy, {}));
    EXPECT_EQ(copy[0], 0x42);
  }
  EXPECT_FALSE(chacha20poly1305NewFor(std::vector<uint8_t>(31), {true, false, false}, nullptr));
}

}  // namespace
}  // namespace wireguard::device

namespace wireguard::device {
namespace {

// The peer table seen by the engine: lookups make peers only through the lookup function, the
// handshake-on-send flag needs key material, prefix lists are compared in order, the session
// state is told once per change, and the walk by predicate removes what it accepts.
TEST(Peers, TableOperations) {
  testing::MemNet net;
  testing::Node a(net, "A", 1), b(net, "B", 2);
  std::vector<std::pair<NoisePublicKey, PeerSessionState>> states;
  std::mutex mu;
  a.dev->SetSessionStateFunc([&](const NoisePublicKey& k, PeerSessionState s) {
    std::lock_guard lock(mu);
    states.emplace_back(k, s);
  });
  NoisePublicKey unknown = PublicKeyOf(NewPrivateKey());
  EXPECT_FALSE(a.dev->LookupPeer(unknown));
  EXPECT_FALSE(a.dev->LookupActivePeer(unknown));
  a.AddPeer(b, "10.0.0.2/32");
  b.AddPeer(a, "10.0.0.1/32");
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  auto p = a.dev->LookupPeer(b.pub);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->isRunning());
  EXPECT_TRUE(p->deleteOnIdle);
  EXPECT_EQ(a.dev->LookupPeer(b.pub), p);
  a.dev->ScheduleHandshakeOnUserSend(b.pub);
  EXPECT_FALSE(p->handshakeOnUserSend.load());  // no keypair yet

  a.tun.Inject(testing::IPv4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(b.tun.Next());
  {
    std::lock_guard lock(mu);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0].second, PeerSessionState::Handshaking);
    EXPECT_EQ(states[1].second, PeerSessionState::Established);
  }
  a.dev->ScheduleHandshakeOnUserSend(b.pub);
  EXPECT_TRUE(p->handshakeOnUserSend.load());

  // The same prefixes in another order are a new list; the same order changes nothing.
  std::vector<base::netip::Prefix> two = {testing::Pfx("10.0.0.2/32"), testing::Pfx("10.5.0.0/16")};
  p->SetAllowedIPs(two);
  EXPECT_TRUE(p->AllowedPeerSourceIP(testing::IP("10.5.1.1")));
  EXPECT_FALSE(p->AllowedPeerSourceIP(testing::IP("10.6.1.1")));
  p->SetAllowedIPs({two[1], two[0]});
  p->SetAllowedIPs({two[1], two[0]});
  EXPECT_EQ(p->trieEntries.size(), 2u);

  // The private key changes: sessions made with the old key stop and report expired, once.
  EXPECT_FALSE(a.dev->SetPrivateKey(NewPrivateKey()));
  p->ExpireCurrentKeypairs();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count_if(states.begin(), states.end(),
                            [](auto& s) { return s.second == PeerSessionState::Expired; }),
              1);
  }
  std::vector<NoisePublicKey> seen;
  EXPECT_EQ(a.dev->RemoveMatchingPeers([&](const NoisePublicKey& k) {
    seen.push_back(k);
    return false;
  }),
            0);
  EXPECT_EQ(seen, std::vector<NoisePublicKey>{b.pub});
  EXPECT_EQ(a.dev->RemoveMatchingPeers([](const NoisePublicKey&) { return true; }), 1);
  EXPECT_FALSE(a.dev->LookupActivePeer(b.pub));
  EXPECT_FALSE(p->isRunning());
}

}  // namespace
}  // namespace wireguard::device

namespace wireguard::device {
namespace {

// A device B (10.0.0.2) on tun and bind, peered with node a (10.0.0.1), both up; null when
// either would not come up.
std::unique_ptr<Device> PeeredDevice(testing::Node& a, tun::Device& tun, testing::MemBind& bind,
                                     Logger& log, int workers) {
  auto b = NewDevice(tun, bind, log, {WithWorkers(workers)});
  NoisePrivateKey kb = NewPrivateKey();
  if (b->SetPrivateKey(kb)) return nullptr;
  b->SetPeerLookupFunc([&a, &bind](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
    if (k != a.pub) return std::nullopt;
    NewPeerConfig c;
    c.AllowedIPs = {testing::Pfx("10.0.0.1/32")};
    c.Endpoint = *bind.ParseEndpoint("A");
    return c;
  });
  {
    std::lock_guard lock(a.peersMu);
    a.peers.push_back(testing::PeerEntry{PublicKeyOf(kb), {testing::Pfx("10.0.0.2/32")}, "B", {}});
  }
  if (a.dev->Up() || b->Up()) return nullptr;
  return b;
}

// A TUN device that implements tun::PeerWriter learns which peer's session opened each packet;
// one that filters apart from its writes gets each run filtered, then written, in receive order
// and without the packets its filter dropped.
TEST(Path, PeerWriterGetsTheDecryptingPeer) {
  struct KeyedTun final : testing::MemTun, tun::PeerWriter {
    explicit KeyedTun(bool apart) : apart(apart) {}
    tun::IoResult WriteFromPeer(const NoisePublicKey& peer,
                                std::span<const std::span<uint8_t>> bufs, int offset,
                                std::span<const uint8_t> = {}) override {
      {
        std::lock_guard lock(mu);
        keys.push_back(peer);
      }
      return Write(bufs, offset);
    }
    // Drops the packets of 11 payload bytes.
    int FilterFromPeer(const NoisePublicKey& peer, std::span<std::span<uint8_t>> bufs, int offset,
                       std::span<uint8_t>) override {
      if (!apart) return -1;
      std::lock_guard lock(mu);
      keys.push_back(peer);
      size_t n = 0;
      for (auto b : bufs) {
        if (b.size() != size_t(offset) + 20 + 11) bufs[n++] = b;
      }
      filtered += n;
      return int(n);
    }
    tun::IoResult WriteFiltered(std::span<const std::span<uint8_t>> bufs, int offset,
                                std::span<const uint8_t> = {}) override {
      {
        std::lock_guard lock(mu);
        EXPECT_LE(written + bufs.size(), filtered) << "written before it was filtered";
        written += bufs.size();
      }
      return Write(bufs, offset);
    }
    const bool apart;
    std::mutex mu;  // guards the rest
    std::vector<NoisePublicKey> keys;
    size_t filtered = 0, written = 0;
  };
  for (bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "filtered apart" : "one write");
    testing::MemNet net;
    testing::Node a(net, "A", 1);
    KeyedTun keyed(apart);
    testing::MemBind bindB(net, "B", 2);
    Logger quiet;
    auto b = PeeredDevice(a, keyed, bindB, quiet, 1);
    ASSERT_TRUE(b);
    std::vector<std::vector<uint8_t>> pkts;
    for (size_t n : {10, 11, 12, 13})
      pkts.push_back(testing::IPv4Packet("10.0.0.1", "10.0.0.2", n));
    for (const auto& p : pkts) a.tun.Inject(p);
    for (size_t i = 0; i < pkts.size(); i++) {
      if (apart && i == 1) continue;
      EXPECT_EQ(keyed.Next(), pkts[i]);
    }
    {
      std::lock_guard lock(keyed.mu);
      ASSERT_FALSE(keyed.keys.empty());
      for (const auto& k : keyed.keys) EXPECT_EQ(k, a.pub);
      EXPECT_EQ(keyed.written, apart ? 3u : 0u);
    }
    b->Close();
  }
}

// One peer whose packets are written slowly fills its own inbound queue; the receive task that
// serves every peer drops that peer's excess (counted) rather than waiting, so another peer's
// packet is still delivered while the slow peer's writes are held.
TEST(Path, FullInboundQueueOfOnePeerLeavesOthersServed) {
  // Holds the writes of one peer's packets until released.
  struct GateTun final : testing::MemTun, tun::PeerWriter {
    tun::IoResult WriteFromPeer(const NoisePublicKey& peer,
                                std::span<const std::span<uint8_t>> bufs, int offset,
                                std::span<const uint8_t> = {}) override {
      {
        std::unique_lock lock(mu);
        if (peer == slow) {
          held++;
          cv.notify_all();
          cv.wait_for(lock, std::chrono::seconds(20), [&] { return !holding; });
        }
      }
      return Write(bufs, offset);
    }
    int FilterFromPeer(const NoisePublicKey&, std::span<std::span<uint8_t>>, int,
                       std::span<uint8_t>) override {
      return -1;
    }
    void Release() {
      std::lock_guard lock(mu);
      holding = false;
      cv.notify_all();
    }
    std::mutex mu;  // guards the rest
    std::condition_variable cv;
    NoisePublicKey slow;
    bool holding = false;
    int held = 0;
  };
  testing::MemNet net;
  testing::Node a(net, "A", 1), c(net, "C", 3);
  GateTun gate;
  testing::MemBind bindB(net, "B", 2);
  Logger quiet;
  auto b = NewDevice(gate, bindB, quiet, {WithWorkers(2), WithQueueInboundSize(4)});
  const NoisePrivateKey kb = NewPrivateKey();
  ASSERT_FALSE(b->SetPrivateKey(kb));
  b->SetPeerLookupFunc([&](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
    NewPeerConfig cfg;
    if (k == a.pub) {
      cfg.AllowedIPs = {testing::Pfx("10.0.0.1/32")};
      cfg.Endpoint = *bindB.ParseEndpoint("A");
    } else if (k == c.pub) {
      cfg.AllowedIPs = {testing::Pfx("10.0.0.3/32")};
      cfg.Endpoint = *bindB.ParseEndpoint("C");
    } else {
      return std::nullopt;
    }
    return cfg;
  });
  for (testing::Node* n : {&a, &c}) {
    std::lock_guard lock(n->peersMu);
    n->peers.push_back(testing::PeerEntry{PublicKeyOf(kb), {testing::Pfx("10.0.0.2/32")}, "B", {}});
  }
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(c.dev->Up());
  ASSERT_FALSE(b->Up());
  const auto fromA = testing::IPv4Packet("10.0.0.1", "10.0.0.2", 100);
  const auto fromC = testing::IPv4Packet("10.0.0.3", "10.0.0.2", 100, 0xCD);
  // Both sessions up and delivering.
  a.tun.Inject(fromA);
  EXPECT_EQ(gate.Next(), fromA);
  c.tun.Inject(fromC);
  EXPECT_EQ(gate.Next(), fromC);

  {
    std::lock_guard lock(gate.mu);
    gate.slow = a.pub;
    gate.holding = true;
  }
  auto peerA = b->LookupActivePeer(a.pub);
  ASSERT_TRUE(peerA);
  // A floods until its queue of 4 on B is full behind the held write, then goes on a while.
  ASSERT_TRUE(testing::Eventually([&] {
    for (int i = 0; i < 20; i++) (void)a.tun.Inject(fromA);
    return b->StageDepthsForTesting().inboundContainers >= 4;
  })) << "A's queue never filled; held "
      << gate.held << " depth " << b->StageDepthsForTesting().inboundContainers << " parts "
      << b->StageDepthsForTesting().decryptionParts << " dropped " << peerA->inboundDropped;
  for (int i = 0; i < 10; i++) {
    for (int j = 0; j < 20; j++) (void)a.tun.Inject(fromA);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(gate.mu);
    EXPECT_GE(gate.held, 1);
  }
  c.tun.Inject(fromC);
  auto got = gate.Next(3 * base::Second);
  gate.Release();
  ASSERT_TRUE(got) << "C's packet waited behind A's full queue or held write; dropped "
                   << peerA->inboundDropped.load();
  EXPECT_EQ(*got, fromC);
  EXPECT_GT(peerA->inboundDropped.load(), 0u);
  b->Close();
}

// A TCP segment from 10.0.0.1 to 10.0.0.2 with valid checksums and a payload of n bytes.
std::vector<uint8_t> TCPSegment(size_t n) {
  auto p = testing::IPv4Packet("10.0.0.1", "10.0.0.2", 20 + n, 0x5A);
  p[9] = 6;
  p[6] = 0x40, p[7] = 0;  // DF, no fragment offset
  p[10] = p[11] = 0;
  base::PutBe16(&p[10], uint16_t(~tun::Checksum(std::span(p).first(20), 0)));
  uint8_t* t = p.data() + 20;
  std::fill(t, t + 20, 0);
  base::PutBe16(t, 40000);
  base::PutBe16(t + 2, 5201);
  base::PutBe32(t + 4, 1000);
  t[12] = 0x50;
  t[13] = 0x10;  // ACK
  base::PutBe16(t + 14, 502);
  const uint16_t ph = tun::PseudoHeaderChecksum64(6, std::span(p).subspan(12, 4),
                                                  std::span(p).subspan(16, 4), uint16_t(20 + n));
  base::PutBe16(t + 16, uint16_t(~tun::Checksum(std::span(p).subspan(20), ph)));
  return p;
}

// The worker that opens a packet marks a TCP segment whose checksums verify, judged on the
// packet as its IP header bounds it (not the padded plaintext), so the writer need not sum it
// again; a damaged segment or another protocol goes unmarked and is checked where written.
TEST(Path, OpenedTCPSegmentsArriveWithTheirChecksumMark) {
  struct MarkTun final : testing::MemTun {
    tun::IoResult Write(std::span<const std::span<uint8_t>> bufs, int offset,
                        std::span<const uint8_t> verified = {}) override {
      {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < bufs.size(); i++)
          marks.push_back(verified.size() == bufs.size() ? int(verified[i]) : -1);
      }
      return MemTun::Write(bufs, offset, verified);
    }
    std::mutex mu;  // guards marks
    std::vector<int> marks;
  };
  testing::MemNet net;
  testing::Node a(net, "A", 1);
  MarkTun marked;
  testing::MemBind bindB(net, "B", 2);
  Logger quiet;
  auto b = PeeredDevice(a, marked, bindB, quiet, 2);
  ASSERT_TRUE(b);
  auto badTCP = TCPSegment(100);
  badTCP.back() ^= 1;
  auto badIP = TCPSegment(100);
  badIP[8]--;  // TTL changed, IPv4 header checksum not
  const std::vector<std::pair<std::vector<uint8_t>, int>> cases = {
      {TCPSegment(37), 1},  // padded in the tunnel to a multiple of 16
      {TCPSegment(1300), 1},
      {badTCP, 0},
      {badIP, 0},
      {testing::IPv4Packet("10.0.0.1", "10.0.0.2", 100), 0},  // not TCP
  };
  for (const auto& [pkt, mark] : cases) {
    a.tun.Inject(pkt);
    EXPECT_EQ(marked.Next(), pkt);
  }
  {
    std::lock_guard lock(marked.mu);
    std::vector<int> want;
    for (const auto& c : cases) want.push_back(c.second);
    EXPECT_EQ(marked.marks, want);
  }
  b->Close();
}
}  // namespace
}  // namespace wireguard::device
