// Randomness from the operating system's CSPRNG.
#pragma once

#include <cstdint>
#include <span>

namespace base::crypto {

// Fills out with cryptographically secure random bytes. It cannot fail.
void RandomBytes(std::span<uint8_t> out);

// RandomBytes for many small draws (indexes, nonces, ephemeral keys): served from a per-thread
// buffer refilled from the system's generator a few hundred bytes at a time. Each byte is handed
// out once and wiped from the buffer; a forked child refills before its first draw.
void BufferedRandomBytes(std::span<uint8_t> out);

}  // namespace base::crypto
