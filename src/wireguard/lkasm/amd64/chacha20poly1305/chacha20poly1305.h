// The system's own ChaCha20-Poly1305 (RFC 8439) for x86-64: ChaCha20 four blocks at a time in
// 128-bit SSSE3 vectors (one to three for inputs of at most 128 bytes), Poly1305 in 64-bit limbs
// hashed between its rounds. Its output equals the platform's bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/errors.h"

namespace wireguard::lkasm {

// The processor features that choose between implementations.
struct CPUFeatures {
  bool ssse3 = false;
  bool avx2 = false;  // with the operating system saving its registers
  bool bmi2 = false;
};

// What this processor offers.
CPUFeatures DetectCPU();

class AEAD {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kOverhead = 16;

  // An AEAD for a 32-byte key; fails for another length or a processor without SSSE3.
  static base::Result<AEAD> New(std::span<const uint8_t> key, const CPUFeatures& cpu = DetectCPU());
  ~AEAD();

  size_t NonceSize() const { return kNonceSize; }
  size_t Overhead() const { return kOverhead; }
  // Seals plaintext with ad into out (plaintext.size() + 16 bytes), which may start at plaintext
  // (in place) but may not overlap it otherwise, nor ad. A wrong nonce length stops the program.
  void Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
            std::span<const uint8_t> ad, std::span<uint8_t> out) const;
  // Opens sealed (ciphertext and tag) into out (sealed.size() - 16 bytes), in place allowed; on
  // a forgery out is wiped and the authentication error returned.
  base::Error Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                   std::span<const uint8_t> ad, std::span<uint8_t> out) const;

 private:
  AEAD() = default;
  std::array<uint8_t, 32> key_{};
};

namespace internal {
// The Poly1305 tag of msg under the one-time key (RFC 8439 section 2.5), for tests.
void Poly1305Tag(std::span<const uint8_t, 32> key, std::span<const uint8_t> msg, uint8_t tag[16]);
}  // namespace internal

}  // namespace wireguard::lkasm
