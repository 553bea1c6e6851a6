/*
 * Runs the client side of a framed protocol in which each frame is a type byte, a four-byte
 * big-endian length and the payload. New completes the login before handing out a client: it
 * learns the server key from the greeting or an option, then sends its own key with sealed JSON.
 * Afterwards senders take turns under wmu_, while one receiver at a time reads frames and turns
 * them into messages. The two sides meet in the server info frame, which sets the rate limit that
 * outgoing packets obey. A receive error is permanent for the client.
 */
#include "varu/varu.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/crypto/random.h"
#include "base/endian.h"
#include "base/format.h"
#include "base/json/json.h"

namespace varu {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::Unexpected;
namespace io = base::io;

// A sealed box starts with its random nonce.
constexpr size_t kNonceLen = 24;

const Error& ErrInvalidGreeting = base::Sentinel("invalid server greeting");

using base::Be32;

// Needs kFrameHeaderLen bytes at p. A length of 300 is stored as 00 00 01 2C after the type byte.
void PutHeader(uint8_t* p, VARUFrameType type, uint32_t length) {
  p[0] = uint8_t(type);
  base::PutBe32(p + 1, length);
}

// Consumes n bytes from br; the bytes consumed and the error that stopped it short.
io::IoResult Discard(io::BufReader& br, size_t n) {
  uint8_t scratch[4096];
  size_t done = 0;
  while (done < n) {
    // Each read is capped at what is left, so the bytes of the next frame are never consumed.
    auto r = br.Read(std::span<uint8_t>(scratch, std::min(n - done, sizeof scratch)));
    done += r.n;
    // An error that arrives together with the last wanted byte is dropped, since the request was
    // met.
    if (r.err) return {done, done == n ? nullptr : r.err};
    // Without this, a reader that returns neither bytes nor an error would keep the loop spinning.
    if (r.n == 0) return {done, io::ErrNoProgress};
  }
  return {done, nullptr};
}

// App names are short printable ASCII.
bool ValidAppName(std::string_view s) {
  // An empty name passes and stands for no name; control characters, DEL and non-ASCII bytes fail
  // below.
  if (s.size() > kMaxAppNameLen) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return uint8_t(c) >= 0x20 && uint8_t(c) <= 0x7E; });
}

}  // namespace

Result<FrameHeader> ReadFrameHeader(io::BufReader& br) {
  // Peeking first means that a stream ending inside a header yields an error with the partial
  // header still unread.
  auto peek = br.Peek(kFrameHeaderLen);
  if (!peek) return Unexpected(peek.error());
  FrameHeader h{VARUFrameType((*peek)[0]), Be32(peek->data() + 1)};
  uint8_t hdr[kFrameHeaderLen];
  if (auto r = br.Read(hdr); r.n != kFrameHeaderLen)
    return Unexpected(r.err ? r.err : io::ErrNoProgress);
  return h;
}

// Only buffers the header. The caller must write exactly length payload bytes next, with no other
// frame in between, and flush.
Error WriteFrameHeader(io::BufWriter& bw, VARUFrameType type, uint32_t length) {
  uint8_t hdr[kFrameHeaderLen];
  PutHeader(hdr, type, length);
  return bw.Write(hdr).err;
}

Error WriteFrame(io::BufWriter& bw, VARUFrameType type, std::span<const uint8_t> payload) {
  // Checked before the size is narrowed to 32 bits for the header.
  if (payload.size() > kMaxFrameWrite) return base::NewError("unreasonably large frame write");
  if (Error err = WriteFrameHeader(bw, type, uint32_t(payload.size()))) return err;
  if (Error err = bw.Write(payload).err) return err;
  return bw.Flush();
}

// Reads one frame into buf. With a 50-byte payload and a 40-byte buf, it fills buf, discards the
// other 10 bytes and returns ErrShortBuffer with length 50, leaving the stream at the next frame.
// A frame over max_size is refused with its payload unread, so the stream is then not at a frame
// boundary. Type and length are reported with every error that comes after the header.
ReadFrameResult ReadFrame(io::BufReader& br, uint32_t max_size, std::span<uint8_t> buf) {
  auto h = ReadFrameHeader(br);
  if (!h) return {{}, 0, h.error()};
  if (h->length > max_size) {
    return {h->type, h->length,
            Errorf("frame header size %d exceeds reader limit of %d", h->length, max_size)};
  }
  size_t want = std::min<size_t>(h->length, buf.size());
  if (auto r = io::ReadFull(br, buf.first(want)); r.err) return {h->type, h->length, r.err};
  if (want < h->length) {
    if (auto r = Discard(br, h->length - want); r.err) return {h->type, h->length, r.err};
    return {h->type, h->length, io::ErrShortBuffer};
  }
  return {h->type, h->length, nullptr};
}

