#include "net/packet/checksum/checksum.h"

#include <cstring>

#include "base/endian.h"
#include "base/errors.h"

namespace net::packet::checksum {
namespace {

namespace ipp = types::ipproto;

using base::Be16;
using base::PutBe16;

// Where the transport checksum covering the addresses sits, as an offset into the transport
// part; -1 when the protocol has none or the transport is too short to hold it.
int TransportChecksumOffset(int version, ipp::Proto proto, size_t transportLen) {
  switch (uint8_t(proto)) {
    case uint8_t(ipp::TCP):
      return transportLen >= 20 ? 16 : -1;
    case uint8_t(ipp::UDP):
    case uint8_t(ipp::DCCP):
      return transportLen >= 8 ? 6 : -1;
    case uint8_t(ipp::ICMPv6):
      return version == 6 && transportLen >= 8 ? 2 : -1;
    default:
      return -1;
  }
}

// HC' = ~(~HC + ~m + m') over the words of old and new (RFC 1624, equation 3).
void UpdateV4Checksum(uint8_t* field, std::span<const uint8_t> oldb,
                      std::span<const uint8_t> newb) {
  if (oldb.size() != newb.size()) base::Fatal("old and new must be the same length");
  if (oldb.size() % 2 != 0) base::Fatal("old and new must be of even length");
  uint32_t acc = uint16_t(~Be16(field));
  for (size_t i = 0; i < oldb.size(); i += 2) {
    acc += uint16_t(~Be16(&oldb[i]));
    acc += Be16(&newb[i]);
  }
  while (acc > 0xFFFF) acc = (acc >> 16) + (acc & 0xFFFF);
  PutBe16(field, uint16_t(~acc));
}

uint16_t Combine(uint16_t a, uint16_t b) {
  uint32_t v = uint32_t(a) + b;
  return uint16_t(v + (v >> 16));
}

// UDP sends "no checksum" as 0, so a computed 0 goes on the wire as its other form, 0xFFFF.
void FixUDPZero(bool udp, uint8_t* field) {
  if (udp && Be16(field) == 0) PutBe16(field, 0xFFFF);
}

void UpdateV4PacketChecksums(Parsed& p, std::span<const uint8_t> oldb,
                             std::span<const uint8_t> newb) {
  auto b = p.Buffer();
  if (b.size() < 12) return;
  UpdateV4Checksum(b.data() + 10, oldb, newb);
  auto t = p.Transport();
  int off = TransportChecksumOffset(4, p.IPProto, t.size());
  if (off < 0) return;
  uint8_t* field = t.data() + off;
  const bool udp = p.IPProto == ipp::UDP;
  // Over IPv4 a UDP checksum of 0 means the sender computed none; there is nothing to repair.
  if (udp && Be16(field) == 0) return;
  UpdateV4Checksum(field, oldb, newb);
  FixUDPZero(udp, field);
}

void UpdateV6PacketChecksums(Parsed& p, std::span<const uint8_t> oldb,
                             std::span<const uint8_t> newb) {
  if (p.Buffer().size() < 40) return;
  auto t = p.Transport();
  int off = TransportChecksumOffset(6, p.IPProto, t.size());
  if (off < 0) return;
  uint8_t* field = t.data() + off;
  uint16_t x = uint16_t(~Be16(field));
  for (size_t i = 0; i < 16; i += 2) {
    uint16_t o = Be16(&oldb[i]), n = Be16(&newb[i]);
    if (o != n) x = Combine(x, Combine(n, uint16_t(~o)));
  }
  PutBe16(field, uint16_t(~x));
  FixUDPZero(p.IPProto == ipp::UDP, field);
}

void Update(Parsed& p, const base::netip::Addr& addr, bool src) {
  const char* fn = src ? "UpdateSrcAddr" : "UpdateDstAddr";
  if (addr.Is6() && p.IPVersion != 6) {
    base::Fatal(std::string(fn) + ": cannot write IPv6 address to v4 packet");
  }
  if (addr.Is4() && p.IPVersion != 4) {
    base::Fatal(std::string(fn) + ": cannot write IPv4 address to v6 packet");
  }
  if (!addr.IsValid()) base::Fatal(std::string(fn) + ": invalid address");
  AddrPort& ap = src ? p.Src : p.Dst;
  if (src) {
    p.CaptureMeta.DidSNAT = true;
    p.CaptureMeta.OriginalSrc = ap;
  } else {
    p.CaptureMeta.DidDNAT = true;
    p.CaptureMeta.OriginalDst = ap;
  }
  const base::netip::Addr old = ap.Addr();
  ap = base::netip::AddrPortFrom(addr, ap.Port());
  uint8_t* b = p.Buffer().data();
  if (p.IPVersion == 4) {
    auto o = old.As4(), n = addr.As4();
    std::memcpy(b + (src ? 12 : 16), n.data(), 4);
    UpdateV4PacketChecksums(p, o, n);
  } else {
    auto o = old.As16(), n = addr.As16();
    std::memcpy(b + (src ? 8 : 24), n.data(), 16);
    UpdateV6PacketChecksums(p, o, n);
  }
}

}  // namespace

void UpdateSrcAddr(Parsed& p, const base::netip::Addr& addr) { Update(p, addr, true); }
void UpdateDstAddr(Parsed& p, const base::netip::Addr& addr) { Update(p, addr, false); }

}  // namespace net::packet::checksum
