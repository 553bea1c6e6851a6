// Test-only: serves a DNS query function over UDP on one address, one datagram at a time, so
// that real clients (dig, tshark's dissector) can talk to the resolver before the userspace
// network stack carries quad-100.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"

namespace testing::dnsserve {

// Answers one query from a client over family ("udp").
using QueryFunc = std::function<base::Result<std::string>(
    const base::Context&, std::span<const uint8_t> query, std::string_view family,
    const base::netip::AddrPort& from)>;

class UDPServer {
 public:
  // Binds addr in the calling thread's network namespace and serves from a thread of its own.
  // A query whose function fails gets no reply.
  static base::Result<std::unique_ptr<UDPServer>> Listen(const base::netip::AddrPort& addr,
                                                        QueryFunc fn);
  ~UDPServer();
  UDPServer(const UDPServer&) = delete;
  UDPServer& operator=(const UDPServer&) = delete;

 private:
  UDPServer(int fd, QueryFunc fn);
  void serve();

  int fd_;
  QueryFunc fn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing::dnsserve
