// One logical, self-repairing connection to a VARU relay region (or a fixed server URL): it
// connects lazily on the first send or receive and again after any failure, dialing one of the
// region's nodes (IPv4/IPv6 racing, proxies, per-node TLS), upgrading the stream with GET /varu
// and logging in with the frame-protocol client. When the server's TLS 1.3 chain carries its
// "varukey" key certificate the upgrade is a fast start: no HTTP response, no server-key frame.
//
//   auto c = varu::varuhttp::Client::NewRegionClient(priv, logf, netMon, [&] { return region; });
//   c->NotePreferred(true);
//   if (base::Error err = c->Send(peer, packet)) ...
//   auto r = c->RecvDetail();  // r.err, r.msg, r.connGen
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/url.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/tls/tls.h"
#include "base/workerpool.h"
#include "larkcfg/varu.h"
#include "syncs/syncs.h"
#include "types/key/node.h"
#include "types/key/varu.h"
#include "types/logger/logger.h"
#include "varu/varu.h"

namespace health {
class Tracker;
}  // namespace health
namespace net::dnscache {
class Resolver;
}  // namespace net::dnscache
namespace net::netmon {
class Monitor;
}  // namespace net::netmon
namespace net::netns {
class Dialer;
}  // namespace net::netns

namespace varu::varuhttp {

// Returned by every operation on a closed Client: "varuhttp.Client closed".
extern const base::Error& ErrClientClosed;

// Tells the dialer whether IPv6 is preferred (a head start of 200 ms over IPv4).
class AddressFamilySelector {
 public:
  virtual ~AddressFamilySelector() = default;
  virtual bool PreferIPv6() const = 0;
};

// The connection state, published whole and readable without the client's lock.
struct ConnectedState {
  bool Connected = false;
  bool Connecting = false;
  bool Closed = false;
  base::netip::AddrPort LocalAddr;  // invalid when it cannot be had
};

// What RecvDetail returns: the message (meaningless when err is set), the generation of the
// connection it came on (0 when connecting failed) and the error.
struct RecvDetailResult {
  varu::ReceivedMessage msg;
  int64_t connGen = 0;
  base::Error err;
};

// What DialRegionTLS returns: the TLS stream (owning the TCP stream, which Close of conn closes)
// and the node that answered.
struct RegionTLSConn {
  std::unique_ptr<base::tls::Conn> conn;
  larkcfg::VARUNode node;
};

// The region a region client dials; nullopt when the region is gone.
using GetRegionFunc = std::function<std::optional<larkcfg::VARURegion>()>;
// A dialer replacing the system dialer for a fixed-URL client.
using DialFunc = std::function<base::Result<std::unique_ptr<base::net::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // ---- Options: set before the first use ----

  // Base TLS configuration (only for extra root certificates); unset: the defaults.
  std::optional<base::tls::Config> TLSConfig;
  // Receives certificate-verification problems; may be null.
  health::Tracker* HealthTracker = nullptr;
  // Name cache for a fixed-URL client; may be null.
  std::shared_ptr<net::dnscache::Resolver> DNSCache;
  // Sent in the client info (zero: not sent).
  types::key::VARUMesh MeshKey;
  bool IsProber = false;
  // At most 32 bytes of printable ASCII.
  std::string AppName;
  // Every new connection subscribes to connection changes (PeerPresent / PeerGone).
  bool WatchConnectionChanges = false;
  // The context of connections made by Send and RecvDetail; unset: a background context.
  std::function<base::Context()> BaseContext;

  // A region client, not yet connected. getRegion may be empty for a client that only uses
  // DialRegionTLS. A null netMon stops the process with "nil netMon".
  static std::shared_ptr<Client> NewRegionClient(const types::key::NodePrivate& privateKey,
                                                 types::logger::Logf logf,
                                                 std::shared_ptr<net::netmon::Monitor> netMon,
                                                 GetRegionFunc getRegion);
  // A client bound to a fixed server URL ("https://host[:port]/varu" or "http://...").
  static base::Result<std::shared_ptr<Client>> NewClient(
      const types::key::NodePrivate& privateKey, std::string_view serverURL,
      types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon);
  ~Client();

