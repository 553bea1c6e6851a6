// Randomness from the operating system's CSPRNG.
#pragma once

#include <cstdint>
#include <span>

namespace base::crypto {

// Fills out with cryptographically secure random bytes. It cannot fail.
void RandomBytes(std::span<uint8_t> out);

}  // namespace base::crypto
