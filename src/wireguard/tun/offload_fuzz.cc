// GSOSplit on hostile packets and offload headers: segments or an error, never an abort.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wireguard/tun/offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  wireguard::tun::GSOOptions o;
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
  for (int i = 0; i < r.n; i++) {
    if (pkts[i].Offset < 0 || size_t(pkts[i].Offset + pkts[i].Size) > out.size()) __builtin_trap();
  }
  return 0;
}
