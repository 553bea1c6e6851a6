// What the userspace engine needs of the magic socket: the operations it calls on the
// connection, and the options it builds one with. The magic socket's Conn implements
// EngineConn; the engine never sees more of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/time.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/record_views.h"
#include "larkcfg/varu.h"
#include "net/packet/packet.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "vav/ipnstate/ipnstate.h"
#include "wgengine/wgint/wgint.h"
#include "wireguard/conn/conn.h"

namespace util::eventbus {
class Bus;
}
namespace util::usermetric {
class Registry;
}
namespace net::netmon {
class Monitor;
}
namespace health {
class Tracker;
}
namespace base::tls {
class CertPool;
}
namespace control::controlknobs {
struct Knobs;
}

namespace wgengine::magicsock {

// The connection as the engine drives it. Every operation is safe from any task; none is
// called while the engine holds its status lock.
class EngineConn {
 public:
  virtual ~EngineConn() = default;

  // The device's bind; its ParseEndpoint takes a node key as 64 hex digits.
  virtual wireguard::conn::Bind& Bind() = 0;
  // Closes every socket and relay connection; later calls fail with a closed error.
  virtual base::Error Close() = 0;
  // This node's own disco public key.
  virtual types::key::DiscoPublic DiscoPublicKey() = 0;
  // Applies a disco key that node advertised over LKMP; fromPeer is the key of the peer whose
  // session decrypted it, and a mismatch with node's key is ignored.
  virtual void HandleDiscoKeyAdvertisement(const types::key::NodePublic& fromPeer,
                                           const larkcfg::NodeView& node,
                                           const types::key::DiscoPublic& key) = 0;
  // Stores cb (null removes it) in the capture-hook slot.
  virtual void InstallCaptureHook(net::packet::CaptureCallback cb) = 0;
  // "never", or the time since the last WireGuard packet from key rounded to seconds.
  virtual std::string LastRecvActivityOfNodeKey(const types::key::NodePublic& key) = 0;
  // The local port of the IPv4 UDP socket.
  virtual uint16_t LocalPort() = 0;
  // Disco-pings node; cb receives res filled in, at most once.
  virtual void Ping(const larkcfg::NodeView& node, std::shared_ptr<vav::ipnstate::PingResult> res,
                    int size, std::function<void(const vav::ipnstate::PingResult&)> cb) = 0;
  // The LKMP message to send first on a new session with key.
  virtual std::vector<uint8_t> PriorityMessageForPeer(const types::key::NodePublic& key) = 0;
  // Rebinds the UDP sockets.
  virtual void Rebind() = 0;
  // Re-probes this node's endpoints; why names the reason for logs.
  virtual void ReSTUN(const std::string& why) = 0;
  // Whether any network is up: up connects the home relay, down closes relay connections.
  virtual void SetNetworkUp(bool up) = 0;
  // Stores the preferred UDP port; a change rebinds the sockets.
  virtual void SetPreferredPort(uint16_t port) = 0;
  // Sets the node's private key.
  virtual base::Error SetPrivateKey(const types::key::NodePrivate& key) = 0;
  // Adds the connection's part of a status.
  virtual void UpdateStatus(vav::ipnstate::StatusBuilder& sb) = 0;
  // The number of live relay connections.
  virtual int VARUs() = 0;
};

// What the engine builds a connection with.
struct EngineConnOptions {
  std::shared_ptr<util::eventbus::Bus> EventBus;
  types::logger::Logf Logf;
  // Preferred UDP port; 0 picks any.
  uint16_t Port = 0;
  // Told this node's endpoints whenever they change.
  std::function<void(const std::vector<larkcfg::Endpoint>&)> EndpointsFunc;
  // Told of relay activity.
  std::function<void()> VARUActiveFunc;
  // Time since the tunnel last carried a packet.
  std::function<base::Duration()> IdleFunc;
  std::shared_ptr<net::netmon::Monitor> NetMon;
  std::shared_ptr<health::Tracker> HealthTracker;
  std::shared_ptr<base::tls::CertPool> ExtraRootCAs;
  std::string VARUAppName;
  util::usermetric::Registry* Metrics = nullptr;
  control::controlknobs::Knobs* ControlKnobs = nullptr;
  // The WireGuard device's live peer for a node key.
  std::function<std::optional<wgengine::wgint::Peer>(const types::key::NodePublic&)> PeerByKeyFunc;
  // A disco private key to use in place of a fresh one.
  std::optional<types::key::DiscoPrivate> ForceDiscoKey;
  // Sees each packet from a relay region first; true consumes it.
  std::function<bool(larkcfg::VARURegionID, const types::key::NodePublic&,
                     std::span<const uint8_t>)>
      OnVARURecv;
};

// Builds a connection; the engine is given one of these.
using EngineConnFactory =
    std::function<base::Result<std::shared_ptr<EngineConn>>(EngineConnOptions)>;

}  // namespace wgengine::magicsock
