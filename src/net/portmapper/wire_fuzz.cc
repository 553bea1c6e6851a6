// Gateway answers as they arrive on the probe's and the attempt's socket: NAT-PMP, PCP (header
// and MAP) and SSDP. Each parser refuses what it cannot read; none aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/portmapper/portmapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  if (auto r = net::portmapper::parsePMPResponse(b)) {
    if (size < 12 || data[0] != 0) std::abort();
    if (r->OpCode == 128 && size != 12) std::abort();
    if (r->OpCode == 129 && size != 16) std::abort();
    (void)r->String();
  }
  if (auto r = net::portmapper::parsePCPResponse(b)) {
    if (size < 24) std::abort();
    (void)r->String();
  }
  if (auto m = net::portmapper::parsePCPMapResponse(b, base::Time::Unix(1, 0))) {
    if (size < 60) std::abort();
    (void)m->MappingDebug();
  }
  if (auto d = net::portmapper::parseUPnPDiscoResponse(b)) (void)d->String();
  return 0;
}
