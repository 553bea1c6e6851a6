// The HTTP client of the coordination protocol: cleartext HTTP/2 with prior knowledge over the
// Noise channel that the coordination dialer opens. Requests use "https://" URLs (HTTP/2
// ":scheme" https) although no TLS is involved; one connection carries every concurrent
// request, and a broken one is replaced by a fresh dial on the next request.
//
//   auto c = lk2021::NewClient({.ServerURL = "https://control.example.com",
//                               .PrivKey = machineKey, .ServerPubKey = noiseKey,
//                               .Dialer = sysDialer});
//   auto resp = (*c)->DoWithBody(ctx, "POST", "/machine/register", req, nodeKey);
//   ...                        // resp->Body is capped at 1 MiB unless ctx says otherwise
//   (*c)->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/transport.h"
#include "base/json/json.h"
#include "base/net/conn.h"
#include "base/tls/tls.h"
#include "control/controlhttp/controlhttp.h"
#include "health/tracker.h"
#include "larkcfg/map.h"
#include "larkcfg/register.h"
#include "net/dnscache/dnscache.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/logger/logger.h"

namespace control::lk2021 {

// The current capability version, used when ClientOpts::ProtocolVersion is zero.
inline constexpr uint16_t kDefaultProtocolVersion = 148;
// The largest early payload accepted (10 MiB).
inline constexpr uint32_t kMaxEarlyPayloadSize = 10 << 20;
// The load-balancer request field naming the node key.
inline constexpr std::string_view kLBHeader = "Lk-Lb";

// Failed dials after Close.
extern const base::Error& errNoiseClientClosed;
// An early payload that announces more than kMaxEarlyPayloadSize bytes.
extern const base::Error& errInvalidEarlyPayloadLength;

// The options of NewClient.
struct ClientOpts {
  // The server's URL; required, scheme "http" or "https".
  std::string ServerURL;
  // The node's machine key; required, not zero.
  types::key::MachinePrivate PrivKey;
  // The server's Noise key; required, not zero.
  types::key::MachinePublic ServerPubKey;
  // Required: its SystemDial makes the TCP connections.
  std::shared_ptr<net::lkdial::Dialer> Dialer;
  // Log lines; null means standard error.
  types::logger::Logf Logf;
  // Passed to the coordination dialer.
  std::shared_ptr<net::netmon::Monitor> NetMon;
  std::shared_ptr<net::dnscache::Resolver> DNSCache;
  health::Tracker* HealthTracker = nullptr;
  std::optional<base::tls::CertPool> ExtraRootCAs;
  // Asked at every dial for the current plan; may be null.
  std::function<std::optional<larkcfg::ControlDialPlan>()> DialPlan;
  // The Noise protocol version; zero means kDefaultProtocolVersion.
  uint16_t ProtocolVersion = 0;

  // Test seam: replaces Dialer's SystemDial (Dialer may then be null).
  net::netx::DialFunc DialForTest;
};

// A Noise connection as the HTTP/2 transport sees it: the server's optional early payload is
// taken off the front of the decrypted stream on the first Read.
class Conn final : public base::net::Conn {
 public:
  // Wraps conn; onClose (may be null) runs once, after the first Close.
  Conn(std::unique_ptr<base::net::Conn> conn, std::function<void()> onClose);
  ~Conn() override;

  base::io::IoResult Read(std::span<uint8_t> p) override;
  base::io::IoResult Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
  base::Error Close() override;
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  // Waits until the first Read has checked for the early payload (or ctx ends) and returns
  // it: none when the server sent none, the error when it was malformed.
  base::Result<std::optional<larkcfg::EarlyNoise>> GetEarlyPayload(const base::Context& ctx);
  // The server's Noise key as the handshake established it (zero when conn is no channel).
  types::key::MachinePublic Peer() const;

 private:
  void readHeader();

  std::unique_ptr<base::net::Conn> conn_;
  std::function<void()> onClose_;
  std::once_flag closeOnce_;
  std::once_flag readHeaderOnce_;
  // Set once by readHeader, read-only afterwards.
  std::string pending_;   // the bytes read that were not an early payload
  std::mutex pendingMu_;  // guards pendingOff_
  size_t pendingOff_ = 0;
  base::Error readErr_;  // sticky error of the header check
  std::optional<larkcfg::EarlyNoise> earlyPayload_;
  base::Chan<bool> earlyPayloadReady_;  // closed when the header check is done
};

// The HTTP/2-over-Noise client. Safe for concurrent use.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req; the response body is capped at the limit req's context carries (1 MiB by
  // default, util::httpbody). Reading past it fails with "response body too large: limit N
  // bytes".
  base::Result<base::http::Response> Do(base::http::Request& req);
  // Sends body as JSON by method to "https://" + host + path, with the node key in "Lk-Lb".
  template <class T>
  base::Result<base::http::Response> DoWithBody(const base::Context& ctx, std::string_view method,
                                                std::string_view path, const T& body,
                                                const types::key::NodePublic& nodeKey) {
    auto j = base::json::Marshal(body);
    if (!j) return base::Unexpected(j.error());
    return DoWithJSON(ctx, method, path, std::move(*j), nodeKey);
  }
  // DoWithBody with the body already encoded.
  base::Result<base::http::Response> DoWithJSON(const base::Context& ctx, std::string_view method,
                                                std::string_view path, std::string json,
                                                const types::key::NodePublic& nodeKey);
  // Closes every live connection; later dials fail with "noise client closed". Idempotent.
  base::Error Close();
  // Closes the connection when no request is using it.
  void CloseIdleConnections();

  // The server's host name without port, and the ports given to the dialer ("" for none).
  const std::string& Host() const { return host_; }
  const std::string& HTTPPort() const { return httpPort_; }
  const std::string& HTTPSPort() const { return httpsPort_; }

  // The number of live Noise connections (tests).
  size_t LiveConnsForTest() {
    std::lock_guard lk(mu_);
    return connPool_.size();
  }
  // Test seam: the fallback delay of the coordination dialer (zero: 500 ms).
  void SetFallbackDelayForTest(base::Duration d) { testFallbackDelay_ = d; }

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(ClientOpts opts);
  class transport;
  Client() = default;
  base::Result<std::unique_ptr<base::net::Conn>> dial(const base::Context& ctx);

  types::logger::Logf logf_;
  ClientOpts opts_;
  std::string host_, httpPort_, httpsPort_;
  base::Duration testFallbackDelay_;
  std::shared_ptr<transport> transport_;
  base::http::Client httpc_;

  std::mutex mu_;  // guards closed_, connPool_ and nextHandle_
  bool closed_ = false;
  std::map<uint64_t, std::shared_ptr<Conn>> connPool_;
  uint64_t nextHandle_ = 0;
};

// Runs each time the client obtains a connection (fresh or reused) for a request whose context
// carries it, before the request is sent on it.
using GotConnFunc = std::function<void(Conn& conn)>;
// ctx carrying f for the requests made under it.
base::Context WithGotConn(const base::Context& ctx, GotConnFunc f);

// Checks opts and makes a client; the first request dials.
base::Result<std::shared_ptr<Client>> NewClient(ClientOpts opts);

// Adds "Lk-Lb" with the node key's text form unless the key is zero.
void AddLBHeader(base::http::Request& req, const types::key::NodePublic& nodeKey);

// The dial timeout for plan: 5 s raised to every candidate's start delay plus timeout, plus
// 5 s, kept within 5 to 60 s.
base::Duration DialTimeout(const std::optional<larkcfg::ControlDialPlan>& plan);

}  // namespace control::lk2021
