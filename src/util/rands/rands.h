// Random values: a deterministic choice from a seed, and random hexadecimal texts.
#pragma once

#include <cstdint>
#include <string>

namespace util::rands {

// A number in [0, n) that depends only on seed and n: the first accepted draw of a PCG-DXSM
// generator whose two 64-bit state halves both start as seed, bounded by a mask when n is a
// power of two and by multiply-and-reject otherwise. n <= 0 stops the process.
int64_t IntN(uint64_t seed, int64_t n);

// n lower-case hexadecimal characters from ceil(n/2) cryptographically random bytes.
std::string HexString(size_t n);

}  // namespace util::rands
