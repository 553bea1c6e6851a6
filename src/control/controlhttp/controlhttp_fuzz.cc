// Hostile bytes as the server's answer to the upgrade request on port 80: the HTTP/1.1
// response head and whatever follows it (the Noise response). Every outcome is a channel or an
// error, never a crash. The TLS port is refused at once so each run ends quickly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "control/controlhttp/controlhttp.h"

namespace {

class FeedConn final : public base::net::Conn {
 public:
  explicit FeedConn(std::span<const uint8_t> in) : in_(in.begin(), in.end()) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (in_.empty()) return {0, base::io::ErrEOF};
    size_t n = std::min({p.size(), in_.size(), size_t(1 + in_.front() % 61)});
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
  static const auto machineKey = types::key::NewMachine();
  static const auto serverKey = types::key::NewMachine().Public();
  auto in = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  control::controlhttp::Dialer d;
  d.Hostname = "127.0.0.1";
  d.MachineKey = machineKey;
  d.ControlKey = serverKey;
  d.ProtocolVersion = 148;
  d.HTTPPort = "80";
  d.HTTPSPort = "443";
  d.testFallbackDelay = 10 * base::Second;
  d.NetDial = [in](const base::Context&, std::string_view,
                   std::string_view addr) -> base::Result<std::unique_ptr<base::net::Conn>> {
    if (addr.ends_with(":443")) return base::Unexpected(base::NewError("refused"));
    return std::make_unique<FeedConn>(*in);
  };
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
  auto c = d.Dial(ctx);
  cancel();
  if (c) (*c)->Close();
  return 0;
}
