// Hostile times for peer expiry: server clocks and key expiries anywhere in the representable
// range mark, skip or schedule, never crash; a flagged peer is always marked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "vav/ipnlocal/expiry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Takes up to eight bytes; a short rest leaves the other bytes zero, and once the input is used
  // up it yields 0.
  auto get = [&]() {
    int64_t v = 0;
    size_t k = std::min(sizeof(v), size);
    std::memcpy(&v, data, k);
    data += k;
    size -= k;
    return v;
  };
  base::FakeClock clock(base::Time::Unix(get() % (int64_t(1) << 40), 0));
  ipnlocal::expiryManager em({}, &clock, nullptr);
  // Read in its own statement because the evaluation order of call arguments is unspecified, and
  // the same input must give the same times.
  int64_t sec = get();
  em.onControlTime(base::Time::Unix(sec, get() % 1000000000));
  types::netmap::NetworkMap nm;
  larkcfg::Node self;
  self.KeyExpiry = base::Time::Unix(get(), 0);
  nm.SelfNode = larkcfg::NodeView(std::make_shared<const larkcfg::Node>(self));
  for (int i = 0; size > 0 && i < 64; i++) {
    larkcfg::Node n;
    n.ID = larkcfg::NodeID(i + 1);
    // Only eight distinct IDs, so peers 0 and 8 share "s0" and the remembered expiries meet
    // duplicates.
    n.StableID = larkcfg::StableNodeID("s" + std::to_string(i % 8));
    // One value sets several fields: t = 6 gives expiry second 3, Expired set and home region 4.
    int64_t t = get();
    n.KeyExpiry = (t & 1) ? base::Time() : base::Time::Unix(t >> 1, 0);
    n.Expired = (t & 2) != 0;
    n.HomeVARU = larkcfg::VARURegionID(int(t & 12));
    // Present though empty, so that its removal from a flagged copy can be seen.
    n.Endpoints = std::vector<base::netip::AddrPort>{};
    nm.Peers.push_back(larkcfg::NodeView(std::make_shared<const larkcfg::Node>(n)));
  }
  base::Time now = clock.Now();
  std::vector<larkcfg::NodeView> before = nm.Peers;
  em.flagExpiredPeers(nm, now);
  for (size_t i = 0; i < nm.Peers.size(); i++) {
    const auto& p = nm.Peers[i];
    // The same pointer means the peer was not replaced.
    if (p.get() == before[i].get()) continue;
    if (!p->Expired || p->HomeVARU != larkcfg::VARURegionID() || p->Endpoints ||
        p->ID != before[i]->ID) {
      base::Fatal("a flagged peer is not marked as expired");
    }
  }
  (void)em.nextPeerExpiry(&nm, now);
  return 0;
}
