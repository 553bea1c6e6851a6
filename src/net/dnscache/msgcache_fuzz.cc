// Feeds a query and a response (split at the first two bytes' length) to the message cache,
// then asks for a reply: malformed messages must be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/dnscache/msgcache.h"

namespace {
class Discard : public base::io::Writer {
 public:
  base::io::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), nullptr}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t qlen = (static_cast<size_t>(data[0]) << 8 | data[1]) % (size - 1);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string_view query = rest.substr(0, qlen),
                   response = rest.substr(std::min(qlen, rest.size()));
  static net::dnscache::MessageCache cache;
  (void)cache.AddCacheEntry(query, response);
  Discard d;
  (void)cache.ReplyFromCache(d, query);
  (void)cache.ReplyFromCache(d, response);
  return 0;
}
