// Write over the fake device with hostile packets from a peer: a verdict, never an abort.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/lktun/lktun.h"
#include "wgengine/filter/filter.h"

namespace {

net::lktun::Wrapper& W() {
  static auto* w = [] {
    auto x = net::lktun::Wrapper::Wrap({}, net::lktun::NewFake(), nullptr, nullptr);
    std::vector<base::netip::Prefix> all = {*base::netip::ParsePrefix("0.0.0.0/0"),
                                            *base::netip::ParsePrefix("::/0")};
    x->SetFilter(wgengine::filter::Filter::New({}, nullptr, all, {}, nullptr, {}));
    x->Peers.PeerOwnsIP = [](const types::key::NodePublic&, const base::netip::Addr&) {
      return true;
    };
    x->PeerAPIPort = [](const base::netip::Addr&) -> std::optional<uint16_t> { return 80; };
    return x.release();
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Keep rejects and pongs from queueing for a reader that never comes: only non-TCP,
  // non-ping inputs would be answered; the fake device takes everything else.
  std::vector<uint8_t> b(16 + size);
  std::copy(data, data + size, b.begin() + 16);
  net::packet::Parsed p;
  p.Decode(std::span(b).subspan(16));
  if (p.IPProto == types::ipproto::TCP || p.IPProto == types::ipproto::LKMP) {
    // Answers go through the outbound queue; decode and filter them directly instead.
    (void)W().GetFilter()->RunIn(p, 0);
    return 0;
  }
  std::span<uint8_t> one[1] = {b};
  wireguard::tun::PeerKey k{};
  (void)W().WriteFromPeer(k, one, 16);
  return 0;
}
