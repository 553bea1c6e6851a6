// Hostile datagrams against a device with a live session: arbitrary bytes through the receive
// dispatch and handshake workers, and mutations of genuine initiations, responses and cookie
// replies through the Consume operations, and arbitrary inner packets through the session into
// the receiver's IP checks. Nothing may crash or read out of bounds.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "wireguard/device/memnet_test.h"

namespace {

namespace wg = wireguard::device;
using wg::testing::Datagram;
using wg::testing::MemBind;
using wg::testing::MemNet;
using wg::testing::MemTun;

struct World {
  MemNet net;
  MemTun tunA, tunB;
  MemBind bindA{net, "A", 1}, bindB{net, "B", 2};
  std::unique_ptr<wg::Device> a, b;
  wg::NoisePrivateKey ka = wg::NewPrivateKey(), kb = wg::NewPrivateKey();
  wg::NoisePublicKey pa = wg::PublicKeyOf(ka), pb = wg::PublicKeyOf(kb);
  std::mutex mu;  // guards the captured messages
  std::vector<uint8_t> initiation, response;

  static wg::Logger Quiet() {
    wg::Logger l;
    l.Verbosef = [](std::string_view, std::span<const types::logger::Arg>) {};
    l.Errorf = l.Verbosef;
    return l;
  }
  void Configure(wg::Device& d, MemBind* bind, const wg::NoisePublicKey& other, const char* ep,
                 const char* dst) {
    base::netip::Prefix p;
    (void)p.UnmarshalText(std::string(dst) + "/32");
    d.SetPeerLookupFunc([=](const wg::NoisePublicKey& k) -> std::optional<wg::NewPeerConfig> {
      if (k != other) return std::nullopt;
      wg::NewPeerConfig c;
      c.AllowedIPs = {p};
      c.Endpoint = *bind->ParseEndpoint(ep);
      return c;
    });
    d.SetPeerByIPPacketFunc([=](const base::netip::Addr&, const base::netip::Addr& to,
                                std::span<const uint8_t>) -> std::optional<wg::NoisePublicKey> {
      if (p.Contains(to)) return other;
      return std::nullopt;
    });
  }
  World() {
    net.tap = [this](const std::string&, const Datagram& d) {
      std::lock_guard lock(mu);
      if (d.bytes.size() == wg::MessageInitiationSize && initiation.empty()) initiation = d.bytes;
      if (d.bytes.size() == wg::MessageResponseSize && response.empty()) response = d.bytes;
    };
    a = wg::NewDevice(tunA, bindA, Quiet(), {wg::WithWorkers(1)});
    b = wg::NewDevice(tunB, bindB, Quiet(), {wg::WithWorkers(1)});
    (void)a->SetPrivateKey(ka);
    (void)b->SetPrivateKey(kb);
    Configure(*a, &bindA, pb, "B", "10.0.0.2");
    Configure(*b, &bindB, pa, "A", "10.0.0.1");
    (void)a->Up();
    (void)b->Up();
    std::vector<uint8_t> pkt(40, 0);
    pkt[0] = 0x45;
    pkt[3] = 40;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(&pkt[12], src, 4);
    std::memcpy(&pkt[16], dst, 4);
    tunA.Inject(pkt);
    (void)tunB.Next();
  }
};

World& TheWorld() {
  static World* w = new World;  // lives for the whole run
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World& w = TheWorld();
  const uint8_t mode = data[0] % 5;
  const bool redoMacs = (data[1] & 1) != 0;
  std::span<const uint8_t> in(data + 2, size - 2);
  std::vector<uint8_t> msg;
  {
    std::lock_guard lock(w.mu);
    msg = mode == 2 ? w.response : w.initiation;
  }
  switch (mode) {
    case 0:  // arbitrary datagram through the receive task and the workers
      w.net.Deliver("B", Datagram{std::vector<uint8_t>(in.begin(), in.end()), w.bindA.self()});
      break;
    case 1:
    case 2: {
      if (msg.empty()) break;
      for (size_t i = 0; i < in.size(); i++) msg[i % msg.size()] ^= in[i];
      if (redoMacs) {
        wg::CookieGenerator g;
        g.Init(mode == 1 ? w.pb : w.pa, &base::RealClock());
        g.AddMacs(msg);
      }
      if (mode == 1) {
        auto m =
            wg::MessageInitiation::Unmarshal(std::span<const uint8_t, wg::MessageInitiationSize>(
                msg.data(), wg::MessageInitiationSize));
        (void)w.b->ConsumeMessageInitiation(m, w.bindA.self());
      } else {
        auto m = wg::MessageResponse::Unmarshal(
            std::span<const uint8_t, wg::MessageResponseSize>(msg.data(), wg::MessageResponseSize));
        (void)w.a->ConsumeMessageResponse(m);
      }
      // And the same bytes through the handshake worker.
      w.net.Deliver(mode == 1 ? "B" : "A",
                    Datagram{msg, mode == 1 ? w.bindA.self() : w.bindB.self()});
      break;
    }
    case 4: {  // an arbitrary inner packet through A's send path and B's inner IP checks
      std::vector<uint8_t> pkt(in.begin(), in.end());
      if (pkt.size() >= 20 && pkt[0] >> 4 == 4) {
        const uint8_t dst[4] = {10, 0, 0, 2};
        std::memcpy(&pkt[16], dst, 4);
      }
      if (!pkt.empty() && pkt.size() < 4000) w.tunA.Inject(std::move(pkt));
      break;
    }
    case 3: {
      std::array<uint8_t, wg::MessageCookieReplySize> raw{};
      std::memcpy(raw.data(), in.data(), std::min(in.size(), raw.size()));
      auto reply = wg::MessageCookieReply::Unmarshal(raw);
      if (auto p = w.a->LookupActivePeer(w.pb)) (void)p->cookieGenerator.ConsumeReply(reply);
      break;
    }
  }
  return 0;
}
