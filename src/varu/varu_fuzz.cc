// Fuzzes the frame reader, the greeting and the receive loop with the input as everything the
// server sends: every outcome is a message or an error of the expected form, an error is sticky,
// and the loop ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/io/io.h"
#include "base/net/conn.h"
#include "varu/varu.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// A stream whose reads come from a fixed buffer and whose writes are dropped.
class BufferConn final : public base::net::Conn {
 public:
  explicit BufferConn(std::span<const uint8_t> in) : in_(in) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (in_.empty()) return {0, base::io::ErrEOF};
    // Short reads, so that frames straddle buffer refills.
    size_t n = std::min({p.size(), in_.size(), size_t(1000)});
    std::copy_n(in_.begin(), n, p.begin());
    in_ = in_.subspan(n);
    return {n, nullptr};
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), nullptr}; }
  base::Error Close() override { return nullptr; }
  base::Error SetReadDeadline(base::Time) override { return nullptr; }
  base::Error SetWriteDeadline(base::Time) override { return nullptr; }
  base::net::Addr LocalAddr() const override { return {"tcp", {}, ""}; }
  base::net::Addr RemoteAddr() const override { return {"tcp", {}, ""}; }

 private:
  std::span<const uint8_t> in_;
};

bool HasPrefix(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

const varu::NodePrivate& Key() {
  static const varu::NodePrivate k = types::key::NewNode();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);

  // The bare frame reader, with a buffer size the first byte picks.
  {
    BufferConn conn(in);
    base::io::BufReader br(conn, 64);
    std::vector<uint8_t> buf(mode & 0x3F);
    for (;;) {
      auto r = varu::ReadFrame(br, varu::kMaxFrameSize, buf);
      if (r.err == base::io::ErrShortBuffer) {
        if (r.length <= buf.size())
          Die("short buffer for a frame that fits", std::to_string(r.length));
        continue;
      }
      if (r.err) break;
    }
  }

  // Login and receive loop. Mode bit 7: the server key is known, so the input starts with frames.
  BufferConn conn(in);
  base::io::BufReader br(conn);
  base::io::BufWriter bw(conn);
  std::vector<varu::ClientOpt> opts;
  if (mode & 0x80) opts.push_back(varu::ServerPublicKey(types::key::NewNode().Public()));
  auto c = varu::Client::New(Key(), conn, br, bw, {}, opts);
  if (!c) {
    const std::string e = c.error().String();
    if (!HasPrefix(e, "varu.Client: failed to receive server key: ") &&
        !HasPrefix(e, "varu.Client: failed to send client key: ")) {
      Die("login error", e);
    }
    return 0;
  }
  if ((mode & 0x80) == 0 && (*c)->ServerPublicKey().IsZero()) {
    Die("login with a zero server key", "");
  }
  for (size_t i = 0;; i++) {
    if (i > size) Die("receive loop does not end", std::to_string(i));
    auto m = (*c)->RecvTimeout(base::Second);
    if (!m) {
      const std::string e = m.error().String();
      if (!HasPrefix(e, "varu.Recv: ")) Die("receive error", e);
      auto again = (*c)->RecvTimeout(base::Second);
      if (again || again.error() != m.error()) Die("receive error not sticky", e);
      break;
    }
    if (auto* p = std::get_if<varu::ReceivedPacket>(&*m);
        p && p->Data.size() > varu::kMaxFrameSize) {
      Die("packet over the frame limit", std::to_string(p->Data.size()));
    }
    if (auto* pp = std::get_if<varu::PeerPresentMessage>(&*m); pp && pp->AppName.size() > 32) {
      Die("long app name", pp->AppName);
    }
    // A run of buffered packets: each is a packet, and the first one's data stays in place.
    if (auto* p = std::get_if<varu::ReceivedPacket>(&*m); p && (mode & 0x40)) {
      const std::span<const uint8_t> first = p->Data;
      const std::vector<uint8_t> copy(first.begin(), first.end());
      while ((*c)->PacketBuffered()) {
        auto next = (*c)->RecvTimeout(base::Second);
        if (!next || !std::holds_alternative<varu::ReceivedPacket>(*next)) {
          Die("buffered packet not returned as one", next ? "" : next.error().String());
        }
        if (!std::equal(first.begin(), first.end(), copy.begin(), copy.end())) {
          Die("a buffered run moved an earlier packet", "");
        }
      }
    }
  }
  return 0;
}
