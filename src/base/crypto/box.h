// NaCl box (curve25519-xsalsa20-poly1305) with a precomputed shared key, and NaCl secretbox
// (xsalsa20-poly1305). A sealed message is the 16-byte tag followed by the ciphertext, as NaCl's
// "easy" form lays it out; the 24-byte nonce travels separately.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/crypto/types.h"
#include "base/crypto/x25519.h"

namespace base::crypto {

inline constexpr size_t kBoxNonceSize = 24;
inline constexpr size_t kBoxOverhead = 16;
inline constexpr size_t kSecretboxNonceSize = 24;
inline constexpr size_t kSecretboxOverhead = 16;

// The key a box derives from one side's private key and the other's public key.
using BoxSharedKey = SecretBytes<32, struct BoxSharedKeyTag>;

// The shared key for boxes between priv's owner and peer. A low-order peer key, which would
// give an all-zero X25519 result, is refused with ErrLowOrderPoint.
Result<BoxSharedKey> BoxPrecompute(const X25519PublicKey& peer, const X25519PrivateKey& priv);

// Seals msg under the shared key and a 24-byte nonce; the result is kBoxOverhead bytes longer.
Result<std::vector<uint8_t>> BoxSealAfterPrecomputation(std::span<const uint8_t> msg,
                                                        std::span<const uint8_t> nonce,
                                                        const BoxSharedKey& key);
// Opens a sealed box; ErrOpen on a forgery.
Result<std::vector<uint8_t>> BoxOpenAfterPrecomputation(std::span<const uint8_t> boxed,
                                                        std::span<const uint8_t> nonce,
                                                        const BoxSharedKey& key);

// Seals msg under a secret key and a 24-byte nonce; the result is kSecretboxOverhead longer.
Result<std::vector<uint8_t>> SecretboxSeal(std::span<const uint8_t> msg,
                                           std::span<const uint8_t> nonce, const SymmetricKey& key);
// Opens a sealed secretbox; ErrOpen on a forgery.
Result<std::vector<uint8_t>> SecretboxOpen(std::span<const uint8_t> boxed,
                                           std::span<const uint8_t> nonce, const SymmetricKey& key);

}  // namespace base::crypto
