// A relay client for tests: builds the Geneve-framed bind, answer and data datagrams a peer
// sends to a relay server, opens the server's challenge, and runs the handshake over UDP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "disco/disco.h"
#include "net/packet/geneve.h"
#include "net/udprelay/server.h"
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

// A client's UDP socket with the disco client it speaks for.
struct Peer {
  explicit Peer(const std::string& listen = "127.0.0.1:0") {
    auto pc = base::net::ListenPacket("udp4", listen);
    EXPECT_TRUE(pc.has_value()) << pc.error().String();
    if (!pc) return;
    conn = std::move(*pc);
    addr = conn->LocalAddr().IP;
  }
  // Receives one datagram within limit; empty on timeout.
  std::vector<uint8_t> Recv(base::Duration limit = 2 * base::Second) {
    std::vector<uint8_t> b(65535);
    (void)conn->SetReadDeadline(base::Now().Add(limit));
    auto r = conn->ReadFrom(b);
    if (!r) return {};
    b.resize(r->first);
    return b;
  }
  TestClient disco;
  std::unique_ptr<base::net::PacketConn> conn;
  AddrPort addr;
};

// The handshake of p with the relay at relay over UDP: bind, challenge (160 bytes, control
// flag), answer. Returns the challenge, or none after a test failure.
inline std::optional<disco::BindUDPRelayEndpointChallenge> BindOverUDP(
    Peer& p, AddrPort relay, const ServerEndpoint& ep, const types::key::DiscoPublic& other,
    uint32_t gen = 3) {
  EXPECT_TRUE(p.conn->WriteTo(p.disco.Bind(ep.ServerDisco, ep.VNI, gen, other), relay));
  std::vector<uint8_t> got = p.Recv();
  EXPECT_EQ(got.size(), 160u);
  if (got.size() < 8) return std::nullopt;
  EXPECT_EQ(got[1], 0x80) << "the control flag";
  auto ch = p.disco.OpenChallenge(ep.ServerDisco, got);
  EXPECT_TRUE(ch.has_value());
  if (!ch) return std::nullopt;
  EXPECT_TRUE(p.conn->WriteTo(p.disco.Answer(ep.ServerDisco, *ch), relay));
  return ch;
}

// Waits (at most 2 s) until both clients of vni are bound.
inline bool WaitOpen(Server& s, uint32_t vni) {
  for (int i = 0; i < 200; i++) {
    for (const auto& sess : s.GetSessions()) {
      if (sess.VNI == vni && sess.Client1.Endpoint.IsValid() && sess.Client2.Endpoint.IsValid()) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace net::udprelay::testing
