/*
 * Feeds bytes to SHA-256 in whole 64-byte blocks and keeps the remainder in x_ until later writes
 * fill it or a digest is asked for.
 */
#include "util/hashx/hashx.h"

#include <cstring>

namespace util::hashx {

void Block512::HashBytes(std::span<const uint8_t> b) {
  if (b.empty()) return;
  if (nx_ > 0) {
    size_t n = std::min(b.size(), kBlockSize - nx_);
    std::memcpy(x_.data() + nx_, b.data(), n);
    nx_ += n;
    b = b.subspan(n);
    if (nx_ < kBlockSize) return;
    Flush();
  }
  size_t whole = b.size() / kBlockSize * kBlockSize;
  if (whole > 0) hash_.Write(b.first(whole));
  b = b.subspan(whole);
  if (!b.empty()) std::memcpy(x_.data(), b.data(), b.size());
  nx_ = b.size();
}

base::crypto::Sha256Digest Block512::Sum256() {
  // Flushing a partial block changes only how the stream is split.
  if (nx_ > 0) Flush();
  return hash_.Peek();
}

std::vector<uint8_t> Block512::Sum(std::vector<uint8_t> b) {
  base::crypto::Sha256Digest d = Sum256();
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

}  // namespace util::hashx
