#include "base/crypto/ed25519.h"

#include <sodium.h>

#include "base/crypto/random.h"
#include "base/crypto/sodium_init.h"

namespace base::crypto {

static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_PUBLICKEYBYTES == 32 &&
              crypto_sign_BYTES == 64 && crypto_sign_SEEDBYTES == 32);

Ed25519PrivateKey Ed25519PrivateKey::Generate() {
  Ed25519Seed seed;
  RandomBytes(seed.MutableBytes());
  return FromSeed(seed);
}

Ed25519PrivateKey Ed25519PrivateKey::FromSeed(const Ed25519Seed& seed) {
  internal::EnsureSodium();
  Ed25519PrivateKey k;
  uint8_t pub[32];
  crypto_sign_seed_keypair(pub, k.key_.data(), seed.data());
  return k;
}

Ed25519Seed Ed25519PrivateKey::Seed() const { return Ed25519Seed(key_.Bytes().first<32>()); }

Ed25519PublicKey Ed25519PrivateKey::Public() const {
  return Ed25519PublicKey(key_.Bytes().last<32>());
}

Ed25519Signature Sign(const Ed25519PrivateKey& key, std::span<const uint8_t> msg) {
  internal::EnsureSodium();
  Ed25519Signature sig;
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), key.key_.data());
  return sig;
}

bool Verify(const Ed25519PublicKey& pub, std::span<const uint8_t> msg,
            std::span<const uint8_t> sig) {
  if (sig.size() != crypto_sign_BYTES) return false;
  internal::EnsureSodium();
  // libsodium 1.0.18 built without ED25519_COMPAT (as Debian builds it) checks S < L, rejects
  // small-order and non-canonical A and R, and compares the encoded [S]B - [k]A with R.
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

}  // namespace base::crypto
