// Decoding Zstandard-compressed blobs in one call, with a bound on the decoded size. Ready
// decoders are pooled per combination of settings, since creating one is costly and compressed
// map responses arrive often.
//
// The size limit is enforced while decoding: the decoder never writes more than limit + 1 bytes
// and refuses frames whose header declares more, so a small input cannot make the process
// allocate much past the limit.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace util::zstdframe {

// The error for a decoded size beyond the configured limit.
inline const base::Error& ErrDecompressedSizeExceeded =
    base::Sentinel("decompressed size exceeds configured limit");

// One decoding setting. Options apply in order, later ones overriding earlier ones.
struct Option {
  enum class Kind : uint8_t {
    maxDecodedSize,      // limit = n; exponent = smallest k with 2^k >= n
    maxDecodedSizeLog2,  // exponent = k; limit = 2^k, or 0 when k >= 64
    maxWindowSizeLog2,   // largest window accepted = 2^k; 0 keeps the default
    withChecksum,        // verify frame checksums (default true)
    lowMemory,           // favour memory over speed (default false)
  };
  Kind kind;
  uint64_t value;
};

// A decoded-size limit of n bytes; a power of two gives the exponent form, so that equal limits
// share a decoder pool.
Option MaxDecodedSize(uint64_t n);
// A decoded-size limit of 2^k bytes.
Option MaxDecodedSizeLog2(uint8_t k);
// The largest window (2^k bytes) the decoder accepts; 0 keeps the default.
Option MaxWindowSizeLog2(uint8_t k);
// Whether frame checksums are verified.
Option WithChecksum(bool on);
// Low-memory mode: no reservation ahead of the output, small output steps.
Option LowMemory(bool on);

// Decodes every frame of src and appends the result to dst. Without options the limit is 2^63
// bytes. On failure dst keeps exactly its old bytes. Errors: ErrDecompressedSizeExceeded, or
// the decompressor's text for corrupt or truncated input and checksum mismatches. Safe to call
// from any number of threads.
base::Error AppendDecode(std::string& dst, std::string_view src, std::span<const Option> opts);
base::Error AppendDecode(std::string& dst, std::string_view src,
                         std::initializer_list<Option> opts = {});

}  // namespace util::zstdframe
