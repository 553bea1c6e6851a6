// The client end of the VARU relay protocol over one open byte stream: frames, the greeting and
// login, sending packets, decoding what the server sends, pings, the home-region note, the
// connection-change subscription and the server's send rate limit. Dialing and reconnecting are
// the owner's job; the Client never closes its stream.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/io/io.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "types/key/node.h"
#include "types/key/varu.h"
#include "types/logger/logger.h"

namespace varu {

using types::key::NodePrivate;
using types::key::NodePublic;
using types::key::VARUMesh;

// Frame types; a frame of a type the client does not read is skipped.
enum class VARUFrameType : uint8_t {
  kServerKey = 0x01,
  kClientInfo = 0x02,
  kServerInfo = 0x03,
  kSendPacket = 0x04,
  kRecvPacket = 0x05,
  kKeepAlive = 0x06,
  kNotePreferred = 0x07,
  kPeerGone = 0x08,
  kPeerPresent = 0x09,
  kWatchConns = 0x10,
  kPing = 0x12,
  kPong = 0x13,
  kHealth = 0x14,
  kRestarting = 0x15,
};

// Why a peer left: it disconnected, or the server does not know it.
enum class PeerGoneReasonType : uint8_t { kDisconnected = 0, kNotHere = 1 };
// PeerPresent flags, passed on unread.
using PeerPresentFlags = uint8_t;

// "VARU" then U+1F511 in UTF-8: the start of the server's greeting.
inline constexpr std::array<uint8_t, 8> kMagic = {0x56, 0x41, 0x52, 0x55, 0xF0, 0x9F, 0x94, 0x91};
inline constexpr size_t kFrameHeaderLen = 5;
inline constexpr size_t kKeyLen = 32;
// Largest packet a SendPacket frame carries.
inline constexpr size_t kMaxPacketSize = 64 << 10;
// Largest frame the client reads; a longer one ends the connection.
inline constexpr size_t kMaxFrameSize = 1 << 20;
// Largest frame WriteFrame writes.
inline constexpr size_t kMaxFrameWrite = 10 << 20;
// Largest ServerKey frame accepted.
inline constexpr size_t kMaxGreetingSize = 1024;
inline constexpr int kProtocolVersion = 2;
inline constexpr size_t kMaxAppNameLen = 32;

// One frame header.
struct FrameHeader {
  VARUFrameType type{};
  uint32_t length = 0;
};

// Reads the next 5-byte header; the reader's error (ErrEOF, ErrUnexpectedEOF, a timeout) when
// fewer bytes arrive.
base::Result<FrameHeader> ReadFrameHeader(base::io::BufReader& br);
// Writes a header into bw's buffer without flushing.
base::Error WriteFrameHeader(base::io::BufWriter& bw, VARUFrameType type, uint32_t length);
// Writes header and payload and flushes; a payload over 10 MiB is refused.
base::Error WriteFrame(base::io::BufWriter& bw, VARUFrameType type,
                       std::span<const uint8_t> payload);

// The result of ReadFrame: type and full length, with err set to ErrShortBuffer (the frame was
// longer than the buffer; the rest was dropped) or a real failure.
struct ReadFrameResult {
  VARUFrameType type{};
  uint32_t length = 0;
  base::Error err;
};
// Reads one frame of at most max_size bytes, its first min(length, buf.size()) bytes into buf.
ReadFrameResult ReadFrame(base::io::BufReader& br, uint32_t max_size, std::span<uint8_t> buf);

// The login record sealed in the ClientInfo frame.
struct ClientInfo {
  VARUMesh MeshKey;
  int Version = kProtocolVersion;
  bool CanAckPings = false;
  bool IsProber = false;
  std::string AppName;

