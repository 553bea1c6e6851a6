// Authenticated encryption with additional data: ChaCha20-Poly1305 (RFC 8439, 12-byte nonce) and
// XChaCha20-Poly1305 (24-byte nonce).
//
// Both seal plaintext into ciphertext || 16-byte tag. Seal and Open write into a separate buffer
// or in place (the output starting at the input; nothing else, the ad included, may overlap it).
// Messages and ad longer than INT_MAX bytes are refused (ErrSize). They allocate nothing:
// an object is made once per key and reused for every packet. An object is not safe for
// concurrent use; give each thread its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/types.h"

namespace base::crypto {

class ChaCha20Poly1305 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // A cipher for key, which must be kKeySize bytes (ErrKeySize otherwise).
  static Result<ChaCha20Poly1305> New(std::span<const uint8_t> key);

  ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;
  ~ChaCha20Poly1305();

  // Encrypts plaintext and authenticates it with ad into dst, which needs plaintext.size() +
  // kTagSize bytes and may start at plaintext. Returns the sealed length.
  Result<size_t> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                      std::span<const uint8_t> ad, std::span<uint8_t> dst);
  // Seals the first len bytes of buf in place; buf needs len + kTagSize bytes.
  Result<size_t> SealInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> buf, size_t len,
                             std::span<const uint8_t> ad);

  // Checks and decrypts sealed (ciphertext || tag) into dst, which needs sealed.size() - kTagSize
  // bytes and may start at sealed. Returns the plaintext length, or ErrOpen on a forgery. The tag
  // is checked before anything is decrypted, so a forgery leaves dst (and sealed) as it was.
  Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                      std::span<const uint8_t> ad, std::span<uint8_t> dst);
  // Opens sealed in place; the plaintext ends up at its start.
  Result<size_t> OpenInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> sealed,
                             std::span<const uint8_t> ad);

 private:
  explicit ChaCha20Poly1305(const SymmetricKey& key) : key_(key) {}
  SymmetricKey key_;
};

class XChaCha20Poly1305 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 24;
  static constexpr size_t kTagSize = 16;

  // A cipher for key, which must be kKeySize bytes (ErrKeySize otherwise).
  static Result<XChaCha20Poly1305> New(std::span<const uint8_t> key);

  // As ChaCha20Poly1305::Seal, with a 24-byte nonce.
  Result<size_t> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                      std::span<const uint8_t> ad, std::span<uint8_t> dst) const;
  Result<size_t> SealInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> buf, size_t len,
                             std::span<const uint8_t> ad) const;
  // As ChaCha20Poly1305::Open, with a 24-byte nonce. The tag is checked before anything is
  // decrypted, so a forgery leaves dst as it was.
  Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                      std::span<const uint8_t> ad, std::span<uint8_t> dst) const;
  Result<size_t> OpenInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> sealed,
                             std::span<const uint8_t> ad) const;

 private:
  explicit XChaCha20Poly1305(const SymmetricKey& key) : key_(key) {}
  SymmetricKey key_;
};

}  // namespace base::crypto