// ---- Records ----

std::string ClientInfo::MarshalJSON() const {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject();
  // A zero mesh key, a false IsProber and an empty AppName are left out; version and CanAckPings
  // are written in every case.
  if (!MeshKey.IsZero()) {
    w.Key("meshKey");
    MeshKey.MarshalJSON(w);
  }
  w.Key("version");
  w.Int(Version);
  w.Key("CanAckPings");
  w.Bool(CanAckPings);
  if (IsProber) {
    w.Key("IsProber");
    w.Bool(true);
  }
  if (!AppName.empty()) {
    w.Key("AppName");
    w.String(AppName);
  }
  w.EndObject();
  return out;
}

bool ClientInfo::Equal(const ClientInfo& o) const {
  return Version == o.Version && CanAckPings == o.CanAckPings && IsProber == o.IsProber &&
         AppName == o.AppName && MeshKey.Equal(o.MeshKey);
}

bool ClientInfoEqual(const ClientInfo* a, const ClientInfo* b) {
  // Two null pointers are equal; a null and a record are not.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

// ---- Options ----

ClientOpt MeshKey(const VARUMesh& k) {
  // Options capture their argument by value, so they may outlive the caller's variable.
  return [k](ClientOptions& o) { o.MeshKey = k; };
}
ClientOpt ServerPublicKey(const NodePublic& k) {
  return [k](ClientOptions& o) { o.ServerPub = k; };
}
ClientOpt CanAckPings(bool v) {
  return [v](ClientOptions& o) { o.CanAckPings = v; };
}
ClientOpt IsProber(bool v) {
  return [v](ClientOptions& o) { o.IsProber = v; };
}
ClientOpt AppName(std::string name) {
  // Copied rather than moved out, so the same option can be applied to several clients.
  return [name = std::move(name)](ClientOptions& o) { o.AppName = name; };
}

// ---- Client ----

// Tokens are bytes; the bucket refills at rate per second up to burst and starts full.
struct Client::TokenBucket {
  double rate, burst, tokens;
  base::Time last;

  // Takes n tokens at now when the bucket holds them.
  bool Take(double n, base::Time now) {
    // With rate 1000, burst 5000 and 200 tokens left, two seconds bring the bucket to 2200; ten
    // seconds would stop at 5000. A clock that stands still or steps back adds nothing and leaves
    // last alone.
    double secs = now.Sub(last).Seconds();
    if (secs > 0) {
      tokens = std::min(burst, tokens + secs * rate);
      last = now;
    }
    // A refused take costs no tokens. As tokens never exceed burst, a request larger than burst is
    // refused however long the wait.
    if (tokens < n) return false;
    tokens -= n;
    return true;
  }
};

// Keeps plain pointers to the connection and both buffers: the caller owns them and must keep them
// alive as long as the client.
Client::Client(base::net::Conn& nc, io::BufReader& br, io::BufWriter& bw)
    : nc_(&nc), br_(&br), bw_(&bw), clock_(&base::RealClock()) {}

// Defined here because TokenBucket is a complete type only in this file, and destroying rate_
// needs that.
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(const NodePrivate& private_key, base::net::Conn& nc,
                                            io::BufReader& br, io::BufWriter& bw,
                                            types::logger::Logf logf,
                                            std::span<const ClientOpt> opts) {
  ClientOptions o;
  for (const auto& opt : opts) {
    // Refused before the call, since an empty option has nothing to invoke.
    if (!opt) return Unexpected(base::NewError("nil ClientOpt"));
    opt(o);
  }
  // Settled before any I/O, so a bad name leaves the connection untouched.
  if (!ValidAppName(o.AppName)) return Unexpected(Errorf("invalid AppName %.40q", o.AppName));

  std::unique_ptr<Client> c(new Client(nc, br, bw));
  c->private_key_ = private_key;
  c->public_key_ = private_key.Public();
  c->logf_ = std::move(logf);
  c->mesh_key_ = o.MeshKey;
  c->can_ack_pings_ = o.CanAckPings;
  c->is_prober_ = o.IsProber;
  c->app_name_ = std::move(o.AppName);
  // Given a key in the options, the login reads nothing. A greeting the server sends anyway is
  // skipped later by the receive loop as a frame type it does not handle.
  if (o.ServerPub.IsZero()) {
    if (Error err = c->RecvServerKey()) {
      return Unexpected(Errorf("varu.Client: failed to receive server key: %v", err));
    }
  } else {
    c->server_key_ = o.ServerPub;
  }
  if (Error err = c->SendClientKey()) {
    return Unexpected(Errorf("varu.Client: failed to send client key: %v", err));
  }
  return c;
}

Error Client::RecvServerKey() {
  std::array<uint8_t, kMagic.size() + kKeyLen> buf{};
  auto r = ReadFrame(*br_, kMaxGreetingSize, buf);
  // A greeting longer than magic plus key is accepted: ReadFrame has filled buf and discarded the
  // rest.
  if (r.err && r.err != io::ErrShortBuffer) return r.err;
  // The length test matters because a shorter frame leaves the zeroed tail of buf in place, which
  // would otherwise pass for key bytes.
  if (r.length < buf.size() || r.type != VARUFrameType::kServerKey ||
      !std::equal(kMagic.begin(), kMagic.end(), buf.begin())) {
    return ErrInvalidGreeting;
  }
  server_key_ = types::key::NodePublicFromRaw32(std::span(buf).subspan(kMagic.size()));
  return nullptr;
}

// The payload is the client's public key in the clear followed by the sealed JSON; the server
// needs the first to open the second.
Error Client::SendClientKey() {
  ClientInfo info;
  info.MeshKey = mesh_key_;
  info.CanAckPings = can_ack_pings_;
  info.IsProber = is_prober_;
  info.AppName = app_name_;
  std::string text = info.MarshalJSON();
  // A zero server key (from a broken greeting) is refused here, ending the login cleanly.
  auto sealed = private_key_.SealTo(
      server_key_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!sealed) return sealed.error();
  std::vector<uint8_t> payload;
  payload.reserve(kKeyLen + sealed->size());
  public_key_.AppendTo(payload);
  payload.insert(payload.end(), sealed->begin(), sealed->end());
  std::lock_guard lock(wmu_);
  return WriteFrame(*bw_, VARUFrameType::kClientInfo, payload);
}

Error Client::Send(const NodePublic& dst, std::span<const uint8_t> packet) {
  const OutgoingPacket p{dst, packet};
  return SendPackets(std::span(&p, 1));
}

// Sizes are checked for the whole batch before anything is written, so one oversized packet means
// that none is sent. The lock is held across the batch, which keeps other frames out of it, and a
// single flush covers all packets. A write error part way can leave earlier packets already
// written.
Error Client::SendPackets(std::span<const OutgoingPacket> pkts) {
  Error err = [&]() -> Error {
    for (const OutgoingPacket& p : pkts) {
      if (p.Data.size() > kMaxPacketSize) return Errorf("packet too big: %d", p.Data.size());
    }
    std::lock_guard lock(wmu_);
    for (const OutgoingPacket& p : pkts) {
      if (Error e = writePacketLocked(p)) return e;
    }
    return bw_->Flush();
  }();
  if (err) return Errorf("varu.Send: %w", err);
  return nullptr;
}

// Runs under wmu_ because it uses the token bucket, the key scratch space and the buffered writer,
// all shared by senders. It does not flush.
Error Client::writePacketLocked(const OutgoingPacket& p) {
  wmu_.AssertHeld();
  // The charge covers the full frame, header and key included. A dropped packet reports success,
  // so the rest of the batch still gets its turn.
  if (rate_ && !rate_->Take(double(kFrameHeaderLen + kKeyLen + p.Data.size()), clock_->Now())) {
    return nullptr;  // over the server's limit: dropped, as the server would
  }
  std::array<uint8_t, kFrameHeaderLen + kKeyLen> head;
  // The announced length counts key and data but not the header: 100 bytes of data with a 32-byte
  // key give 132.
  PutHeader(head.data(), VARUFrameType::kSendPacket, uint32_t(kKeyLen + p.Data.size()));
  key_scratch_.clear();  // keeps its capacity: no allocation per packet
  p.Dst.AppendTo(key_scratch_);
  std::memcpy(head.data() + kFrameHeaderLen, key_scratch_.data(), kKeyLen);
  if (Error e = bw_->Write(head).err) return e;
  return bw_->Write(p.Data).err;
}

// The fixed span extent makes the compiler hold callers to the 8 bytes that the header announces.
// Header, data and flush share one lock, so no other frame can split them.
Error Client::SendPingOrPong(VARUFrameType type, std::span<const uint8_t, 8> data) {
  std::lock_guard lock(wmu_);
  if (Error err = WriteFrameHeader(*bw_, type, 8)) return err;
  if (Error err = bw_->Write(data).err) return err;
  return bw_->Flush();
}

Error Client::SendPing(std::span<const uint8_t, 8> data) {
  return SendPingOrPong(VARUFrameType::kPing, data);
}

Error Client::SendPong(std::span<const uint8_t, 8> data) {
  return SendPingOrPong(VARUFrameType::kPong, data);
}

Error Client::NotePreferred(bool preferred) {
  Error err = [&]() -> Error {
    std::lock_guard lock(wmu_);
    if (Error e = WriteFrameHeader(*bw_, VARUFrameType::kNotePreferred, 1)) return e;
    // The payload is this single byte: 1 for preferred, 0 for not.
    const uint8_t b = preferred ? 0x01 : 0x00;
    if (Error e = bw_->Write(std::span(&b, 1)).err) return e;
    return bw_->Flush();
  }();
  if (err) return Errorf("varu.NotePreferred: %v", err);
  return nullptr;
}

Error Client::WatchConnectionChanges() {
  std::lock_guard lock(wmu_);
  // The frame has no payload, so the header is all of it.
  if (Error err = WriteFrameHeader(*bw_, VARUFrameType::kWatchConns, 0)) return err;
  return bw_->Flush();
}

Result<base::netip::AddrPort> Client::LocalAddr() const {
  {
    // Once receiving has failed, that error is returned in place of an address. The lock is
    // released before the connection is asked.
    std::lock_guard lock(read_err_mu_);
    if (read_err_) return Unexpected(read_err_);
  }
  if (nc_ == nullptr) return Unexpected(base::NewError("nil conn"));
  base::net::Addr a = nc_->LocalAddr();
  // An address that is not held as an IP is tried through its text form, and the parse error is
  // returned if the text is not address and port.
  if (a.IsIP()) return a.IP;
  std::string text = a.String();
  if (text.empty()) return Unexpected(base::NewError("nil addr"));
  return base::netip::ParseAddrPort(text);
}

// A rate of zero removes the limit. Any other rate installs a new, full bucket, discarding the
// balance of the previous one. The lock keeps the swap away from a sender that is using rate_.
void Client::SetSendRateLimiter(const ServerInfo& si) {
  std::lock_guard lock(wmu_);
  if (si.TokenBucketBytesPerSecond == 0) {
    rate_.reset();
    return;
  }
  double burst = double(si.TokenBucketBytesBurst);
  rate_ = std::make_unique<TokenBucket>(
      TokenBucket{double(si.TokenBucketBytesPerSecond), burst, burst, clock_->Now()});
}

Error Client::ParseServerInfo(std::span<const uint8_t> payload, ServerInfo& out) const {
  // The sealed payload begins with its nonce, so anything shorter cannot be opened.
  if (payload.size() < kNonceLen) return base::NewError("short serverInfo frame");
  if (payload.size() > kMaxFrameSize + kNonceLen) {
    return base::NewError("long serverInfo frame");
  }
  auto text = private_key_.OpenFrom(server_key_, payload);
  if (!text) return Errorf("failed to open naclbox from server key %s", server_key_.String());
  base::json::Value v;
  std::string_view s(reinterpret_cast<const char*>(text->data()), text->size());
  if (Error err = base::json::Unmarshal(s, v)) return Errorf("invalid JSON: %v", err);
  // A JSON null succeeds and leaves out as the caller set it up.
  if (v.IsNull()) return nullptr;
  if (v.kind() != base::json::Value::Kind::kObject) {
    return Errorf("invalid JSON: %v", base::NewError("serverInfo is not an object"));
  }
  auto field = [&](std::string_view key, int64_t& dst) -> Error {
    const base::json::Value* f = v.Find(key);
    // An absent or null field keeps the value already in out. A failure in a later field leaves
    // earlier ones stored, so out is meaningful only on success.
    if (f == nullptr || f->IsNull()) return nullptr;
    if (f->kind() != base::json::Value::Kind::kNumber) {
      return Errorf("invalid JSON: %v", Errorf("field %s is not a number", key));
    }
    auto n = f->AsNumber().Int64();
    if (!n) return Errorf("invalid JSON: %v", n.error());
    dst = *n;
    return nullptr;
  };
  if (Error err = field("version", out.Version)) return err;
  if (Error err = field("TokenBucketBytesPerSecond", out.TokenBucketBytesPerSecond)) return err;
  return field("TokenBucketBytesBurst", out.TokenBucketBytesBurst);
}

Result<ReceivedMessage> Client::Recv() { return RecvTimeout(120 * base::Second); }

// The first failure, a timeout included, is stored and returned by all later calls without
// touching the stream, since a failed read may have stopped inside a frame. The lock is not held
// while waiting, so LocalAddr can still answer. The receive state itself has no lock: only one
// thread may receive at a time.
Result<ReceivedMessage> Client::RecvTimeout(base::Duration timeout) {
  {
    std::lock_guard lock(read_err_mu_);
    if (read_err_) return Unexpected(read_err_);
  }
  auto m = RecvTimeoutInner(timeout);
  if (!m) {
    Error err = Errorf("varu.Recv: %w", m.error());
    std::lock_guard lock(read_err_mu_);
    read_err_ = err;
    return Unexpected(err);
  }
  return m;
}

// Returns the header of the next frame only when that frame is wholly buffered, looking past the
// peeked_ bytes of the previous one. With 100 bytes buffered, 40 of them peeked and a 5-byte
// header, a length of 55 fits and 56 does not. Nothing is consumed.
std::optional<FrameHeader> Client::bufferedFrame() {
  const size_t have = br_->Buffered();
  if (have < peeked_ + kFrameHeaderLen) return std::nullopt;
  auto head = br_->Peek(peeked_ + kFrameHeaderLen);  // buffered: no read of the stream
  if (!head) return std::nullopt;
  const uint8_t* h = head->data() + peeked_;
  FrameHeader fh{VARUFrameType(h[0]), Be32(h + 1)};
  // The subtraction cannot wrap, because the first test ensured room for the header. An oversized
  // frame counts as not buffered, which leaves its error to the receive loop.
  if (fh.length > kMaxFrameSize || have - peeked_ - kFrameHeaderLen < fh.length) {
    return std::nullopt;
  }
  return fh;
}

// True means that the next receive returns a packet without waiting. Packets too short to hold a
// key do not count, as the receive loop drops them and would go on to wait. It reads the receive
// state, so call it from the receiving thread.
bool Client::PacketBuffered() {
  {
    std::lock_guard lock(read_err_mu_);
    if (read_err_) return false;
  }
  auto fh = bufferedFrame();
  return fh && fh->type == VARUFrameType::kRecvPacket && fh->length >= kKeyLen;
}

Result<ReceivedMessage> Client::RecvTimeoutInner(base::Duration timeout) {
  for (;;) {
    // The deadline bounds waiting for the stream; a frame already buffered needs no wait (and
    // setting a deadline costs a wake-up of the stream's poller).
    if (!bufferedFrame()) {
      // Set again on each pass that has to wait, so the timeout applies per frame: a skipped frame
      // gives the next one a fresh allowance.
      if (Error err = nc_->SetReadDeadline(clock_->Now().Add(timeout))) return Unexpected(err);
    }
    // The previous frame is consumed only now, which lets a returned packet refer to the reader's
    // buffer until the next receive. Clearing peeked_ before discarding keeps a failed discard
    // from being counted twice.
    if (peeked_ != 0) {
      size_t want = std::exchange(peeked_, 0);
      if (auto r = Discard(*br_, want); r.err) {
        return Unexpected(Errorf("discarding %d peeked bytes: consumed %d: %w", want, r.n, r.err));
      }
    }
    auto h = ReadFrameHeader(*br_);
    if (!h) return Unexpected(h.error());
    // Must come before the peek and the resize, as the length is whatever the server sent.
    if (h->length > kMaxFrameSize) {
      return Unexpected(Errorf("unexpectedly large frame of %d bytes returned", h->length));
    }
    std::span<const uint8_t> p;
    if (auto peek = br_->Peek(h->length); peek) {
      p = *peek;
      peeked_ = h->length;
    } else if (peek.error() == io::ErrBufferFull) {
      // The frame does not fit the reader's buffer, so it is copied out and consumed at once;
      // peeked_ stays 0. The vector is reused, so its contents last until the next frame of this
      // kind.
      large_.resize(h->length);
      if (auto r = io::ReadFull(*br_, large_); r.err) return Unexpected(r.err);
      p = large_;
    } else {
      return Unexpected(peek.error());
    }

    switch (h->type) {
      case VARUFrameType::kServerInfo: {
        ServerInfo si;
        // Unlike the short frames below, which are logged and skipped, a bad server info frame
        // ends receiving for good.
        if (Error err = ParseServerInfo(p, si)) {
          return Unexpected(Errorf("invalid server info frame: %v", err));
        }
        // Installed before the message is returned, so sends made in response to it are already
        // limited.
        SetSendRateLimiter(si);
        return ServerInfoMessage{si.TokenBucketBytesPerSecond, si.TokenBucketBytesBurst};
      }
      case VARUFrameType::kRecvPacket:
        if (p.size() < kKeyLen) {
          logf_("[unexpected] dropping short packet from VARU server");
          // The next pass discards the skipped frame's bytes through peeked_.
          continue;
        }
        return ReceivedPacket{types::key::NodePublicFromRaw32(p.first(kKeyLen)),
                              p.subspan(kKeyLen)};
      case VARUFrameType::kKeepAlive:
        return KeepAliveMessage{};
      case VARUFrameType::kPeerGone: {
        if (p.size() < kKeyLen) {
          logf_("[unexpected] dropping short peerGone frame from VARU server");
          continue;
        }
        PeerGoneMessage m;
        m.Peer = types::key::NodePublicFromRaw32(p.first(kKeyLen));
        // The reason byte is optional; a frame with just the key keeps the message's default.
        if (p.size() > kKeyLen) m.Reason = PeerGoneReasonType(p[kKeyLen]);
        return m;
      }
      case VARUFrameType::kPeerPresent: {
        if (p.size() < kKeyLen) {
          logf_("[unexpected] dropping short peerPresent frame from VARU server");
          continue;
        }
        PeerPresentMessage m;
        m.Key = types::key::NodePublicFromRaw32(p.first(kKeyLen));
        auto r = p.subspan(kKeyLen);
        // After the key come 16 address bytes, 2 port bytes, 1 flags byte, 1 name length and the
        // name. Each part is read only if the frame reaches that far, so shorter frames leave the
        // later fields at their defaults.
        if (r.size() >= 18) {
          std::array<uint8_t, 16> ip;
          std::copy_n(r.begin(), 16, ip.begin());
          uint16_t port = uint16_t(r[16] << 8 | r[17]);
          m.IPPort = base::netip::AddrPortFrom(base::netip::AddrFrom16(ip).Unmap(), port);
        }
        if (r.size() >= 19) m.Flags = r[18];
        if (r.size() >= 20) {
          size_t n = r[19];
          // At least 20 bytes are present here, so the subtraction cannot wrap. A name length that
          // overruns the frame costs the name, not the message.
          if (n > r.size() - 20) {
            logf_("[unexpected] short peerPresent app name from VARU server");
          } else {
            std::string_view name(reinterpret_cast<const char*>(r.data() + 20), n);
            // A name with disallowed characters or excessive length is left out without a log
            // line.
            if (ValidAppName(name)) m.AppName = std::string(name);
          }
        }
        return m;
      }
      case VARUFrameType::kPing:
      case VARUFrameType::kPong: {
        // Bytes beyond the first 8 are ignored.
        if (p.size() < 8) {
          logf_("[unexpected] dropping short ping frame");
          continue;
        }
        std::array<uint8_t, 8> d;
        std::copy_n(p.begin(), 8, d.begin());
        if (h->type == VARUFrameType::kPing) return PingMessage{d};
        return PongMessage{d};
      }
      case VARUFrameType::kHealth:
        // The whole payload is the text, copied so that the message does not depend on the read
        // buffer.
        return HealthMessage{std::string(reinterpret_cast<const char*>(p.data()), p.size())};
      case VARUFrameType::kRestarting:
        if (p.size() < 8) {
          logf_("[unexpected] dropping short server restarting frame");
          continue;
        }
        // Two big-endian millisecond counts: 00 00 03 E8 gives one second. Widening to 64 bits
        // first keeps large counts from overflowing in the multiplication.
        return ServerRestartingMessage{int64_t(Be32(p.data())) * base::Millisecond,
                                       int64_t(Be32(p.data() + 4)) * base::Millisecond};
      default:
        // Skipping instead of failing lets a server send frame types this client does not know.
        continue;  // a frame this client does not read
    }
  }
}

}  // namespace varu
