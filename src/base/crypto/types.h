// Byte-string value types shared by the primitives: secrets that are wiped on destruction and
// never print their bytes, public values with ordinary equality, and the errors the primitives
// return.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/errors.h"
#include "base/format.h"

namespace base::crypto {

// A key, nonce or buffer had the wrong length.
inline const Error& ErrKeySize = Sentinel("crypto: wrong key size");
inline const Error& ErrNonceSize = Sentinel("crypto: wrong nonce size");
inline const Error& ErrBufferSize = Sentinel("crypto: output buffer too small");
inline const Error& ErrSize = Sentinel("crypto: wrong input size");
// The input and output buffers overlap other than exactly.
inline const Error& ErrOverlap = Sentinel("crypto: buffers overlap");
// Authenticated decryption failed: the message was forged, corrupted or keyed differently.
inline const Error& ErrOpen = Sentinel("crypto: message authentication failed");
// A Diffie-Hellman result was all zero: the peer's public key is a low-order point.
inline const Error& ErrLowOrderPoint = Sentinel("crypto: low-order public key");

// Overwrites n bytes at p with zeros in a way the compiler cannot elide.
void Wipe(void* p, size_t n);

// Reports whether a and b hold the same bytes, in time that depends only on their lengths.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// N secret bytes. The storage is wiped on destruction, equality runs in constant time, and
// formatting prints a placeholder, never the bytes. Tag makes distinct key kinds distinct types.
template <size_t N, class Tag>
class SecretBytes {
 public:
  static constexpr size_t kSize = N;

  // All zero.
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t, N> b) { std::memcpy(b_.data(), b.data(), N); }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { Wipe(b_.data(), N); }

  // Copies b, refusing a length other than N.
  static Result<SecretBytes> FromBytes(std::span<const uint8_t> b) {
    if (b.size() != N) return Unexpected(ErrKeySize);
    return SecretBytes(b.template first<N>());
  }

  std::span<const uint8_t, N> Bytes() const { return std::span<const uint8_t, N>(b_); }
  std::span<uint8_t, N> MutableBytes() { return std::span<uint8_t, N>(b_); }
  const uint8_t* data() const { return b_.data(); }
  uint8_t* data() { return b_.data(); }
  static constexpr size_t size() { return N; }

  // Reports whether every byte is zero, in constant time.
  bool IsZero() const {
    uint8_t acc = 0;
    for (uint8_t c : b_) acc |= c;
    return acc == 0;
  }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return ConstantTimeEqual(a.b_, b.b_);
  }

  // Prints a placeholder under every verb.
  void Format(FmtState& f, char32_t /*verb*/) const { f.Pad("[redacted]"); }

 private:
  std::array<uint8_t, N> b_{};
};

// N public bytes (a public key, a signature): copyable, ordered, compared as plain bytes.
template <size_t N, class Tag>
class PublicBytes {
 public:
  static constexpr size_t kSize = N;

  PublicBytes() = default;
  explicit PublicBytes(std::span<const uint8_t, N> b) { std::memcpy(b_.data(), b.data(), N); }

  // Copies b, refusing a length other than N.
  static Result<PublicBytes> FromBytes(std::span<const uint8_t> b) {
    if (b.size() != N) return Unexpected(ErrKeySize);
    return PublicBytes(b.template first<N>());
  }

  std::span<const uint8_t, N> Bytes() const { return std::span<const uint8_t, N>(b_); }
  std::span<uint8_t, N> MutableBytes() { return std::span<uint8_t, N>(b_); }
  const uint8_t* data() const { return b_.data(); }
  uint8_t* data() { return b_.data(); }
  static constexpr size_t size() { return N; }

  friend bool operator==(const PublicBytes&, const PublicBytes&) = default;
  friend auto operator<=>(const PublicBytes&, const PublicBytes&) = default;

 private:
  std::array<uint8_t, N> b_{};
};

// A 32-byte symmetric key: an AEAD or secretbox key, or a key derived by HKDF.
using SymmetricKey = SecretBytes<32, struct SymmetricKeyTag>;

}  // namespace base::crypto
