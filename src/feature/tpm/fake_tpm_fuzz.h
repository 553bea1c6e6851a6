// A TPM for the fuzzers: every command gets the next answer cut from the fuzzer's bytes (two
// length bytes, then that many answer bytes, whose size field is set to match when it has one),
// and every connection the code opens goes to it.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#include "feature/tpm/conn.h"

namespace feature::tpm::fuzz {

class Answers final : public Submitter {
 public:
  explicit Answers(std::span<const uint8_t>* rest) : rest_(rest) {}
  base::Result<size_t> Submit(std::span<const uint8_t>, std::span<uint8_t, 4096> out) override {
    if (rest_->size() < 2) return base::Unexpected(base::NewError("no more answers"));
    size_t n = std::min<size_t>(size_t((*rest_)[0]) << 8 | (*rest_)[1], rest_->size() - 2);
    n = std::min(n, out.size());
    std::memcpy(out.data(), rest_->data() + 2, n);
    *rest_ = rest_->subspan(2 + n);
    if (n >= 6) {
      out[2] = uint8_t(n >> 24), out[3] = uint8_t(n >> 16), out[4] = uint8_t(n >> 8);
      out[5] = uint8_t(n);
    }
    return n;
  }

 private:
  std::span<const uint8_t>* rest_;
};

// Sends every connection opened from now on to answers cut from *rest.
inline void UseAnswers(std::span<const uint8_t>* rest) {
  SetOpenForTest([rest]() { return Conn::OpenWith(std::make_unique<Answers>(rest)); });
}

}  // namespace feature::tpm::fuzz
