// Fuzzes the STUN parsers: any input is one of the parser's errors or a result that is
// consistent with the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  auto r = net::stun::ParseResponse(b);
  if (r) {
    if (!net::stun::Is(b) || !r->addr.IsValid()) std::abort();
    if (std::memcmp(r->tx.b.data(), data + 8, 12) != 0) std::abort();
  }
  // A failure is one of the parser's fixed errors.
  using namespace net::stun;
  if (!r && r.error() != ErrNotSTUN && r.error() != ErrNotSuccessResponse &&
      r.error() != ErrMalformedAttrs) {
    std::abort();
  }
  auto q = net::stun::ParseBindingRequest(b);
  if (!q && q.error() != ErrNotSTUN && q.error() != ErrNotBindingRequest &&
      q.error() != ErrMalformedAttrs && q.error() != ErrWrongSoftware &&
      q.error() != ErrNoFingerprint && q.error() != ErrWrongFingerprint) {
    std::abort();
  }
  if (q) {
    if (r) std::abort();  // a message cannot be both
    if (std::memcmp(q->b.data(), data + 8, 12) != 0) std::abort();
  }
  return 0;
}
