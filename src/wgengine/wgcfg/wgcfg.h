// The WireGuard configuration the backend hands the engine, and the glue between the engine and
// the WireGuard device: the device factory with this system's options, and the adapter that turns
// the backend's per-peer answer into the device's configuration of a peer made on demand.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/netip/netip.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tun.h"

namespace wgengine::wgcfg {

// The WireGuard interface configuration: the node's key and its own mesh addresses.
struct Config {
  types::key::NodePrivate PrivateKey;
  std::vector<base::netip::Prefix> Addresses;
};

// Key bytes (all compared, no early exit) and the address lists in order; two absent ones are
// equal, one absent is not.
bool Equal(const Config* a, const Config* b);
// A copy with its own address list; absent stays absent.
std::optional<Config> Clone(const Config* c);

// One peer as the backend describes it.
struct PeerConfig {
  std::vector<base::netip::Prefix> AllowedIPs;
  wireguard::device::NoisePresharedKey PresharedKey;
};

// The backend's lookup of a peer's configuration.
using PeerConfigFunc = std::function<std::optional<PeerConfig>(const types::key::NodePublic&)>;

// The device's queue size on a machine with n logical processors: min(4n, 1024).
int QueueSize(int n);

// A WireGuard device over tun and bind with this system's queue sizes and counters.
std::unique_ptr<wireguard::device::Device> NewDevice(wireguard::tun::Device& tun,
                                                     wireguard::conn::Bind& bind,
                                                     wireguard::device::Logger logger);

// The device's lookup of a peer made on demand: asks lookup, then makes the peer's endpoint
// through bind; no when either fails.
wireguard::device::PeerLookupFunc NewPeerLookupFunc(types::logger::Logf logf,
                                                    wireguard::conn::Bind& bind,
                                                    PeerConfigFunc lookup);

}  // namespace wgengine::wgcfg
