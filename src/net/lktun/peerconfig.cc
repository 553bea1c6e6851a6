// Per-peer source and destination translation, and the jail tests.
#include "base/format.h"
#include "net/lktun/lktun_internal.h"
#include "net/packet/checksum/checksum.h"

namespace net::lktun {

using base::netip::Addr;

Addr PeerConfigTable::selectSrcIP(const Addr& src, const Addr& dst) const {
  // Only the node's own address is translated.
  if (src.Is4() ? src != nativeAddr4 : src != nativeAddr6) return src;
  const auto* r = byIP->Lookup(dst);
  if (!r) return src;
  if (src.Is4() && r->MasqAddr4 && r->MasqAddr4->IsValid()) return *r->MasqAddr4;
  if (src.Is6() && r->MasqAddr6 && r->MasqAddr6->IsValid()) return *r->MasqAddr6;
  return src;
}

Addr PeerConfigTable::mapDstIP(const Addr& src, const Addr& dst) const {
  const auto* r = byIP->Lookup(src);
  if (!r) return dst;
  if (dst.Is4() && r->MasqAddr4 && dst == *r->MasqAddr4 && nativeAddr4.IsValid()) {
    return nativeAddr4;
  }
  if (dst.Is6() && r->MasqAddr6 && dst == *r->MasqAddr6 && nativeAddr6.IsValid()) {
    return nativeAddr6;
  }
  return dst;
}

std::string PeerConfigTable::String() const {
  return base::Sprintf("peerConfigTable{nativeAddr4: %v, nativeAddr6: %v}", nativeAddr4,
                       nativeAddr6);
}

void snat(const PeerConfigTable* t, net::packet::Parsed& p) {
  if (!t) return;
  Addr n = t->selectSrcIP(p.Src.Addr(), p.Dst.Addr());
  if (n != p.Src.Addr()) net::packet::checksum::UpdateSrcAddr(p, n);
}

void dnat(const PeerConfigTable* t, net::packet::Parsed& p) {
  if (!t) return;
  Addr n = t->mapDstIP(p.Src.Addr(), p.Dst.Addr());
  if (n != p.Dst.Addr()) net::packet::checksum::UpdateDstAddr(p, n);
}

bool outboundPacketIsJailed(const PeerConfigTable* t, const net::packet::Parsed& p) {
  if (!t) return false;
  const auto* r = t->byIP->Lookup(p.Dst.Addr());
  return r && r->Jailed;
}

bool inboundPacketIsJailed(const PeerConfigTable* t, const net::packet::Parsed& p) {
  if (!t) return false;
  const auto* r = t->byIP->Lookup(p.Src.Addr());
  return r && r->Jailed;
}

void Wrapper::SetPeerRoutes(const Addr& own4, const Addr& own6,
                            std::shared_ptr<const net::routemanager::Table> table) {
  auto cur = peerConfig_.Load();
  std::shared_ptr<const PeerConfigTable> next;
  if (!table || (!own4.IsValid() && !own6.IsValid())) {
    if (!cur) return;
  } else {
    if (cur && cur->byIP == table && cur->nativeAddr4 == own4 && cur->nativeAddr6 == own6) return;
    auto t = std::make_shared<PeerConfigTable>();
    t->nativeAddr4 = own4;
    t->nativeAddr6 = own6;
    t->byIP = std::move(table);
    next = std::move(t);
  }
  auto old = peerConfig_.Swap(next);
  // A change of the table alone is silent.
  if (!old && !next) return;
  if (old && next && old->nativeAddr4 == next->nativeAddr4 &&
      old->nativeAddr6 == next->nativeAddr6) {
    return;
  }
  logf_("peer config: %v", next ? next->String() : std::string("peerConfigTable(nil)"));
}

base::Result<wireguard::tun::GSOOptions> stackGSOToTunGSO(std::span<const uint8_t> pkt,
                                                          const StackPacketBuffer::GSO& o) {
  using wireguard::tun::GSOType;
  wireguard::tun::GSOOptions t;
  t.CsumStart = o.L3HdrLen;
  t.CsumOffset = o.CsumOffset;
  t.GSOSize = o.MSS;
  t.NeedsCsum = o.NeedsCsum;
  if (o.Type == 0) return t;
  if (o.Type == 1) {
    t.GSOType = GSOType::GSOTCPv4;
  } else if (o.Type == 2) {
    t.GSOType = GSOType::GSOTCPv6;
  } else {
    return base::Unexpected(base::Errorf("unsupported GSO type %d", o.Type));
  }
  if (pkt.size() < size_t(o.L3HdrLen) + 20) {
    return base::Unexpected(base::Errorf("packet length too short: %d", pkt.size()));
  }
  t.HdrLen = uint16_t(o.L3HdrLen + 4 * (pkt[o.L3HdrLen + 12] >> 4));
  if (o.MSS == 0) {
    if (pkt.size() != t.HdrLen) {
      return base::Unexpected(base::NewError("zero MSS with a TCP payload"));
    }
    t.GSOType = GSOType::GSONone;
  }
  return t;
}

void invertGSOChecksum(std::span<uint8_t> pkt, const StackPacketBuffer::GSO& o) {
  if (!o.NeedsCsum) return;
  const size_t at = size_t(o.L3HdrLen) + o.CsumOffset;
  if (at + 2 > pkt.size()) return;
  pkt[at] = uint8_t(~pkt[at]);
  pkt[at + 1] = uint8_t(~pkt[at + 1]);
}

}  // namespace net::lktun
