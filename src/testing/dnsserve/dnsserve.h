// Test-only: serves a DNS query function over UDP, and DNS-over-TCP sessions, on one address,
// so that real clients (dig, tshark's dissector, a python pipeliner) can talk to the resolver
// before the userspace network stack carries quad-100.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"

namespace testing::dnsserve {

// Answers one query from a client over family ("udp").
using QueryFunc = std::function<base::Result<std::string>(
    const base::Context&, std::span<const uint8_t> query, std::string_view family,
    const base::netip::AddrPort& from)>;
// Serves one accepted TCP connection until it ends.
using ConnFunc =
    std::function<void(std::shared_ptr<base::net::Conn> conn, const base::netip::AddrPort& from)>;

// Both listeners bind in the calling thread's network namespace and serve from threads of
// their own; destruction stops them.
class UDPServer {
 public:
  // A query whose function fails gets no reply.
  static base::Result<std::unique_ptr<UDPServer>> Listen(const base::netip::AddrPort& addr,
                                                        QueryFunc fn);
  ~UDPServer();

 private:
  UDPServer(std::unique_ptr<base::net::PacketConn> pc, QueryFunc fn);
  std::unique_ptr<base::net::PacketConn> pc_;
  QueryFunc fn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TCPServer {
 public:
  // Each connection is served by fn on a thread of its own.
  static base::Result<std::unique_ptr<TCPServer>> Listen(const base::netip::AddrPort& addr,
                                                        ConnFunc fn);
  ~TCPServer();
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  TCPServer(std::unique_ptr<base::net::Listener> l, ConnFunc fn);
  std::unique_ptr<base::net::Listener> l_;
  ConnFunc fn_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;  // touched by the accept thread only, joined at the end
};

}  // namespace testing::dnsserve
