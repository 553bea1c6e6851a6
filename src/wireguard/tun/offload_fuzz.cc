// GSOSplit on hostile packets and offload headers: segments or an error, never an abort; every
// segment carries its slice of the payload, and its checksums are those the plain sum gives
// over its final bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "wireguard/tun/offload.h"

// Reads the split options, spacing and slot count from the first twelve input bytes and takes the
// rest as the packet. Each segment reported must lie inside the output. When the packet was really
// split, the payload, the transport checksum and the IPv4 header checksum are then compared in
// that order. A mismatch traps, which the fuzzer reports as a crash, while an error from the split
// is accepted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  wireguard::tun::GSOOptions o;
  // A remainder of 4 matches none of the declared kinds, so an undeclared type reaches the split
  // as well.
  o.GSOType = static_cast<wireguard::tun::GSOType>(data[0] % 5);
  std::memcpy(&o.HdrLen, data + 1, 2);
  std::memcpy(&o.CsumStart, data + 3, 2);
  std::memcpy(&o.CsumOffset, data + 5, 2);
  std::memcpy(&o.GSOSize, data + 7, 2);
  o.NeedsCsum = data[9] & 1;
  const int spacing = data[10] % 80;
  const size_t slots = 1 + data[11] % 16;
  std::vector<uint8_t> pkt(data + 12, data + size);
  std::vector<uint8_t> out(size * 2 + 4096);
  std::vector<wireguard::tun::ReadPacket> pkts(slots);
  auto r = wireguard::tun::GSOSplit(pkt, o, out, pkts, spacing);
  namespace tun = wireguard::tun;
  const size_t H = o.HdrLen, C = o.CsumStart, D = C + o.CsumOffset;
  const bool split = o.GSOType != tun::GSOType::GSONone && pkt.size() - H >= o.GSOSize;
  const bool v4 = (pkt.empty() ? 0 : pkt[0] >> 4) == 4;
  const bool tcp = o.GSOType == tun::GSOType::GSOTCPv4 || o.GSOType == tun::GSOType::GSOTCPv6;
  for (int i = 0; i < r.n; i++) {
    if (pkts[i].Offset < 0 || size_t(pkts[i].Offset + pkts[i].Size) > out.size()) __builtin_trap();
    if (!split) continue;
    std::vector<uint8_t> seg(out.begin() + pkts[i].Offset,
                             out.begin() + pkts[i].Offset + pkts[i].Size);
    // With H 40 and GSOSize 1000, segment 2 must carry the packet's bytes from 2040 on.
    const size_t from = H + size_t(i) * o.GSOSize;
    if (!std::equal(seg.begin() + H, seg.end(), pkt.begin() + from)) __builtin_trap();
    const uint16_t field = uint16_t(seg[D] << 8 | seg[D + 1]);
    // The checksum is computed with its own field as zero, so the stored value is read out first.
    seg[D] = seg[D + 1] = 0;
    const size_t addr = v4 ? 12 : 8, len = v4 ? 4 : 16;
    const uint16_t ph = tun::PseudoHeaderChecksum64(tcp ? 6 : 17, std::span(pkt).subspan(addr, len),
                                                    std::span(pkt).subspan(addr + len, len),
                                                    uint16_t(seg.size() - C));
    const auto plain = tun::ChecksumVariant::Plain;
    if (field != uint16_t(~tun::ChecksumWith(plain, std::span(seg).subspan(C), ph))) {
      __builtin_trap();
    }
    // The header checksum sits in bytes 10 and 11, which a shorter header does not have.
    if (v4 && C >= 12) {
      const uint16_t ip = uint16_t(seg[10] << 8 | seg[11]);
      seg[10] = seg[11] = 0;
      if (ip != uint16_t(~tun::ChecksumWith(plain, std::span(seg).first(C), 0))) __builtin_trap();
    }
  }
  return 0;
}
