// The ChaCha20-Poly1305 AEAD of handshake fields and transport data, and the choice between the
// platform's implementation and the system's own vectorised one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/errors.h"
#include "wireguard/lkasm/amd64/chacha20poly1305/chacha20poly1305.h"

namespace wireguard::device {

// A keyed ChaCha20-Poly1305 (12-byte nonce, 16-byte tag). Safe for concurrent use.
class AEAD {
 public:
  virtual ~AEAD() = default;
  // Seals the first len bytes of buf in place, the tag behind them; buf holds len + 16 bytes.
  virtual void SealInPlace(std::span<const uint8_t, 12> nonce, std::span<uint8_t> buf, size_t len,
                           std::span<const uint8_t> ad) const = 0;
  // Opens sealed (ciphertext and tag) in place; false on a forgery.
  virtual bool OpenInPlace(std::span<const uint8_t, 12> nonce, std::span<uint8_t> sealed,
                           std::span<const uint8_t> ad) const = 0;
  // Whether this is the system's own implementation.
  virtual bool Own() const = 0;
};

// The device's only way to make a ChaCha20-Poly1305: the own implementation where the processor
// qualifies and LK_WG_ASM is not "0" (read at every call), else the platform's.
base::Result<std::unique_ptr<AEAD>> chacha20poly1305New(std::span<const uint8_t> key);

// The choice for a processor with cpu and an LK_WG_ASM value (null when unset): the own
// implementation needs SSSE3 and is not used where AVX2 and BMI2 are both present.
base::Result<std::unique_ptr<AEAD>> chacha20poly1305NewFor(std::span<const uint8_t> key,
                                                           const lkasm::CPUFeatures& cpu,
                                                           const char* env);

// The platform's implementation, whatever the processor.
std::unique_ptr<AEAD> NewPlatformAEAD(std::span<const uint8_t, 32> key);

}  // namespace wireguard::device