  // Compact JSON, fields in wire order, optional ones only when set.
  std::string MarshalJSON() const;
  // Field equality, the mesh keys compared in constant time.
  bool Equal(const ClientInfo& o) const;
};
// Equal for possibly absent records: both absent, or both present and Equal.
bool ClientInfoEqual(const ClientInfo* a, const ClientInfo* b);

// The record the server seals in the ServerInfo frame; absent fields are 0.
struct ServerInfo {
  int64_t Version = 0;
  int64_t TokenBucketBytesPerSecond = 0;
  int64_t TokenBucketBytesBurst = 0;
};

// ---- Received messages ----

struct ServerInfoMessage {
  int64_t TokenBucketBytesPerSecond = 0;
  int64_t TokenBucketBytesBurst = 0;
};
// A relayed packet. Data may point into the client's read buffer: valid until the next Recv.
struct ReceivedPacket {
  NodePublic Source;
  std::span<const uint8_t> Data;
};
struct KeepAliveMessage {};
struct PeerGoneMessage {
  NodePublic Peer;
  PeerGoneReasonType Reason = PeerGoneReasonType::kDisconnected;
};
struct PeerPresentMessage {
  NodePublic Key;
  base::netip::AddrPort IPPort;  // invalid when the server sent none
  PeerPresentFlags Flags = 0;
  std::string AppName;
};
struct PingMessage {
  std::array<uint8_t, 8> Data{};
};
struct PongMessage {
  std::array<uint8_t, 8> Data{};
};
struct HealthMessage {
  std::string Problem;  // empty: no problem
};
struct ServerRestartingMessage {
  base::Duration ReconnectIn;
  base::Duration TryFor;
};
using ReceivedMessage = std::variant<ServerInfoMessage, ReceivedPacket, KeepAliveMessage,
                                     PeerGoneMessage, PeerPresentMessage, PingMessage, PongMessage,
                                     HealthMessage, ServerRestartingMessage>;

// One packet of a batch handed to SendPackets.
struct OutgoingPacket {
  NodePublic Dst;
  std::span<const uint8_t> Data;
};

// ---- Options ----

struct ClientOptions {
  VARUMesh MeshKey;
  NodePublic ServerPub;  // zero: read it from the greeting
  bool CanAckPings = false;
  bool IsProber = false;
  std::string AppName;
};
// One option; an empty ClientOpt fails NewClient with "nil ClientOpt".
using ClientOpt = std::function<void(ClientOptions&)>;
ClientOpt MeshKey(const VARUMesh& k);
ClientOpt ServerPublicKey(const NodePublic& k);
ClientOpt CanAckPings(bool v);
ClientOpt IsProber(bool v);
ClientOpt AppName(std::string name);

// The protocol client over one logged-in stream. Writes may come from any thread; receiving is
// done by one thread at a time.
class Client {
 public:
  // Logs in over nc, read through br and written through bw (buffered over nc). nc, br and bw
  // must outlive the Client.
  static base::Result<std::unique_ptr<Client>> New(const NodePrivate& private_key,
                                                   base::net::Conn& nc, base::io::BufReader& br,
                                                   base::io::BufWriter& bw,
                                                   types::logger::Logf logf,
                                                   std::span<const ClientOpt> opts);

  // Sends one packet (at most 64 KiB) to dst. A packet the rate limit refuses is dropped and
  // reported as sent.
  base::Error Send(const NodePublic& dst, std::span<const uint8_t> packet);
  // Sends the packets in order as by Send, flushing once at the end, so a batch leaves in as few
  // stream writes as the buffer allows. A packet over 64 KiB fails the call before anything is
  // written.
  base::Error SendPackets(std::span<const OutgoingPacket> pkts);
  // The next message, waiting up to 120 s per frame. After a failure every call returns it.
  base::Result<ReceivedMessage> Recv();
  // Recv with a per-frame timeout.
  base::Result<ReceivedMessage> RecvTimeout(base::Duration timeout);
  // Whether the next frame is a packet held whole in the read buffer. Recv then returns it without
  // reading the stream, and the data of the packets returned since the last read of the stream
  // stays valid, so a reader can collect a run of packets before handing them on.
  bool PacketBuffered();
  base::Error SendPing(std::span<const uint8_t, 8> data);
  base::Error SendPong(std::span<const uint8_t, 8> data);
  // Tells the server whether its region is this client's home region.
  base::Error NotePreferred(bool preferred);
  // Asks the server for PeerPresent and PeerGone frames about other clients.
  base::Error WatchConnectionChanges();
  // The stream's local address, or the stored receive error.
  base::Result<base::netip::AddrPort> LocalAddr() const;
  const NodePublic& ServerPublicKey() const { return server_key_; }
  const NodePublic& PublicKey() const { return public_key_; }

  ~Client();

 private:
  struct TokenBucket;
  Client(base::net::Conn& nc, base::io::BufReader& br, base::io::BufWriter& bw);
  base::Error RecvServerKey();
  base::Error SendClientKey();
  base::Error SendPingOrPong(VARUFrameType type, std::span<const uint8_t, 8> data);
  base::Result<ReceivedMessage> RecvTimeoutInner(base::Duration timeout);
  // The header of the frame after the last message, when that frame is whole in br_.
  std::optional<FrameHeader> bufferedFrame();
  base::Error ParseServerInfo(std::span<const uint8_t> payload, ServerInfo& out) const;
  void SetSendRateLimiter(const ServerInfo& si);

  NodePublic server_key_;
  NodePrivate private_key_;
  NodePublic public_key_;
  types::logger::Logf logf_;
  base::net::Conn* nc_;
  base::io::BufReader* br_;
  VARUMesh mesh_key_;
  bool can_ack_pings_ = false;
  bool is_prober_ = false;
  std::string app_name_;
  // Writes one SendPacket frame into bw_ unless the rate limit drops it.
  base::Error writePacketLocked(const OutgoingPacket& p);

  base::Mutex wmu_;  // guards bw_, rate_ and key_scratch_: every frame write, header to flush
  base::io::BufWriter* bw_;
  std::unique_ptr<TokenBucket> rate_;  // absent: unlimited
  std::vector<uint8_t> key_scratch_;   // a destination key's bytes, for one send
  size_t peeked_ = 0;                  // payload bytes of the last message still in br_
  std::vector<uint8_t> large_;         // payload of the last frame that did not fit br_
  mutable base::Mutex read_err_mu_;    // guards read_err_
  base::Error read_err_;               // the first receive error, for good
  base::Clock* clock_;
};

}  // namespace varu
