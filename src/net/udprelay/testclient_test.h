// A relay client for tests: builds the Geneve-framed bind, answer and data datagrams a peer
// sends to a relay server, and opens the server's challenge.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "disco/disco.h"
#include "net/packet/geneve.h"
#include "types/key/disco.h"

namespace net::udprelay::testing {

inline std::vector<uint8_t> GeneveFrame(uint32_t vni, bool control, uint16_t protocol) {
  std::vector<uint8_t> b(net::packet::GeneveFixedHeaderLength);
  net::packet::GeneveHeader h;
  h.VNI.Set(vni);
  h.Control = control;
  h.Protocol = protocol;
  EXPECT_FALSE(h.Encode(b));
  return b;
}

struct TestClient {
  types::key::DiscoPrivate key = types::key::NewDisco();
  types::key::DiscoPublic pub = key.Public();

  // A control datagram carrying m sealed to the server.
  std::vector<uint8_t> Control(const types::key::DiscoPublic& server, uint32_t vni,
                               const disco::Message& m) const {
    std::vector<uint8_t> b = GeneveFrame(vni, true, net::packet::GeneveProtocolDisco);
    auto shared = key.Shared(server);
    EXPECT_TRUE(shared.has_value());
    EXPECT_FALSE(disco::AppendSealedMessage(b, pub, *shared, m));
    return b;
  }
  std::vector<uint8_t> Bind(const types::key::DiscoPublic& server, uint32_t vni, uint32_t gen,
                            const types::key::DiscoPublic& remote) const {
    disco::BindUDPRelayEndpoint m;
    m.VNI = vni;
    m.Generation = gen;
    m.RemoteKey = remote;
    return Control(server, vni, m);
  }
  // Opens a challenge datagram from the server.
  std::optional<disco::BindUDPRelayEndpointChallenge> OpenChallenge(
      const types::key::DiscoPublic& server, std::span<const uint8_t> dgram) const {
    if (dgram.size() < 8) return std::nullopt;
    auto opened = disco::OpenAndParse(dgram.subspan(8), key);
    if (!opened || opened->Sender != server) return std::nullopt;
    auto* ch = std::get_if<disco::BindUDPRelayEndpointChallenge>(&opened->Msg);
    if (ch == nullptr) return std::nullopt;
    return *ch;
  }
  std::vector<uint8_t> Answer(const types::key::DiscoPublic& server,
                              const disco::BindUDPRelayEndpointChallenge& ch) const {
    disco::BindUDPRelayEndpointAnswer a;
    static_cast<disco::BindUDPRelayEndpointCommon&>(a) = ch;
    return Control(server, ch.VNI, a);
  }
};

// A WireGuard-like data datagram of size bytes (header included) on vni.
inline std::vector<uint8_t> DataPacket(uint32_t vni, size_t size, uint8_t fill) {
  std::vector<uint8_t> b = GeneveFrame(vni, false, net::packet::GeneveProtocolWireGuard);
  b.resize(size, fill);
  return b;
}

}  // namespace net::udprelay::testing
