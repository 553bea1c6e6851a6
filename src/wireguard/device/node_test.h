// A device on the in-memory network with lazy peers, as the engine would configure it.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "wireguard/device/memnet_test.h"

namespace wireguard::device::testing {

// A malformed literal fails the running test without stopping it, because EXPECT_FALSE is
// non-fatal. The returned value then holds whatever UnmarshalText left in it.
inline base::netip::Addr IP(const char* s) {
  base::netip::Addr a;
  EXPECT_FALSE(a.UnmarshalText(s)) << s;
  return a;
}

inline base::netip::Prefix Pfx(const char* s) {
  base::netip::Prefix p;
  EXPECT_FALSE(p.UnmarshalText(s)) << s;
  return p;
}

// An IPv4 packet of total length 20 + payload from src to dst (protocol 253, for testing).
inline std::vector<uint8_t> IPv4Packet(const char* src, const char* dst, size_t payload,
                                       uint8_t fill = 0xAB) {
  // Header bytes that aren't set below keep the fill value, just like the payload.
  std::vector<uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  // The total length is big-endian: a payload of 300 gives 320, so p[2] is 0x01 and p[3] is 0x40.
  p[2] = uint8_t((20 + payload) >> 8);
  p[3] = uint8_t(20 + payload);
  p[8] = 64;
  p[9] = 253;
  auto s = IP(src).As4(), d = IP(dst).As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

struct PeerEntry {
  NoisePublicKey key;
  std::vector<base::netip::Prefix> allowed;
  std::string endpoint;
  NoisePresharedKey psk;
};

struct Node {
  // queues > 1 gives the node a multi-queue TUN, read by that many readers; batch > 0 lets
  // each TUN and bind read take up to that many packets already queued.
  Node(MemNet& net, std::string name, int host, base::Clock* clock = nullptr, int queues = 1,
       int batch = 0)
      : name(name), tun(queues, batch), bind(net, name, host, batch > 0 ? batch : 8) {
    // The counters are installed before WithMetrics receives metrics. The Node keeps its own
    // pointers to the same counters, so a test can read them directly.
    metrics.MessageInitiationTXAttemptInitial = initInitial;
    metrics.MessageInitiationTXAttemptRetry = initRetry;
    metrics.MessageResponseTXAttempt = responses;
    metrics.MessageCookieReplyTXAttempt = cookies;
    metrics.HandshakeInitiatorCompleted = initiatorDone;
    metrics.HandshakeResponderCompleted = responderDone;
    metrics.MessageTransportRXDroppedReplay = replays;
    std::vector<Option> opts = {WithMetrics(metrics), WithWorkers(2)};
    if (clock != nullptr) opts.push_back(WithClock(clock));
    Logger log;
    // Runs on whichever thread logs, hence the lock. Verbose and error lines go to the same list,
    // so Logged and CountLogged can't tell them apart.
    log.Verbosef = [this](std::string_view f, std::span<const types::logger::Arg> args) {
      std::lock_guard lock(logMu);
      std::string out;
      base::fmt_detail::Format(out, f, args, nullptr);
      logs.push_back(std::move(out));
    };
    log.Errorf = log.Verbosef;
    dev = NewDevice(tun, bind, log, opts);
    key = NewPrivateKey();
    pub = PublicKeyOf(key);
    EXPECT_FALSE(dev->SetPrivateKey(key));
    // Peers stay in the list until the device asks for one by key. AddPeer can therefore run after
    // construction, and nullopt means this node doesn't know the key.
    dev->SetPeerLookupFunc([this](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
      std::lock_guard lock(peersMu);
      for (auto& p : peers) {
        if (p.key != k) continue;
        NewPeerConfig c;
        c.AllowedIPs = p.allowed;
        c.PresharedKey = p.psk;
        // The endpoint text is the other Node's name, as stored by AddPeer, so it must be one that
        // MemBind can parse.
        c.Endpoint = *bind.ParseEndpoint(p.endpoint);
        return c;
      }
      return std::nullopt;
    });
    dev->SetPeerByIPPacketFunc([this](const base::netip::Addr&, const base::netip::Addr& dst,
                                      std::span<const uint8_t>) -> std::optional<NoisePublicKey> {
      std::lock_guard lock(peersMu);
      for (auto& p : peers) {
        for (auto& pf : p.allowed) {
          if (pf.Contains(dst)) return p.key;
        }
      }
      return std::nullopt;
    });
  }
  ~Node() {
    // The device must go before the other members: its callbacks lock peersMu and logMu, which are
    // declared after dev and would otherwise be destroyed first.
    dev->Close();
    dev.reset();
  }
  // Adds one direction only. For a handshake to complete, the other node needs a matching entry
  // with the same psk, since both sides mix it into their keys.
  void AddPeer(const Node& other, const char* allowed, const NoisePresharedKey& psk = {}) {
    std::lock_guard lock(peersMu);
    peers.push_back(PeerEntry{other.pub, {Pfx(allowed)}, other.name, psk});
  }
  bool Logged(std::string_view needle) {
    std::lock_guard lock(logMu);
    for (auto& l : logs) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  int CountLogged(std::string_view needle) {
    std::lock_guard lock(logMu);
    int n = 0;
    // Counts lines that contain needle, so a line with two occurrences adds one.
    for (auto& l : logs) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::string name;
  MemTun tun;
  MemBind bind;
  std::unique_ptr<Device> dev;
  NoisePrivateKey key;
  NoisePublicKey pub;
  std::mutex peersMu;  // guards peers
  std::vector<PeerEntry> peers;
  std::mutex logMu;  // guards logs
  std::vector<std::string> logs;
  Metrics metrics;
  std::shared_ptr<TestCounter> initInitial = std::make_shared<TestCounter>(),
                               initRetry = std::make_shared<TestCounter>(),
                               responses = std::make_shared<TestCounter>(),
                               cookies = std::make_shared<TestCounter>(),
                               initiatorDone = std::make_shared<TestCounter>(),
                               responderDone = std::make_shared<TestCounter>(),
                               replays = std::make_shared<TestCounter>();
};

// Waits (in real time) until cond holds; false after the timeout.
template <class F>
bool Eventually(F cond, base::Duration timeout = 5 * base::Second) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check catches a condition that became true during the final sleep, and runs cond once
  // even when the timeout is zero.
  return cond();
}

}  // namespace wireguard::device::testing
