// Hostile bytes as the front of the decrypted stream: an early payload (or none) and what
// follows. Every outcome is data or an error, never a crash, and a short stream announcing a
// large payload costs no more memory than it sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "control/lk2021/lk2021.h"

namespace {

class FeedConn final : public base::net::Conn {
 public:
  explicit FeedConn(std::span<const uint8_t> in) : in_(in.begin(), in.end()) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (in_.empty()) return {0, base::io::ErrEOF};
    // Uneven pieces, so the header check sees split reads.
    size_t n = std::min({p.size(), in_.size(), size_t(1 + in_.front() % 13)});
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  control::lk2021::Conn c(std::make_unique<FeedConn>(std::span(data, size)), nullptr);
  uint8_t buf[256];
  size_t total = 0;
  for (;;) {
    auto r = c.Read(buf);
    total += r.n;
    if (r.err) break;
    if (total > size) __builtin_trap();  // more bytes out than went in
  }
  (void)c.GetEarlyPayload(base::Background());
  c.Close();
  return 0;
}
