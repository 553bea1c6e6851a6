// Device descriptions, SOAP answers and fault details from a gateway: each decodes or fails with
// an error, within the body limit; none aborts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/portmapper/igd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto d = net::portmapper::igd::ParseRootDevice(s)) {
    for (auto k : net::portmapper::igd::kKinds) {
      (void)net::portmapper::igd::ServicesOfKind(*d, "http://127.0.0.1:1/d.xml", k, nullptr);
    }
  }
  if (auto r = net::portmapper::igd::ParseSOAPResponse(s); !r) {
    (void)net::portmapper::igd::getUPnPErrorCode(r.error());
  }
  (void)net::portmapper::igd::UPnPErrorCode(s);
  return 0;
}
