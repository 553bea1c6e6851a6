// Fuzzes the matching of received ICMP messages against outstanding echo requests: any input is
// dropped or completes exactly the request whose identifier, sequence number and payload it
// carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/endian.h"
#include "net/ping/ping.h"

namespace net::ping {

class PingerTestPeer {
 public:
  static void Run(const uint8_t* data, size_t size) {
    if (size < 1) return;
    static const std::shared_ptr<Pinger> p =
        Pinger::New(base::Background(), {},
                    ListenPacketer([](const base::Context&, std::string_view, std::string_view)
                                       -> base::Result<std::unique_ptr<base::net::PacketConn>> {
                      return base::Unexpected(base::NewError("no sockets here"));
                    }));
    static const uint8_t kPayload[] = {'r', 'e', 'g', 'i', 'o', 'n'};
    const int proto = data[0] & 1 ? 58 : 1;
    std::span<const uint8_t> msg(data + 1, size - 1);
    base::Chan<Pinger::response> withData(1), empty(1);
    {
      std::lock_guard lk(p->mu_);
      p->pings_.clear();
      p->pings_[1] = Pinger::outstanding{withData, {kPayload, kPayload + sizeof kPayload}};
      p->pings_[2] = Pinger::outstanding{empty, {}};
    }
    p->handleResponse(msg, base::Now(), proto);
    std::lock_guard lk(p->mu_);
    bool got1 = !p->pings_.contains(1), got2 = !p->pings_.contains(2);
    if (!got1 && !got2) return;
    if (got1 && got2) std::abort();
    // A completed request: an echo reply of the protocol, code 0, our identifier and the entry's
    // sequence number and payload.
    if (msg.size() < 8 || msg[0] != (proto == 58 ? 129 : 0) || msg[1] != 0) std::abort();
    if (base::Be16(&msg[4]) != p->ID()) std::abort();
    uint16_t seq = base::Be16(&msg[6]);
    auto body = msg.subspan(8);
    if (got1 && (seq != 1 || body.size() != sizeof kPayload ||
                 std::memcmp(body.data(), kPayload, sizeof kPayload) != 0)) {
      std::abort();
    }
    if (got2 && (seq != 2 || !body.empty())) std::abort();
    if (!(got1 ? withData : empty).TryRecv()) std::abort();  // the reply was delivered
  }
};

}  // namespace net::ping

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net::ping::PingerTestPeer::Run(data, size);
  return 0;
}
