// A node N on a private LAN behind a NAT gateway G, with a WAN namespace W beyond:
//
//   N lan0 192.168.45.2/24 -- G lan0 192.168.45.1/24 | G wan0 10.45.0.1/24 -- W wan0 10.45.0.2/24
//
// G forwards and masquerades what leaves by wan0; N's default route is G. With
// DropUnsolicited, G's forward path drops what comes in from the WAN side unless it answers a
// flow of N's or was let in by a DNAT rule (so only a port mapping reaches N).
#pragma once

#include <memory>
#include <string>

#include "testing/nettest/nettest.h"

namespace testing::nettest {

struct NatLanOptions {
  // The masquerade statement's flags ("", "fully-random", "persistent").
  std::string MasqueradeFlags;
  bool DropUnsolicited = false;
};

struct NatLan {
  static constexpr const char* kNode = "192.168.45.2";
  static constexpr const char* kGatewayLan = "192.168.45.1";
  static constexpr const char* kGatewayWan = "10.45.0.1";
  static constexpr const char* kWanPeer = "10.45.0.2";

  // Builds the three namespaces; null (with a test failure) when that fails.
  static std::unique_ptr<NatLan> New(const NatLanOptions& opts = {});

  // Whether a datagram that W sends to G's WAN address and port gatewayPort reaches a socket
  // on N's port nodePort (through a port mapping on G), retrying for up to 3 s.
  bool WanDatagramArrives(int gatewayPort, int nodePort) const;

  std::unique_ptr<Netns> N, G, W;
};

// Starts the test port-mapping gateway (program: its path) in ns, serving the LAN address lan
// with wan as its WAN address, plus flags; null (with a test failure) unless it reports ready
// within 5 s.
std::unique_ptr<Proc> StartPortmapGateway(const Netns& ns, const std::string& program,
                                          const std::string& lan, const std::string& wan,
                                          const std::string& flags);

}  // namespace testing::nettest
