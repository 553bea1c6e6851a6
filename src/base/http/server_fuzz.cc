// Feeds raw bytes to the HTTP/1.1 request path: a connection that yields the input, then EOF.
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/http/server.h"
#include "base/io/io.h"
#include "base/net/conn.h"

namespace {

// Serves each input to its end on the calling thread, through one Server kept across inputs, over
// an in-memory connection that discards what is written to it.
class FuzzConn final : public base::net::Conn {
 public:
  FuzzConn(const uint8_t* data, size_t size) : data_(data, data + size) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (off_ >= data_.size()) return {0, base::io::ErrEOF};
    // Short reads, so that the parser sees its input in pieces.
    size_t n = std::min({p.size(), data_.size() - off_, size_t{97}});
    // With room in p, a 200-byte input arrives as 97, 97 and 6 bytes, then EOF.
    std::memcpy(p.data(), data_.data() + off_, n);
    off_ += n;
    return {n, nullptr};
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), nullptr}; }
  base::Error Close() override { return nullptr; }
  // Reads and writes return at once, so a deadline has nothing to interrupt.
  base::Error SetReadDeadline(base::Time) override { return nullptr; }
  base::Error SetWriteDeadline(base::Time) override { return nullptr; }
  base::net::Addr LocalAddr() const override { return {"fuzz", {}, "fuzz"}; }
  base::net::Addr RemoteAddr() const override { return {"fuzz", {}, "fuzz"}; }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::http::Server* srv = [] {
    // Never deleted, so the destructor, which waits for connection threads, does not run at exit.
    auto* s = new base::http::Server;
    s->MaxHeaderBytes = 4096;
    s->MaxBodyBytes = 1 << 16;
    s->Handler = [](base::http::ResponseWriter& w, base::http::Request& r) {
      // A truncated, malformed or over-64 KiB body makes this fail, and the reply is then "error".
      auto body = base::io::ReadAll(*r.Body);
      w.Header().Set("X-Path", r.URL.Path);
      w.WriteString(body ? *body : "error");
      (void)r.URL.Query();
    };
    return s;
  }();
  srv->ServeConn(std::make_unique<FuzzConn>(data, size));
  return 0;
}
