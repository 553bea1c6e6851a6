// Internal: the HMAC construction (RFC 2104) over one of our streaming hashes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/crypto/types.h"

namespace base::crypto::internal {

// H has Write(span), Sum() -> std::array<uint8_t, kSize> (resetting), and kBlockSize.
template <class H>
class Hmac {
 public:
  using Digest = decltype(std::declval<H&>().Sum());

  explicit Hmac(std::span<const uint8_t> key) {
    // A key longer than a block is replaced by its hash; shorter keys are zero-padded.
    if (key.size() > H::kBlockSize) {
      h_.Write(key);
      Digest d = h_.Sum();
      std::copy(d.begin(), d.end(), k_.begin());
      Wipe(d.data(), d.size());
    } else {
      std::copy(key.begin(), key.end(), k_.begin());
    }
    Start();
  }
  ~Hmac() { Wipe(k_.data(), k_.size()); }

  void Write(std::span<const uint8_t> data) { h_.Write(data); }

  // The MAC of everything written; the object then starts over with the same key.
  Digest Sum() {
    Digest inner = h_.Sum();
    std::array<uint8_t, H::kBlockSize> pad;
    for (size_t i = 0; i < pad.size(); i++) pad[i] = k_[i] ^ 0x5c;
    h_.Write(pad);
    h_.Write(inner);
    Digest out = h_.Sum();
    Wipe(pad.data(), pad.size());
    Wipe(inner.data(), inner.size());
    Start();
    return out;
  }

 private:
  void Start() {
    std::array<uint8_t, H::kBlockSize> pad;
    for (size_t i = 0; i < pad.size(); i++) pad[i] = k_[i] ^ 0x36;
    h_.Write(pad);
    Wipe(pad.data(), pad.size());
  }

  H h_;
  std::array<uint8_t, H::kBlockSize> k_{};
};

}  // namespace base::crypto::internal
