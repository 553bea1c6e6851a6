#include "testing/varuserver/varuserver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/net.h"

namespace testing::varuserver {

namespace {

using Bytes = std::vector<uint8_t>;
using types::key::NodePublic;

constexpr uint8_t kServerKey = 0x01, kClientInfo = 0x02, kServerInfo = 0x03, kSendPacket = 0x04,
                  kRecvPacket = 0x05, kNotePreferred = 0x07, kPeerGone = 0x08, kWatchConns = 0x10,
                  kPing = 0x12, kPong = 0x13, kHealth = 0x14, kRestarting = 0x15;
constexpr uint8_t kMagicBytes[8] = {'V', 'A', 'R', 'U', 0xF0, 0x9F, 0x94, 0x91};
// What this server accepts from a client in one frame.
constexpr uint32_t kMaxClientFrame = 64 * 1024 + 32;

Bytes EncodeFrame(uint8_t type, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  uint32_t n = uint32_t(a.size() + b.size());
  Bytes f = {type, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  f.insert(f.end(), a.begin(), a.end());
  f.insert(f.end(), b.begin(), b.end());
  return f;
}

// Reads one whole frame; false at the end of the stream or on an oversized frame.
bool DecodeFrame(base::io::Reader& r, uint8_t& type, Bytes& payload) {
  uint8_t h[5];
  if (base::io::ReadFull(r, h).err) return false;
  uint32_t n = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
  if (n > kMaxClientFrame) return false;
  type = h[0];
  payload.resize(n);
  return !base::io::ReadFull(r, payload).err;
}

Bytes KeyBytes(const NodePublic& k) {
  Bytes b;
  k.AppendTo(b);
  return b;
}

}  // namespace

// One logged-in client: its stream and the lock that keeps frames whole.
struct Server::Peer {
  base::net::Conn* conn;
  base::Mutex wmu;                    // guards writes to conn
  std::atomic<bool> watching{false};  // asked for connection changes

  bool Write(const Bytes& frame) {
    std::lock_guard lock(wmu);
    return !conn->Write(frame).err;
  }
};

Server::Server(Options opts) : opts_(opts), key_(types::key::NewNode()) {}

Server::~Server() { Close(); }

base::Error Server::Start() {
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  if (!ln) return ln.error();
  ln_ = std::move(*ln);
  accept_ = std::thread([this] { AcceptLoop(); });
  return nullptr;
}

std::string Server::Addr() const { return ln_ ? ln_->LocalAddr().String() : ""; }

void Server::AcceptLoop() {
  for (;;) {
    auto c = ln_->Accept();
    if (!c) return;
    std::shared_ptr<base::net::Conn> conn = std::move(*c);
    std::lock_guard lock(mu_);
    if (closed_) {
      conn->Close();
      return;
    }
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { ServeConn(*conn); });
  }
}

void Server::ServeConn(base::net::Conn& conn) {
  Bytes greeting(std::begin(kMagicBytes), std::end(kMagicBytes));
  if (opts_.BadGreeting) greeting[0] ^= 0xFF;
  if (opts_.ZeroKey) {
    greeting.resize(greeting.size() + 32);
  } else {
    key_.Public().AppendTo(greeting);
  }
  if (conn.Write(EncodeFrame(kServerKey, greeting)).err) return;

  // The client info: the client's key, then its sealed JSON.
  uint8_t type = 0;
  Bytes p;
  if (!DecodeFrame(conn, type, p) || type != kClientInfo || p.size() < 32) return;
  NodePublic client = types::key::NodePublicFromRaw32(std::span(p).first(32));
  auto info = key_.OpenFrom(client, std::span(p).subspan(32));
  if (!info) return;
  base::json::Value v;
  if (base::json::Unmarshal(
          std::string_view(reinterpret_cast<const char*>(info->data()), info->size()), v) ||
      v.Find("version") == nullptr) {
    return;
  }
  std::string si =
      base::Sprintf("{\"version\":2,\"TokenBucketBytesPerSecond\":%d,\"TokenBucketBytesBurst\":%d}",
                    opts_.TokenBucketBytesPerSecond, opts_.TokenBucketBytesBurst);
  auto sealed =
      key_.SealTo(client, std::span(reinterpret_cast<const uint8_t*>(si.data()), si.size()));
  if (!sealed) return;

  auto self = std::make_shared<Peer>();
  self->conn = &conn;
  if (!self->Write(EncodeFrame(kServerInfo, *sealed))) return;
  {
    std::lock_guard lock(mu_);
    peers_[client] = self;
  }

  const Bytes client_bytes = KeyBytes(client);
  while (DecodeFrame(conn, type, p)) {
    switch (type) {
      case kSendPacket: {
        if (p.size() < 32) return;
        NodePublic dst = types::key::NodePublicFromRaw32(std::span(p).first(32));
        std::shared_ptr<Peer> to;
        {
          std::lock_guard lock(mu_);
          if (auto it = peers_.find(dst); it != peers_.end()) to = it->second;
        }
        if (to) {
          to->Write(EncodeFrame(kRecvPacket, client_bytes, std::span(p).subspan(32)));
        } else {
          const uint8_t not_here = 1;
          self->Write(EncodeFrame(kPeerGone, std::span(p).first(32), std::span(&not_here, 1)));
        }
        break;
      }
      case kPing:
        if (p.size() == 8) self->Write(EncodeFrame(kPong, p));
        break;
      case kNotePreferred:
        if (p.size() == 1 && p[0] == 1) {
          std::lock_guard lock(mu_);
          preferred_++;
        }
        break;
      case kWatchConns:
        self->watching = true;
        break;
      default:
        break;  // other frames need no answer here
    }
  }
  std::vector<std::shared_ptr<Peer>> watchers;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(client);
    if (it == peers_.end() || it->second != self) return;  // replaced by a newer connection
    peers_.erase(it);
    for (auto& [k, p] : peers_) {
      if (p->watching) watchers.push_back(p);
    }
  }
  const uint8_t disconnected = 0;
  for (auto& w : watchers)
    w->Write(EncodeFrame(kPeerGone, client_bytes, std::span(&disconnected, 1)));
}

void Server::Broadcast(const Bytes& frame) {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, p] : peers_) all.push_back(p);
  }
  for (auto& p : all) p->Write(frame);
}

void Server::SendHealth(const std::string& problem) {
  Broadcast(EncodeFrame(
      kHealth, std::span(reinterpret_cast<const uint8_t*>(problem.data()), problem.size())));
}

void Server::SendRestarting(uint32_t reconnect_in_ms, uint32_t try_for_ms) {
  Bytes p;
  for (uint32_t v : {reconnect_in_ms, try_for_ms}) {
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(uint8_t(v >> shift));
  }
  Broadcast(EncodeFrame(kRestarting, p));
}

void Server::PingFlood(int n) {
  for (int i = 0; i < n; i++) {
    Bytes data(8);
    for (int b = 0; b < 4; b++) data[b] = uint8_t(i >> (24 - 8 * b));
    Broadcast(EncodeFrame(kPing, data));
  }
}

void Server::DropAll() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) c->Close();
}

size_t Server::Clients() {
  std::lock_guard lock(mu_);
  return peers_.size();
}

size_t Server::PreferredNotes() {
  std::lock_guard lock(mu_);
  return preferred_;
}

void Server::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& c : conns_) c->Close();
    threads.swap(threads_);
  }
  if (ln_) ln_->Close();
  if (accept_.joinable()) accept_.join();
  for (auto& t : threads) t.join();
}

}  // namespace testing::varuserver
