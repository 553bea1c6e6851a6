/*
 * Wraps libsodium's box and secretbox calls so that sizes are checked before raw pointers reach
 * the library and failures come back as errors. For a box, BoxPrecompute does the X25519 work once
 * and its key then serves any number of seal and open calls; secretbox takes its symmetric key
 * directly. Each function calls EnsureSodium before its first libsodium call, and no other state
 * is shared between calls.
 */
#include "base/crypto/box.h"

#include <sodium.h>

#include "base/crypto/sodium_init.h"

namespace base::crypto {

// libsodium reads and writes fixed byte counts through bare pointers, so the size checks below
// protect memory only while these constants equal the library's.
static_assert(crypto_box_NONCEBYTES == kBoxNonceSize && crypto_box_MACBYTES == kBoxOverhead &&
              crypto_box_BEFORENMBYTES == 32);
static_assert(crypto_secretbox_NONCEBYTES == kSecretboxNonceSize &&
              crypto_secretbox_MACBYTES == kSecretboxOverhead && crypto_secretbox_KEYBYTES == 32);

Result<BoxSharedKey> BoxPrecompute(const X25519PublicKey& peer, const X25519PrivateKey& priv) {
  internal::EnsureSodium();
  BoxSharedKey k;
  // Fails only when the X25519 result is all zero.
  if (crypto_box_beforenm(k.data(), peer.data(), priv.data()) != 0) {
    // %w keeps ErrLowOrderPoint in the chain, so callers can still match it with Is.
    return Unexpected(Errorf("box precompute: %w", ErrLowOrderPoint));
  }
  return k;
}

Result<std::vector<uint8_t>> BoxSealAfterPrecomputation(std::span<const uint8_t> msg,
                                                        std::span<const uint8_t> nonce,
                                                        const BoxSharedKey& key) {
  if (nonce.size() != kBoxNonceSize) return Unexpected(Errorf("box seal: %w", ErrNonceSize));
  internal::EnsureSodium();
  // A 5-byte message gives 21 bytes: the tag in 0..15, the ciphertext in 16..20.
  std::vector<uint8_t> out(msg.size() + kBoxOverhead);
  crypto_box_easy_afternm(out.data(), msg.data(), msg.size(), nonce.data(), key.data());
  return out;
}

Result<std::vector<uint8_t>> BoxOpenAfterPrecomputation(std::span<const uint8_t> boxed,
                                                        std::span<const uint8_t> nonce,
                                                        const BoxSharedKey& key) {
  if (nonce.size() != kBoxNonceSize) return Unexpected(Errorf("box open: %w", ErrNonceSize));
  // Without this check the subtraction below would wrap for a 15-byte input. Exactly 16 bytes is
  // allowed: it is the box of an empty message.
  if (boxed.size() < kBoxOverhead) return Unexpected(ErrOpen);
  internal::EnsureSodium();
  std::vector<uint8_t> out(boxed.size() - kBoxOverhead);
  // Verifies the tag before decrypting.
  if (crypto_box_open_easy_afternm(out.data(), boxed.data(), boxed.size(), nonce.data(),
                                   key.data()) != 0) {
    // A wrong key, wrong nonce or altered byte gives the same bare ErrOpen as a short input, and
    // out is dropped.
    return Unexpected(ErrOpen);
  }
  return out;
}

Result<std::vector<uint8_t>> SecretboxSeal(std::span<const uint8_t> msg,
                                           std::span<const uint8_t> nonce,
                                           const SymmetricKey& key) {
  if (nonce.size() != kSecretboxNonceSize) {
    return Unexpected(Errorf("secretbox seal: %w", ErrNonceSize));
  }
  internal::EnsureSodium();
  std::vector<uint8_t> out(msg.size() + kSecretboxOverhead);
  crypto_secretbox_easy(out.data(), msg.data(), msg.size(), nonce.data(), key.data());
  return out;
}

Result<std::vector<uint8_t>> SecretboxOpen(std::span<const uint8_t> boxed,
                                           std::span<const uint8_t> nonce,
                                           const SymmetricKey& key) {
  if (nonce.size() != kSecretboxNonceSize) {
    return Unexpected(Errorf("secretbox open: %w", ErrNonceSize));
  }
  // Keeps the unsigned subtraction below from wrapping, as in BoxOpenAfterPrecomputation.
  if (boxed.size() < kSecretboxOverhead) return Unexpected(ErrOpen);
  internal::EnsureSodium();
  std::vector<uint8_t> out(boxed.size() - kSecretboxOverhead);
  if (crypto_secretbox_open_easy(out.data(), boxed.data(), boxed.size(), nonce.data(),
                                 key.data()) != 0) {
    return Unexpected(ErrOpen);
  }
  return out;
}

}  // namespace base::crypto
