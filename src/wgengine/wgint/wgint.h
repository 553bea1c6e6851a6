// A read-only view of one WireGuard device peer's counters, for status collection.
#pragma once

#include <cstdint>
#include <memory>

#include "base/time.h"
#include "wireguard/device/device.h"

namespace wgengine::wgint {

// One reference to the device's peer record; every read is one atomic load, no peer lock.
class Peer {
 public:
  // A view of p; an empty view reports zeroes.
  explicit Peer(std::shared_ptr<wireguard::device::Peer> p) : p_(std::move(p)) {}

  // The last completed handshake; the zero time when there was none.
  base::Time LastHandshake() const {
    int64_t ns = p_ ? p_->lastHandshakeNano.load(std::memory_order_relaxed) : 0;
    if (ns == 0) return base::Time();
    return base::Time::UnixNano(ns);
  }
  // Bytes received from the peer.
  uint64_t RxBytes() const { return p_ ? p_->rxBytes.load(std::memory_order_relaxed) : 0; }
  // Bytes sent to the peer.
  uint64_t TxBytes() const { return p_ ? p_->txBytes.load(std::memory_order_relaxed) : 0; }

 private:
  std::shared_ptr<wireguard::device::Peer> p_;
};

}  // namespace wgengine::wgint
