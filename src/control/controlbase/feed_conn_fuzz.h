// The fuzzers' connection: reads hand out the input in uneven pieces (the next byte picks the
// piece's length, 1 to maxPiece), then end-of-file; writes vanish.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "base/io/io.h"
#include "base/net/conn.h"

namespace control::fuzzing {

class FeedConn final : public base::net::Conn {
 public:
  FeedConn(std::span<const uint8_t> in, size_t maxPiece)
      : in_(in.begin(), in.end()), maxPiece_(maxPiece) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (in_.empty()) return {0, base::io::ErrEOF};
    size_t n = std::min({p.size(), in_.size(), size_t(1 + in_.front() % maxPiece_)});
    std::copy(in_.begin(), in_.begin() + n, p.begin());
    in_.erase(in_.begin(), in_.begin() + n);
    return {n, nullptr};
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), nullptr}; }
  base::Error Close() override { return nullptr; }
  base::Error SetReadDeadline(base::Time) override { return nullptr; }
  base::Error SetWriteDeadline(base::Time) override { return nullptr; }
  base::net::Addr LocalAddr() const override { return {}; }
  base::net::Addr RemoteAddr() const override { return {}; }

 private:
  std::deque<uint8_t> in_;
  size_t maxPiece_;
};

}  // namespace control::fuzzing
