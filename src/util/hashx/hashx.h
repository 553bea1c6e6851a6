// Block512: a 64-byte write buffer in front of SHA-256, so that many small fixed-width writes
// reach the hash only in whole blocks. The buffering never changes the digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto/sha.h"

namespace util::hashx {

class Block512 {
 public:
  static constexpr size_t kBlockSize = 64;

  // Add the value as 1, 2, 4 or 8 bytes, least significant first.
  void HashUint8(uint8_t n) { Fixed(n, 1); }
  void HashUint16(uint16_t n) { Fixed(n, 2); }
  void HashUint32(uint32_t n) { Fixed(n, 4); }
  void HashUint64(uint64_t n) { Fixed(n, 8); }
  // Adds a byte range.
  void HashBytes(std::span<const uint8_t> b);
  // Adds the bytes of s, with no length.
  void HashString(std::string_view s) {
    HashBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  // HashBytes; returns the length and never fails.
  size_t Write(std::span<const uint8_t> b) {
    HashBytes(b);
    return b.size();
  }
  // Appends the digest of everything added since the last Reset to b. Later writes continue the
  // same digest.
  std::vector<uint8_t> Sum(std::vector<uint8_t> b = {});
  // The digest itself, as Sum appends it.
  base::crypto::Sha256Digest Sum256();
  // Starts a new digest and empties the buffer.
  void Reset() {
    hash_.Reset();
    nx_ = 0;
  }
  size_t BlockSize() const { return base::crypto::Sha256::kBlockSize; }
  size_t Size() const { return base::crypto::Sha256::kSize; }

 private:
  void Fixed(uint64_t n, size_t len) {
    if (nx_ + len <= kBlockSize) {
      for (size_t i = 0; i < len; i++) x_[nx_ + i] = uint8_t(n >> (8 * i));
      nx_ += len;
      if (nx_ == kBlockSize) Flush();  // the buffer is never left full
      return;
    }
    for (size_t i = 0; i < len; i++) {
      x_[nx_++] = uint8_t(n >> (8 * i));
      if (nx_ == kBlockSize) Flush();
    }
  }
  void Flush() {
    hash_.Write({x_.data(), nx_});
    nx_ = 0;
  }

  base::crypto::Sha256 hash_;          // the underlying block hash
  std::array<uint8_t, kBlockSize> x_;  // buffered bytes
  size_t nx_ = 0;                      // bytes buffered in x_
};

}  // namespace util::hashx
