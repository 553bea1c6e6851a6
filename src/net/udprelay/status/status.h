// The peer-relay server's session report, as the relay-server extension serves it on the LocalAPI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/reflect.h"

namespace net::udprelay::status {

// One client of a relay endpoint.
struct ClientInfo {
  // The address proven by the bind handshake; invalid (JSON "") while unbound.
  base::netip::AddrPort Endpoint;
  // "d:" and the first 8 bytes of the client's disco key in hexadecimal; empty for the zero key.
  std::string ShortDisco;
  // Data packets and bytes the server received from this client (and sent on to the other).
  uint64_t PacketsTx = 0;
  uint64_t BytesTx = 0;

  LK_RECORD(ClientInfo, LK_FIELD(Endpoint), LK_FIELD(ShortDisco), LK_FIELD(PacketsTx),
            LK_FIELD(BytesTx));
};

// One allocated relay endpoint.
struct ServerSession {
  uint32_t VNI = 0;
  ClientInfo Client1;  // the client whose disco key sorts first
  ClientInfo Client2;

  LK_RECORD(ServerSession, LK_FIELD(VNI), LK_FIELD(Client1), LK_FIELD(Client2));
};

// The answer of the "debug-peer-relay-sessions" route.
struct ServerStatus {
  // The configured port preference (0 for any); null when no server runs.
  std::optional<uint16_t> UDPPort;
  // Null when no server runs; empty when it has no endpoint.
  std::optional<std::vector<ServerSession>> Sessions;

  LK_RECORD(ServerStatus, LK_FIELD(UDPPort), LK_FIELD(Sessions));
};

}  // namespace net::udprelay::status
