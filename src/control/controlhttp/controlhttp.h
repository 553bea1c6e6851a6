// The coordination dialer: opens the node's encrypted channel to the coordination server. The
// Noise initiation travels inside an HTTP/1.1 upgrade request (POST /lk2021, "Upgrade:
// larkspire-control-protocol", the message in "X-Larkspire-Handshake"); after "101 Switching
// Protocols" the handshake finishes on the upgraded stream. Plain HTTP on port 80 goes first,
// HTTPS on 443 follows 500 ms later, or at once when port 80 fails or a dial happened within
// the last 2 minutes. A server dial plan races its candidate addresses before the DNS dial.
// The TLS layer is only a wrapper: the Noise handshake authenticates the server against its
// known key, so a certificate that fails verification is logged, not refused.
//
//   controlhttp::Dialer d;
//   d.Hostname = "control.example.com";
//   d.MachineKey = machineKey;
//   d.ControlKey = serverNoiseKey;
//   d.ProtocolVersion = 148;
//   auto conn = d.Dial(base::WithTimeout(ctx, 10 * base::Second));
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/transport.h"
#include "base/net/conn.h"
#include "base/tls/tls.h"
#include "control/controlbase/controlbase.h"
#include "health/tracker.h"
#include "larkcfg/map.h"
#include "net/dnscache/dnscache.h"
#include "net/netmon/netmon.h"
#include "net/netx/netx.h"
#include "types/key/machine.h"
#include "types/logger/logger.h"

namespace control::controlhttp {

// The protocol the upgrade switches to, sent in "Upgrade" and expected back.
inline constexpr std::string_view kUpgradeHeaderValue = "larkspire-control-protocol";
// The request field that carries the base64 Noise initiation message.
inline constexpr std::string_view kHandshakeHeaderName = "X-Larkspire-Handshake";
// The path of the upgrade request.
inline constexpr std::string_view kServerUpgradePath = "/lk2021";

// An established channel to the coordination server: the Noise Conn of controlbase over the
// upgraded HTTP stream.
class ClientConn final : public base::net::Conn {
 public:
  explicit ClientConn(std::unique_ptr<controlbase::Conn> conn) : conn_(std::move(conn)) {}

  base::io::IoResult Read(std::span<uint8_t> p) override { return conn_->Read(p); }
  base::io::IoResult Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
  base::Error Close() override { return conn_->Close(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  // The server's Noise key.
  types::key::MachinePublic Peer() const { return conn_->Peer(); }
  // The protocol version of the handshake.
  uint16_t ProtocolVersion() const { return conn_->ProtocolVersion(); }
  // The final handshake hash.
  std::array<uint8_t, 32> HandshakeHash() const { return conn_->HandshakeHash(); }

 private:
  std::unique_ptr<controlbase::Conn> conn_;
};

// Dials the coordination server. Set the fields, then call Dial (any number of times, from one
// task at a time per Dialer).
class Dialer {
 public:
  // The server's host name or IP literal; required.
  std::string Hostname;
  // The node's machine key (the Noise static key) and the server's Noise key.
  types::key::MachinePrivate MachineKey;
  types::key::MachinePublic ControlKey;
  // Put into the initiation message and the prologue.
  uint16_t ProtocolVersion = 0;
  // Port of the plain attempt; empty means "80".
  std::string HTTPPort;
  // Port of the TLS attempt; empty means "443", "none" means no TLS attempt.
  std::string HTTPSPort;
  // Makes TCP connections; null means a plain system dial.
  net::netx::DialFunc NetDial;
  // Resolves host names; null means a fresh caching resolver per attempt with the
  // bootstrap-DNS fallback.
  std::shared_ptr<net::dnscache::Resolver> DNSCache;
  // Log lines; the default discards them.
  types::logger::Logf Logf;
  // Given to the bootstrap-DNS fallback of a resolver made per attempt.
  std::shared_ptr<net::netmon::Monitor> NetMon;
  // Remembers the last Noise dial and receives TLS verification results; may be null.
  health::Tracker* HealthTracker = nullptr;
  // Extra trusted roots for the TLS attempt.
  std::optional<base::tls::CertPool> ExtraRootCAs;
  // The server's candidate addresses, raced before the DNS dial.
  std::optional<larkcfg::ControlDialPlan> DialPlan;
  // The clock of the 443 fallback timer; null means the real clock.
  base::Clock* Clock = nullptr;

  Dialer() = default;
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Opens a channel. ctx should carry a deadline: a failed plain attempt without a TLS port
  // ends the dial only when ctx ends.
  base::Result<std::unique_ptr<ClientConn>> Dial(const base::Context& ctx);

  // Test seams: the proxy choice (null: the environment hook), no certificate warning line,
  // and a fallback delay other than 500 ms (zero: 500 ms).
  base::http::ProxyFunc proxyFunc;
  bool omitCertErrorLogging = false;
  base::Duration testFallbackDelay;

 private:
  // Set at the start of every dial; cleared when the forced-TLS line is logged. Shared with
  // the dial's tasks, which may outlive Dial.
  std::shared_ptr<std::atomic<bool>> logPort80Failure_ = std::make_shared<std::atomic<bool>>();
};

}  // namespace control::controlhttp