  // Replaces dialing for a fixed-URL client.
  void SetURLDialer(DialFunc dialer);
  // Stores the selector asked whether IPv6 is preferred; null: IPv4 first.
  void SetAddressFamilySelector(std::shared_ptr<const AddressFamilySelector> sel);
  // Whether the next connection tells the server it can acknowledge pings.
  void SetCanAckPings(bool v);
  // Records whether this region is the home region and tells the current connection (the next
  // one, when there is none and p is true). A failed send closes the connection for reconnect.
  void NotePreferred(bool p);

  // Connects now, unless connected.
  base::Error Connect(const base::Context& ctx);
  // Sends one packet to dst, connecting first when needed. A failure closes the connection;
  // the next call reconnects.
  base::Error Send(const types::key::NodePublic& dst, std::span<const uint8_t> packet);
  // Send for a batch, in order, with one flush (varu::Client::SendPackets).
  base::Error SendPackets(std::span<const varu::OutgoingPacket> pkts);
  // The next message, connecting first when needed; the pongs of Ping are consumed here. Data
  // of a ReceivedPacket stays valid until the next RecvDetail. One reader at a time.
  RecvDetailResult RecvDetail();
  // The next packet of the connection the last RecvDetail read from, when it is already whole in
  // the read buffer: no stream read, no connecting. Earlier packets' data stays valid (see
  // varu::Client::PacketBuffered). Called by the reader only.
  std::optional<varu::ReceivedPacket> RecvBufferedPacket();
  // Sends a ping on the current connection and waits (at most 5 s) for its pong, which the
  // reader (RecvDetail) must be running to see.
  base::Error Ping(const base::Context& ctx);
  // Write one frame on the current connection; they never connect.
  base::Error SendPing(std::span<const uint8_t, 8> data);
  base::Error SendPong(std::span<const uint8_t, 8> data);
  // Answers a server ping in the background: pongs go out one at a time, in order, on one
  // queue of this client; beyond 64 waiting, new ones are dropped, so a ping flood costs
  // bounded work. onError (may be empty) gets a failed send's error. Returns false when the
  // pong was dropped.
  bool QueuePong(std::span<const uint8_t, 8> data, std::function<void(base::Error)> onError);
  // The local address of the current connection, lock-free.
  base::Result<base::netip::AddrPort> LocalAddr() const;
  // The connection state, lock-free.
  ConnectedState State() const;
  // The server key of the most recent connection (zero before the first).
  types::key::NodePublic ServerPublicKey();
  // Aborts a connect in progress and closes the connection; a second call returns
  // ErrClientClosed.
  base::Error Close();
  // "<varuhttp_client.Client [short server key] url=...>".
  std::string String();

  // Dials the region's nodes in order and completes TLS with the first that answers (the
  // network checker's HTTPS probe).
  base::Result<RegionTLSConn> DialRegionTLS(const base::Context& ctx,
                                            const larkcfg::VARURegion& region);

 private:
  struct Connection;
  struct DialResult {
    std::unique_ptr<base::net::Conn> conn;
    std::optional<larkcfg::VARUNode> node;  // absent for a fixed URL
  };
  using ConnPtr = std::shared_ptr<Connection>;

  Client(const types::key::NodePrivate& privateKey, types::logger::Logf logf,
         std::shared_ptr<net::netmon::Monitor> netMon);

