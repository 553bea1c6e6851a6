#include "base/crypto/x25519.h"

#include <sodium.h>

#include "base/crypto/random.h"
#include "base/crypto/sodium_init.h"

namespace base::crypto {

X25519PrivateKey X25519GeneratePrivate() {
  X25519PrivateKey k;
  BufferedRandomBytes(k.MutableBytes());
  X25519Clamp(k);
  return k;
}

void X25519Clamp(X25519PrivateKey& key) {
  uint8_t* b = key.data();
  b[0] &= 248;
  b[31] &= 127;
  b[31] |= 64;
}

X25519PublicKey X25519PublicFromPrivate(const X25519PrivateKey& priv) {
  internal::EnsureSodium();
  X25519PublicKey pub;
  // Only fails for an all-zero result, which the base point cannot give for a clamped scalar.
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

Result<SharedKey> X25519(const X25519PrivateKey& priv, const X25519PublicKey& pub) {
  internal::EnsureSodium();
  SharedKey out;
  // libsodium clamps the scalar, ignores the top bit of u and returns -1 on an all-zero result.
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) != 0) {
    return Unexpected(ErrLowOrderPoint);
  }
  return out;
}

}  // namespace base::crypto
