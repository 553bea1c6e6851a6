// The handshake rate limiter: a token bucket per source address, 20 handshake messages a second
// with a burst of 5 costs, consulted only while the device is under load. Entries idle for more
// than a second are swept by a cleanup timer that runs only while the table holds entries.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/netip/netip.h"

namespace wireguard::ratelimiter {

class Ratelimiter {
 public:
  Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;
  ~Ratelimiter();

  // Empties the table and readies the cleanup; clock defaults to the real clock.
  void Init(base::Clock* clock = nullptr);
  // Whether a handshake message from ip may be processed now; charges its bucket.
  bool Allow(const base::netip::Addr& ip);
  // Stops the cleanup timer; Init may start over.
  void Close();

  // Number of tracked addresses.
  size_t Len();

  static constexpr int64_t kPacketsPerSecond = 20;
  static constexpr int64_t kPacketsBurstable = 5;
  static constexpr int64_t kPacketCost = 1'000'000'000 / kPacketsPerSecond;
  static constexpr int64_t kMaxTokens = kPacketCost * kPacketsBurstable;
  static constexpr base::Duration kCleanupPeriod = base::Second;

 private:
  struct Core;
  std::shared_ptr<Core> c_;
};

}  // namespace wireguard::ratelimiter
