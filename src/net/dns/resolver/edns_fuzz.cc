// The EDNS routines on arbitrary messages: the first byte picks the family and a split point
// divides the rest into a query and an answer. No over-read; the answer keeps its length, and
// only its TC bit and an OPT size may change.
#include <cstdlib>
#include <string>

#include "net/dns/resolver/edns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace net::dns::resolver;
  if (size < 2) return 0;
  const char* family = data[0] & 1 ? "udp" : "tcp";
  size_t split = data[1] % (size - 1);
  std::string q(reinterpret_cast<const char*>(data) + 2, split);
  std::string a(reinterpret_cast<const char*>(data) + 2 + split, size - 2 - split);
  auto qs = std::span(reinterpret_cast<uint8_t*>(q.data()), q.size());
  auto as = std::span(reinterpret_cast<uint8_t*>(a.data()), a.size());
  (void)findOPTRecord(qs);
  clampEDNSSize(qs, 4095);
  if (auto opt = findOPTRecord(qs); opt && opt->udpSize > 4095) std::abort();
  std::string before = a;
  auto out = checkResponseSizeAndSetTC(as, qs, family);
  if (out.size() != before.size()) std::abort();
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] != before[i] && !(i == 2 && (a[i] ^ before[i]) == 0x02)) std::abort();
  }
  return 0;
}