  // The current connection, made first when there is none.
  base::Result<ConnPtr> connect(const base::Context& ctx, std::string_view caller);
  base::Result<ConnPtr> connectLocked(const base::Context& ctx, std::string_view caller);
  // Closes c when it is still the current connection.
  void closeForReconnect(const ConnPtr& c);
  base::Context newContext();
  // The GET /varu request: host and port of the node (or the fixed URL), "Ideal-Node" when
  // another node than the first answered, "Varu-Fast-Start" when asked.
  std::string upgradeRequest(const std::optional<larkcfg::VARURegion>& reg,
                             const std::optional<larkcfg::VARUNode>& node, bool ideal,
                             bool fastStart) const;
  bool handledPong(const std::array<uint8_t, 8>& data);
  bool plainHTTP() const;
  std::string targetString(const std::optional<larkcfg::VARURegion>& reg) const;

  // Dialing (dial.cc).
  base::Result<DialResult> dialRegion(const base::Context& ctx, const larkcfg::VARURegion& reg);
  base::Result<std::unique_ptr<base::net::Conn>> dialNode(const base::Context& ctx,
                                                          const larkcfg::VARUNode& n);
  base::Result<std::unique_ptr<base::net::Conn>> dialNodeUsingProxy(const base::Context& ctx,
                                                                    const larkcfg::VARUNode& n,
                                                                    const base::http::URL& proxy);
  base::Result<std::unique_ptr<base::net::Conn>> dialURL(const base::Context& ctx);
  base::Result<std::unique_ptr<base::net::Conn>> dialContext(const base::Context& ctx,
                                                             std::string_view network,
                                                             std::string_view address);
  std::unique_ptr<base::tls::Conn> tlsClient(std::unique_ptr<base::net::Conn> conn,
                                             const larkcfg::VARUNode* node);
  // The system dialer (bound to the default interface, 30 s keep-alive), made once.
  std::shared_ptr<net::netns::Dialer> sysDialer();
  bool preferIPv6() const;
  int nodePort(const larkcfg::VARUNode& n) const;

  const types::key::NodePrivate privateKey_;
  const types::logger::Logf logf_;
  const std::shared_ptr<net::netmon::Monitor> netMon_;
  DialFunc dialer_;
  std::optional<base::http::URL> url_;
  GetRegionFunc getRegion_;
  base::Context ctx_;
  base::CancelFunc cancelCtx_;
  base::Clock* clock_;
  syncs::AtomicValue<std::shared_ptr<const AddressFamilySelector>> addrFamSelAtomic_;
  syncs::AtomicValue<std::shared_ptr<const ConnectedState>> atomicState_;
  std::once_flag sysDialerOnce_;
  std::shared_ptr<net::netns::Dialer> sysDialer_;  // made once, on the first system dial
  ConnPtr lastRecvConn_;  // the reader's: holds the buffer of the last message it returned
  std::atomic<int> pendingPongs_{0};  // pongs queued and not yet sent
  base::SerialQueue pongs_;           // sends the queued pongs in order

  base::Mutex mu_;  // guards every field below
  bool started_ = false;
  bool preferred_ = false;
  bool canAckPings_ = false;
  bool closed_ = false;
  ConnPtr conn_;  // the current connection: stream, buffers, protocol client
  int64_t connGen_ = 0;
  types::key::NodePublic serverPubKey_;
  std::optional<base::tls::ConnectionState> tlsState_;
  std::map<std::array<uint8_t, 8>, base::Chan<bool>> pingOut_;
};

// The key certificate of a presented chain (DER, leaf first): the first certificate whose
// subject CN is "varukey" and 64 hex digits of a node key and whose serial is 0..255; the key
// and the serial as protocol version, or a zero key and 0.
struct MetaCert {
  types::key::NodePublic key;
  int version = 0;
};
MetaCert parseMetaCert(const std::vector<std::string>& certs);

// An upgrade response as read: status code and text, and at most 1024 bytes of body for a
// status other than 101.
struct UpgradeResponse {
  int StatusCode = 0;
  std::string Status;  // "101 Switching Protocols"
  std::string Body;
};
// Reads an HTTP/1.x response head (and, unless 101, up to 1024 bytes of its body) from br,
// leaving every byte after a 101's head in br.
base::Result<UpgradeResponse> ReadUpgradeResponse(base::io::BufReader& br);

}  // namespace varu::varuhttp
