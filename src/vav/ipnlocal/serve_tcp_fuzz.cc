// Fuzzes the PROXY protocol header writer over any version and pair of addresses (zones, mapped
// and mixed families included): a header or an error, never an abort, and every header reads
// back as the addresses and ports it was given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"
#include "vav/ipnlocal/serve_tcp.h"

namespace {

using base::netip::Addr;
using base::netip::AddrPort;

[[noreturn]] void Die(const char* what, const std::string& out) {
  std::fprintf(stderr, "%s: %s\n", what, out.c_str());
  std::abort();
}

// An address from the front of the input: 4 or 16 bytes by the flag, perhaps with a zone.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  AddrPort addrPort() {
    const uint8_t flags = byte();
    Addr a;
    if (flags & 1) {
      std::array<uint8_t, 4> b{};
      for (auto& x : b) x = byte();
      a = base::netip::AddrFrom4(b);
    } else {
      std::array<uint8_t, 16> b{};
      for (auto& x : b) x = byte();
      a = base::netip::AddrFrom16(b);
      if (flags & 2) a = a.WithZone("eth0");
    }
    const uint16_t port = uint16_t(byte() << 8 | byte());
    return base::netip::AddrPortFrom(a, port);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const int version = int(int8_t(r.byte()));
  const AddrPort src = r.addrPort(), dst = r.addrPort();
  auto h = ipnlocal::proxyProtocolHeader(version, src, dst);
  if (!h) return 0;
  const bool v4 = src.Addr().Is4();
  if (version == 1) {
    const std::string want =
        base::Sprintf("PROXY %s %s %s %d %d\r\n", v4 ? "TCP4" : "TCP6", src.Addr().WithZone("").String(),
                      dst.Addr().WithZone("").String(), src.Port(), dst.Port());
    // The published limit of a version 1 line.
    if (*h != want || h->size() > 107) Die("v1 header", *h);
  } else if (version == 2) {
    const size_t alen = v4 ? 12 : 36;
    if (h->size() != 16 + alen || std::memcmp(h->data(), "\r\n\r\n\0\r\nQUIT\n", 12) != 0 ||
        uint8_t((*h)[12]) != 0x21 || uint8_t((*h)[13]) != (v4 ? 0x11 : 0x21) ||
        size_t(uint8_t((*h)[14]) << 8 | uint8_t((*h)[15])) != alen) {
      Die("v2 header", *h);
    }
    const auto* b = reinterpret_cast<const uint8_t*>(h->data()) + 16;
    const size_t al = v4 ? 4 : 16;
    auto addrAt = [&](size_t off) {
      if (v4) {
        std::array<uint8_t, 4> a{};
        std::memcpy(a.data(), b + off, 4);
        return base::netip::AddrFrom4(a);
      }
      std::array<uint8_t, 16> a{};
      std::memcpy(a.data(), b + off, 16);
      return base::netip::AddrFrom16(a);
    };
    const uint16_t sp = uint16_t(b[2 * al] << 8 | b[2 * al + 1]);
    const uint16_t dp = uint16_t(b[2 * al + 2] << 8 | b[2 * al + 3]);
    if (addrAt(0) != src.Addr().WithZone("") || addrAt(al) != dst.Addr().WithZone("") ||
        sp != src.Port() || dp != dst.Port()) {
      Die("v2 fields", *h);
    }
  } else {
    Die("header for an unknown version", *h);
  }
  return 0;
}
