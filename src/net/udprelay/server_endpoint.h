// One allocated relay endpoint: the two clients' keys, and per client the bind handshake in
// progress, the proven address and the traffic counters.
#pragma once

#include <array>
#include <cstdint>

#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "net/udprelay/metrics.h"
#include "net/udprelay/status/status.h"
#include "types/key/disco.h"

namespace net::udprelay {

class serverEndpoint {
 public:
  // Set at allocation, read-only afterwards. Index 0 and 1 of every pair below follow this
  // sorted order (client 0 and client 1).
  std::array<types::key::DiscoPublic, 2> discoPubKeys;
  std::array<types::key::DiscoShared, 2> discoSharedSecrets;  // server key with each client's
  uint64_t lamportID = 0;
  uint32_t vni = 0;
  base::Time allocatedAt;

  mutable base::Mutex mu;  // guards the fields below
  bool closed = false;
  std::array<uint32_t, 2> inProgressGeneration{};       // 0: no handshake in progress
  std::array<base::netip::AddrPort, 2> boundAddrPorts;  // invalid: not bound
  std::array<base::Time, 2> lastSeen;
  std::array<uint64_t, 2> packetsRx{};
  std::array<uint64_t, 2> bytesRx{};  // whole datagrams, Geneve header included

  // Both clients bound.
  bool isBoundLocked() const {
    mu.AssertHeld();
    return boundAddrPorts[0].IsValid() && boundAddrPorts[1].IsValid();
  }
  endpointState stateLocked() const {
    mu.AssertHeld();
    if (closed) return endpointState::closed;
    return isBoundLocked() ? endpointState::open : endpointState::connecting;
  }
  // Unbound: more than bindLifetime since allocation. Bound: more than steadyStateLifetime since
  // the last packet of either client.
  bool isExpiredLocked(base::Time now, base::Duration bindLifetime,
                       base::Duration steadyStateLifetime) const {
    mu.AssertHeld();
    if (!isBoundLocked()) return now.Sub(allocatedAt) > bindLifetime;
    return now.Sub(lastSeen[0]) > steadyStateLifetime || now.Sub(lastSeen[1]) > steadyStateLifetime;
  }
  // The session report of client i.
  status::ClientInfo extractClientInfoLocked(int i) const {
    mu.AssertHeld();
    return status::ClientInfo{boundAddrPorts[i], discoPubKeys[i].ShortString(), packetsRx[i],
                              bytesRx[i]};
  }
};

}  // namespace net::udprelay
