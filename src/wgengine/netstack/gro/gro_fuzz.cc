// Fuzzes the inbound checksum check with arbitrary packets: it never reads past the input, and a
// TCP or UDP packet it passes as verified really has a sum that verifies.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/ipstack/packet.h"
#include "wgengine/netstack/gro/gro.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "gro fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the packet is a read past the allocation.
  std::vector<uint8_t> b(data, data + size);
  net::packet::Parsed p;
  p.Decode(b);
  const auto r = wgengine::netstack::gro::RXChecksumOffload(p);
  if (r.verified && !r.ok) Die("verified but dropped");
  if (!r.ok || !r.verified || size < 20) return 0;
  const uint8_t v = b[0] >> 4;
  if (v == 4) {
    const size_t h = size_t(b[0] & 0x0F) * 4;
    if (base::ipstack::ChecksumFinish(base::ipstack::ChecksumAdd({b.data(), h}, 0)) != 0)
      Die("verified a wrong IPv4 header sum");
    const uint8_t proto = b[9];
    if ((proto == 6 || proto == 17) && size > h) {
      base::ipstack::FlowKey k;
      k.family = 4;
      std::memcpy(k.src, &b[12], 4);
      std::memcpy(k.dst, &b[16], 4);
      const uint32_t len = uint32_t(size - h);
      const uint32_t sum = base::ipstack::ChecksumAdd({b.data() + h, len},
                                                      base::ipstack::PseudoHeaderSum(k, proto, len));
      if (base::ipstack::ChecksumFinish(sum) != 0) Die("verified a wrong transport sum");
    }
  }
  return 0;
}
