// ICMP echo: sends echo requests and measures the round-trip time to the matching reply. One
// pinger serves any number of concurrent sends to IPv4 and IPv6 destinations over at most one
// ICMP socket per family, opened on demand through the owner's packet listener.
//
//   auto p = net::ping::Pinger::New(ctx, logf, netns::Listener(logf, netMon));
//   auto rtt = p->Send(ctxWithDeadline, addr, {});
//   p->Close();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/net/icmp.h"
#include "base/net/net.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "types/logger/logger.h"

namespace net::ping {

// Opens packet sockets: ListenPacket (context, network, local address). The pinger asks for the
// networks "ip4:icmp" (local "0.0.0.0:ID") and "ip6:icmp" (local "[::]:ID"), whose sockets carry
// whole ICMP messages without IP headers; ID is the pinger's echo identifier, which an ICMP
// datagram socket's kernel takes from its port.
class ListenPacketer {
 public:
  using Func = std::function<base::Result<std::unique_ptr<base::net::PacketConn>>(
      const base::Context& ctx, std::string_view network, std::string_view address)>;
  // A listen configuration (such as the socket-binding Listener); the context is not used.
  ListenPacketer(base::net::ListenConfig lc);  // NOLINT: a listen configuration is a listener
  // Any function of that shape.
  ListenPacketer(Func f);  // NOLINT
  base::Result<std::unique_ptr<base::net::PacketConn>> ListenPacket(const base::Context& ctx,
                                                                    std::string_view network,
                                                                    std::string_view address) const;

 private:
  Func f_;
};

// Sends ICMP echo requests and matches their replies.
class Pinger : public std::enable_shared_from_this<Pinger> {
 public:
  // A pinger with a random echo identifier; opens no socket yet. Stops the process with
  // "net/ping: New:" when the random source fails.
  static std::shared_ptr<Pinger> New(const base::Context& ctx, types::logger::Logf logf,
                                     ListenPacketer lp);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Sends one echo request with data to dst (IPv4, or IPv6 with a zone where needed;
  // IPv4-mapped addresses go out on the IPv6 socket) and waits for its reply. The wait ends
  // with ctx or Close; there is no time limit of its own.
  base::Result<base::Duration> Send(const base::Context& ctx, const base::netip::Addr& dst,
                                    std::span<const uint8_t> data);
  // Send to an address in text form; a text that is not an IP address is the parse error.
  base::Result<base::Duration> Send(const base::Context& ctx, std::string_view dst,
                                    std::span<const uint8_t> data);
  // Closes every socket, waits for the readers and ends every waiting Send with
  // "use of closed network connection". Returns the sockets' close errors joined.
  base::Error Close();

  // The echo identifier of this pinger's requests.
  uint16_t ID() const { return id_; }

  // The time source; the real clock by default. Tests only, before the first Send. Replies on
  // a socket that carries the kernel's time of receipt (base::net::TimestampedPacketConn) are
  // timed by that, on the real clock.
  std::function<base::Time()> timeNow;

 private:
  struct response {
    base::Time t;
    base::Error err;
  };
  struct outstanding {
    base::Chan<response> ch;
    std::vector<uint8_t> data;
  };
  struct conn;
  friend class PingerTestPeer;

  Pinger(types::logger::Logf logf, ListenPacketer lp, uint16_t id);
  // The socket for network, opened through the listener when there is none. Needs mu_.
  base::Result<std::shared_ptr<conn>> getConnLocked(const base::Context& ctx,
                                                    const std::string& network,
                                                    const std::string& local);
  // Takes c out of conns_ and closes it, which ends its reader. Needs mu_.
  void retireLocked(const std::shared_ptr<conn>& c);
  void run(std::shared_ptr<conn> c);
  void handleResponse(std::span<const uint8_t> msg, base::Time when, int proto);

  ListenPacketer lp_;
  types::logger::Logf Logf;
  std::atomic<bool> closed_{false};
  const uint16_t id_;
  base::WaitGroup wg_;  // the reader tasks

  base::Mutex mu_;  // guards conns_, seq_ and pings_
  std::map<std::string, std::shared_ptr<conn>> conns_;
  uint16_t seq_ = 0;
  std::map<uint16_t, outstanding> pings_;
};

// Encodes an ICMP echo request or reply: type, code 0, checksum (IPv4 only; ICMPv6 leaves it 0
// for the socket layer), identifier, sequence number, data.
std::vector<uint8_t> MarshalEcho(bool v6, uint8_t type, uint16_t id, uint16_t seq,
                                 std::span<const uint8_t> data);

}  // namespace net::ping
