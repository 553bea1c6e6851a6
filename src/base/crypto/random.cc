#include "base/crypto/random.h"

#include <sodium.h>

#include "base/crypto/sodium_init.h"
#include "base/crypto/types.h"

namespace base::crypto {

namespace internal {

void EnsureSodium() {
  // sodium_init takes a lock on every call; a function-local static makes later calls a load.
  static const bool ok = sodium_init() >= 0;
  if (!ok) Fatal("crypto: libsodium failed to initialise");
}

}  // namespace internal

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  internal::EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The lengths are public; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base::crypto
