/*
 * Wraps the digest context and the HMAC template; the one-shot calls each run a local hash over
 * the data and return its Sum, so they share no state between calls.
 */
#include "base/crypto/sha.h"

#include "base/crypto/hmac_internal.h"

namespace base::crypto {

Sha256Digest Sha256::Sum() {
  Sha256Digest d;
  ctx_.Finish(d.data());
  return d;
}

Sha512Digest Sha512::Sum() {
  Sha512Digest d;
  ctx_.Finish(d.data());
  return d;
}

Sha256Digest Sha256Sum(std::span<const uint8_t> data) {
  Sha256 h;
  h.Write(data);
  return h.Sum();
}

Sha512Digest Sha512Sum(std::span<const uint8_t> data) {
  Sha512 h;
  h.Write(data);
  return h.Sum();
}

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  internal::Hmac<Sha256> mac(key);
  mac.Write(data);
  return mac.Sum();
}

}  // namespace base::crypto
