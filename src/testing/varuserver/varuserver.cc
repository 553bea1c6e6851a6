/*
 * Accepts streams, gives each its own thread, and carries it through optional TLS and an optional
 * HTTP upgrade to a framed protocol in which logged-in clients reach each other by key. Control
 * runs from AcceptLoop through ServeHTTP to ServeFrames, which greets, checks the login, registers
 * a Peer and then loops over frames until the stream ends. Threads meet in the tables under mu_
 * and in each Peer, whose wmu covers writes to its stream. Code that writes to peers first copies
 * their shared pointers under mu_ and releases it, so a slow client does not hold up the tables
 * and the two locks are not nested. The last part makes test certificates with the openssl command
 * and library.
 */
#include "testing/varuserver/varuserver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/context.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/strings.h"

namespace testing::varuserver {

namespace {

using Bytes = std::vector<uint8_t>;
using types::key::NodePublic;

// The first byte of a frame header. After login ServeFrames acts on kSendPacket, kPing, kPong,
// kNotePreferred and kWatchConns, and skips other types.
constexpr uint8_t kServerKey = 0x01, kClientInfo = 0x02, kServerInfo = 0x03, kSendPacket = 0x04,
                  kRecvPacket = 0x05, kNotePreferred = 0x07, kPeerGone = 0x08, kPeerPresent = 0x09,
                  kWatchConns = 0x10, kPing = 0x12, kPong = 0x13, kHealth = 0x14,
                  kRestarting = 0x15;
constexpr uint8_t kMagicBytes[8] = {'V', 'A', 'R', 'U', 0xF0, 0x9F, 0x94, 0x91};
// What this server accepts from a client in one frame.
constexpr uint32_t kMaxClientFrame = 64 * 1024 + 32;
// Forwarded frames gathered for one destination beyond which they are written at once.
constexpr size_t kMaxBatchWrite = 64 << 10;
// The read buffer of a connection: room for many frames per read.
constexpr size_t kReadBuffer = 64 << 10;
// Bounds on the upgrade request.
constexpr int kMaxRequestLines = 64;
constexpr base::Duration kHandshakeTimeout = 10 * base::Second;

// Appends one frame of type with payload a then b to out.
void AppendFrame(Bytes& out, uint8_t type, std::span<const uint8_t> a,
                 std::span<const uint8_t> b = {}) {
  // The length counts the payload without the 5-byte header and goes out high byte first. A
  // 32-byte key plus 100 bytes of data gives n = 132, so the length bytes are 00 00 00 84.
  uint32_t n = uint32_t(a.size() + b.size());
  const uint8_t h[5] = {type, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), std::begin(h), std::end(h));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
}

Bytes EncodeFrame(uint8_t type, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  Bytes f;
  AppendFrame(f, type, a, b);
  return f;
}

// Whether r holds the next frame whole, so reading it waits for nothing.
bool WholeFrameBuffered(base::io::BufReader& r) {
  if (r.Buffered() < 5) return false;
  // Peek leaves the header in the buffer, so DecodeFrame still reads the frame from its first
  // byte.
  auto h = r.Peek(5);
  if (!h) return false;
  const uint8_t* b = h->data();
  uint32_t n = uint32_t(b[1]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 8 | b[4];
  // The check for 5 bytes above keeps this subtraction from going below zero. With n = 132, 137
  // buffered bytes are a whole frame and 136 are not.
  return r.Buffered() - 5 >= n;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads one whole frame; false at the end of the stream or on an oversized frame.
bool DecodeFrame(base::io::Reader& r, uint8_t& type, Bytes& payload) {
  uint8_t h[5];
  if (base::io::ReadFull(r, h).err) return false;
  uint32_t n = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
  // Checked before the resize, so an announced length cannot make the server allocate more than
  // the limit. The limit leaves room for a 32-byte destination key and 64 KiB of data.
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

// A PeerPresent payload: key, 16-byte address, port, flags, app name.
Bytes PeerPresentPayload(const NodePublic& k, const base::netip::AddrPort& ap,
                         const std::string& app) {
  Bytes p = KeyBytes(k);
  auto ip = ap.Addr().As16();
  p.insert(p.end(), ip.begin(), ip.end());
  // High byte first, like the frame length: port 443 becomes 01 BB.
  p.push_back(uint8_t(ap.Port() >> 8));
  p.push_back(uint8_t(ap.Port()));
  p.push_back(0);  // flags
  p.push_back(uint8_t(app.size()));
  p.insert(p.end(), app.begin(), app.end());
  return p;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = char(std::tolower(uint8_t(ch)));
  return out;
}

}  // namespace

// One logged-in client: its stream and the lock that keeps frames whole.
struct Server::Peer {
  base::net::Conn* conn;  // null once its connection has ended; guarded by wmu
  NodePublic key;
  base::netip::AddrPort addr;
  std::string appName;
  base::Mutex wmu;                    // guards writes to conn
  std::atomic<bool> watching{false};  // asked for connection changes

  // Holds wmu for the whole buffer, which may contain several frames, so frames from different
  // threads cannot mix on the stream. Returns false when the connection has ended or the write
  // fails.
  bool Write(const Bytes& frame) {
    std::lock_guard lock(wmu);
    return conn != nullptr && !conn->Write(frame).err;
  }
};

// key_ reads opts_, not the moved-from parameter. This works because opts_ is declared before key_
// in the class and so is initialized first.
Server::Server(Options opts)
    : opts_(std::move(opts)), key_(opts_.PrivateKey ? *opts_.PrivateKey : types::key::NewNode()) {}

// Close joins the threads, so none of them is left using the members when they are destroyed.
Server::~Server() { Close(); }

base::Error Server::Start() {
  auto ln = base::net::Listen("tcp", opts_.ListenAddr);
  if (!ln) return ln.error();
  // Set before the thread starts, because AcceptLoop reads ln_ at once.
  ln_ = std::move(*ln);
  accept_ = std::thread([this] { AcceptLoop(); });
  return nullptr;
}

std::string Server::Addr() const { return ln_ ? ln_->LocalAddr().String() : ""; }

int Server::Port() const { return ln_ ? ln_->LocalAddr().IP.Port() : 0; }

void Server::AcceptLoop() {
  for (;;) {
    auto c = ln_->Accept();
    // Closing the listener in Close makes Accept fail, which is how this loop ends.
    if (!c) return;
    std::lock_guard lock(mu_);
    // Tested under the same lock that registers the stream. Either Close finds the stream in
    // conns_ and its thread in threads_, or this test sees closed_ and starts no thread.
    if (closed_) {
      (*c)->Close();
      return;
    }
    // The raw stream stays registered (for DropAll and Close) while its thread owns it, TLS
    // layered on it or not.
    base::net::Conn* raw = c->get();
    // A relayed packet is most often answered within a round trip: the connection's reader
    // polls that long after traffic instead of sleeping.
    raw->SetReadPoll(200 * base::Microsecond);
    conns_.insert(raw);
    // raw is taken before conn moves into the thread. The thread needs mu_ to take raw out of
    // conns_, so it cannot do that before this iteration has finished registering. A finished
    // thread stays in threads_ until Close joins it.
    threads_.emplace_back([this, raw, conn = std::move(*c)]() mutable {
      bool ok = true;
      if (opts_.TLSCert) {
        base::tls::Config cfg;
        cfg.Certificates = {*opts_.TLSCert};
        auto t = base::tls::Server(std::move(conn), cfg);
        auto [ctx, cancel] = base::WithTimeout(base::Background(), kHandshakeTimeout);
        // Handshake returns an error value that is true on failure, hence the negation.
        ok = !t->Handshake(ctx);
        cancel();
        // Done after a failed handshake too: conn was moved into the TLS layer and is empty until
        // this line, and the Close at the end needs a stream.
        conn = std::move(t);
      }
      if (ok) {
        // One reader serves both the HTTP request and the frames. Frame bytes that arrived
        // together with the request are already in its buffer and would be lost with a second
        // reader.
        base::io::BufReader br(*conn, kReadBuffer);
        if (opts_.HTTP) {
          ServeHTTP(*conn, br);
        } else {
          ServeFrames(*conn, br, "");
        }
      }
      {
        // Taken out before the stream is closed and destroyed, so DropAll and Close, which walk
        // conns_ under mu_, do not meet a dangling pointer.
        std::lock_guard lock(mu_);
        conns_.erase(raw);
      }
      conn->Close();
    });
  }
}

bool Server::ServeHTTP(base::net::Conn& conn, base::io::BufReader& br) {
  auto line = br.ReadLine();
  if (!line) return false;
  std::map<std::string, std::string> hdr;
  for (int n = 0;; n++) {
    auto f = br.ReadLine();
    // The blank line counts too: 63 headers and the blank line at n = 63 pass, while a 64th header
    // pushes the blank line to n = 64 and the request is dropped without an answer.
    if (!f || n == kMaxRequestLines) return false;
    if (f->empty()) break;
    size_t colon = f->find(':');
    if (colon == std::string::npos) return false;
    std::string v = f->substr(colon + 1);
    // A value of nothing but spaces makes the search return npos, and erasing that many characters
    // leaves it empty.
    v.erase(0, v.find_first_not_of(' '));
    // Names are lower-cased so that later lookups ignore case. A repeated header keeps its last
    // value.
    hdr[Lower(f->substr(0, colon))] = v;
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the path is looked at, so a latency check or an unknown page also replaces
    // the value.
    lastIdealNode_ = hdr.count("ideal-node") ? hdr["ideal-node"] : "";
  }
  // Returns false so that a caller can answer and report "not upgraded" in one return statement.
  auto reply = [&](std::string_view status, std::string_view body) {
    conn.Write(
        AsBytes(base::Sprintf("HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n"
                              "\r\n%s",
                              status, body.size(), body)));
    return false;
  };
  std::string_view req = *line;
  if (!req.starts_with("GET ") || !req.ends_with(" HTTP/1.1")) {
    return reply("400 Bad Request", "bad request\n");
  }
  // Cuts 4 characters of "GET " and 9 of " HTTP/1.1". "GET /varu HTTP/1.1" has 18 characters,
  // which leaves the 5 of "/varu".
  std::string_view path = req.substr(4, req.size() - 4 - 9);
  if (path == "/varu/latency-check") return reply(opts_.LatencyCheckStatus, "");
  if (path != "/varu") return reply("404 Not Found", "VARU test server: no such page\n");
  if (Lower(hdr["upgrade"]) != "varu") {
    return reply("426 Upgrade Required", "VARU requires connection upgrade\n");
  }
  std::string prefix;
  if (hdr["varu-fast-start"] == "1") {
    fastStarts_++;  // the client has our key from the certificate: no HTTP answer
  } else {
    prefix = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: VARU\r\nConnection: Upgrade\r\n\r\n";
  }
  ServeFrames(conn, br, std::move(prefix));
  // True says that the upgrade was accepted, even if the login inside ServeFrames then failed.
  return true;
}

// Skips TLS and HTTP whatever the options say. The stream is not entered in conns_, so DropAll and
// Close do not end it; that is up to the caller, who must also keep conn alive during the call.
void Server::ServeConn(base::net::Conn& conn) {
  base::io::BufReader br(conn, kReadBuffer);
  ServeFrames(conn, br, "");
}

void Server::ServeFrames(base::net::Conn& conn, base::io::BufReader& r, std::string prefix) {
  Bytes greeting(std::begin(kMagicBytes), std::end(kMagicBytes));
  if (opts_.BadGreeting) greeting[0] ^= 0xFF;
  if (opts_.ZeroKey) {
    // The resize appends 32 zero bytes in place of the key. The greeting keeps its length, and
    // key_ is still the key used to open the client info.
    greeting.resize(greeting.size() + 32);
  } else {
    key_.Public().AppendTo(greeting);
  }
  // The upgrade answer and the greeting leave in one write, so the client gets frame bytes
  // together with the HTTP response.
  Bytes first(prefix.begin(), prefix.end());
  Bytes g = EncodeFrame(kServerKey, greeting);
  first.insert(first.end(), g.begin(), g.end());
  if (conn.Write(first).err) return;

  // The client info: the client's key, then its sealed JSON.
  uint8_t type = 0;
  Bytes p;
  // The first frame must be the client info. A failed login step returns without an error frame,
  // so the client just sees the stream end.
  if (!DecodeFrame(r, type, p) || type != kClientInfo || p.size() < 32) return;
  NodePublic client = types::key::NodePublicFromRaw32(std::span(p).first(32));
  if (client.IsZero()) return;
  auto info = key_.OpenFrom(client, std::span(p).subspan(32));
  if (!info) return;
  base::json::Value v;
  // Unmarshal yields a true value on error, so v is searched only after a successful parse.
  if (base::json::Unmarshal(
          std::string_view(reinterpret_cast<const char*>(info->data()), info->size()), v) ||
      v.Find("version") == nullptr) {
    return;
  }
  std::string si =
      base::Sprintf("{\"version\":2,\"TokenBucketBytesPerSecond\":%d,\"TokenBucketBytesBurst\":%d}",
                    opts_.TokenBucketBytesPerSecond, opts_.TokenBucketBytesBurst);
  auto sealed = key_.SealTo(client, AsBytes(si));
  if (!sealed) return;

  // Shared because other threads copy this pointer out of peers_ and may write through it after
  // releasing mu_, even when this function has returned.
  auto self = std::make_shared<Peer>();
  self->conn = &conn;
  // Other connections' threads may still hold this peer: they must not write to a stream
  // that has gone.
  base::Defer detach([&] {
    // Waits for a write in progress on another thread; later ones find null and return false.
    std::lock_guard lock(self->wmu);
    self->conn = nullptr;
  });
  self->key = client;
  if (base::net::Addr ra = conn.RemoteAddr(); ra.IsIP()) self->addr = ra.IP;
  if (const base::json::Value* app = v.Find("AppName");
      app != nullptr && app->kind() == base::json::Value::Kind::kString) {
    self->appName = app->AsString();
  }
  // Registered before the server info goes out: a client that has it can be sent to.
  std::vector<std::shared_ptr<Peer>> watchers;
  {
    std::lock_guard lock(mu_);
    // A second login with the same key takes over the entry. The older connection keeps running,
    // but packets for the key now go to the new one.
    peers_[client] = self;
    for (auto& [k, o] : peers_) {
      if (o != self && o->watching) watchers.push_back(o);
    }
  }
  self->Write(EncodeFrame(kServerInfo, *sealed));
  logins_++;
  const Bytes present =
      EncodeFrame(kPeerPresent, PeerPresentPayload(client, self->addr, self->appName));
  for (auto& w : watchers) w->Write(present);

  const Bytes client_bytes = KeyBytes(client);
  // Packets for one destination are gathered while whole frames wait in the read buffer and
  // leave in one write per destination: a run of frames costs one write, not one per frame.
  struct Outgoing {
    std::shared_ptr<Peer> to;
    Bytes frames;
  };
  std::vector<Outgoing> out;
  auto flush = [&] {
    for (Outgoing& o : out) {
      // Entries stay in the list with empty buffers, so the next run of frames to the same
      // destination can reuse them.
      o.to->Write(o.frames);
      o.frames.clear();
    }
  };
  // Declared after out and detach, so on return it runs before either of them: the list still
  // exists and self still has its stream. After a normal end the list is already empty and it does
  // nothing.
  base::Defer flushLast(flush);
  while (DecodeFrame(r, type, p)) {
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
          // Matched by Peer and not by key, so a destination that has reconnected gets a new entry
          // instead of having its packets added to the old stream's buffer.
          auto o =
              std::find_if(out.begin(), out.end(), [&](const Outgoing& g) { return g.to == to; });
          if (o == out.end()) o = out.insert(out.end(), Outgoing{to, {}});
          // The destination key is replaced by the sender's, so the payload length stays the same
          // and the receiver learns who sent the packet.
          AppendFrame(o->frames, kRecvPacket, client_bytes, std::span(p).subspan(32));
          // A 1000-byte packet takes 1037 bytes with its header and key. 63 of them make 65331,
          // still below 65536, and the 64th brings 66368 and triggers the write.
          if (o->frames.size() >= kMaxBatchWrite) {
            o->to->Write(o->frames);
            o->frames.clear();
          }
        } else {
          const uint8_t not_here = 1;
          self->Write(EncodeFrame(kPeerGone, std::span(p).first(32), std::span(&not_here, 1)));
        }
        break;
      }
      case kPing:
        // The 8 bytes go back unchanged so the client can match the answer to its ping. Other
        // sizes are ignored.
        if (p.size() == 8) self->Write(EncodeFrame(kPong, p));
        break;
      case kPong:
        pongs_++;
        break;
      case kNotePreferred:
        if (p.size() == 1 && p[0] == 1) {
          std::lock_guard lock(mu_);
          preferred_++;
        }
        break;
      case kWatchConns: {
        std::vector<Bytes> others;
        {
          std::lock_guard lock(mu_);
          // Set in the same locked section that lists the present peers. A login takes mu_ to
          // register and look for watchers, so it is either in this list or sees the flag, and
          // none is missed.
          self->watching = true;
          for (auto& [k, o] : peers_) {
            if (o != self) {
              others.push_back(
                  EncodeFrame(kPeerPresent, PeerPresentPayload(k, o->addr, o->appName)));
            }
          }
        }
        for (const Bytes& f : others) self->Write(f);
        break;
      }
      default:
        break;  // other frames need no answer here
    }
    // The next read may block, so gathered packets go out now instead of waiting for the sender's
    // next frame.
    if (!WholeFrameBuffered(r)) flush();
  }
  // Goes before the PeerGone notices below, so a watcher receives this client's last packets
  // before hearing that it left.
  flush();
  out.clear();
  watchers.clear();
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(client);
    // The key is still connected through the newer stream, so its entry stays and watchers are
    // told nothing.
    if (it == peers_.end() || it->second != self) return;  // replaced by a newer connection
    peers_.erase(it);
    for (auto& [k, o] : peers_) {
      if (o->watching) watchers.push_back(o);
    }
  }
  // The reason byte: 0 here for a client that left, 1 above for a destination that was not found.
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
  Broadcast(EncodeFrame(kHealth, AsBytes(problem)));
}

void Server::SendRestarting(uint32_t reconnect_in_ms, uint32_t try_for_ms) {
  Bytes p;
  for (uint32_t v : {reconnect_in_ms, try_for_ms}) {
    // Each value takes four bytes, high byte first: 5000 becomes 00 00 13 88. The payload is
    // always 8 bytes.
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(uint8_t(v >> shift));
  }
  Broadcast(EncodeFrame(kRestarting, p));
}

void Server::PingFlood(int n) {
  Bytes all;
  for (int i = 0; i < n; i++) {
    Bytes data(8);
    // The counter fills the first four bytes and the rest stay zero, so each ping has different
    // data: i = 258 gives 00 00 01 02 00 00 00 00. A ping takes 13 bytes, so 10000 of them go to
    // each client as one write of 130000 bytes.
    for (int b = 0; b < 4; b++) data[b] = uint8_t(i >> (24 - 8 * b));
    Bytes f = EncodeFrame(kPing, data);
    all.insert(all.end(), f.begin(), f.end());
  }
  Broadcast(all);
}

void Server::SendOversizedFrame(uint32_t length) {
  // Just a header. The receiver takes whatever is sent next on the stream as part of the announced
  // payload.
  Broadcast({kRecvPacket, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
             uint8_t(length)});
}

void Server::DropAll() {
  std::lock_guard lock(mu_);
  // Closes the raw stream under any TLS layer. The entries are left for the serving threads, which
  // remove them once their reads fail and mu_ is free.
  for (base::net::Conn* c : conns_) c->Close();
}

size_t Server::Clients() {
  std::lock_guard lock(mu_);
  return peers_.size();
}

size_t Server::PreferredNotes() {
  std::lock_guard lock(mu_);
  return preferred_;
}

std::string Server::LastIdealNode() {
  std::lock_guard lock(mu_);
  return lastIdealNode_;
}

void Server::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (base::net::Conn* c : conns_) c->Close();
    // Moved out so the joins below run without mu_. The serving threads need that lock to leave
    // conns_, and joining them while holding it would deadlock.
    threads.swap(threads_);
  }
  if (ln_) ln_->Close();
  // Not joinable if Start was not called or failed, so Close works then too.
  if (accept_.joinable()) accept_.join();
  for (auto& t : threads) t.join();
}

// ---- Certificates ----

namespace {

base::Error Sh(const std::string& cmd) {
  // The parentheses make the redirection cover a whole chain of commands joined by &&. rc is the
  // wait status from system, so on Linux a command that exits with 1 is reported as 256.
  int rc = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str());
  if (rc != 0) return base::Errorf("varuserver: %q failed (%d)", cmd, rc);
  return nullptr;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Unexpected(base::Errorf("varuserver: cannot read %s", path));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes a self-signed certificate whose subject CN is cn to path. openssl req refuses common
// names over 64 characters, which the key certificate's is, so it is built here.
base::Error WriteSelfSigned(const std::string& path, const std::string& cn, long serial) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  bool ok = pkey != nullptr && x != nullptr;
  if (ok) {
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from an hour ago, so a peer whose clock runs a little behind still accepts it, and for
    // 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
    X509_NAME* name = X509_get_subject_name(x);
    // A plain string type (not an MBSTRING one) is stored as given, without the length table.
    ok = X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(cn.data()),
                                    int(cn.size()), -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, pkey) == 1 &&
         X509_sign(x, pkey, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* f = std::fopen(path.c_str(), "w");
    ok = f != nullptr && PEM_write_X509(f, x) == 1;
    if (f != nullptr) std::fclose(f);
  }
  // Reached on failure as well; both free functions accept null.
  X509_free(x);
  EVP_PKEY_free(pkey);
  if (!ok) return base::Errorf("varuserver: cannot make the key certificate %s", path);
  return nullptr;
}

}  // namespace

base::Result<TestCerts> MakeTestCerts(const std::string& dir, const std::vector<std::string>& names,
                                      const types::key::NodePublic& key, int metaSerial) {
  TestCerts t{dir,
              dir + "/ca.pem",
              dir + "/leaf.pem",
              dir + "/leaf.key",
              dir + "/meta.pem",
              dir + "/chain.pem"};
  std::string san;
  for (const std::string& n : names) {
    san += (san.empty() ? "" : ",") + std::string(base::netip::ParseAddr(n) ? "IP:" : "DNS:") + n;
  }
  // -nodes writes the private keys unencrypted, so openssl does not stop to ask for a passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  std::string cmds[] = {
      base::Sprintf("cd '%s' && openssl req -x509 %s -keyout ca.key -out ca.pem -days 30 "
                    "-subj '/CN=VARU Test CA' -addext basicConstraints=critical,CA:true",
                    dir, ec),
      base::Sprintf("cd '%s' && openssl req %s -keyout leaf.key -out leaf.csr -subj '/CN=%s' && "
                    "printf 'subjectAltName=%s\\n' > leaf.ext && openssl x509 -req -in leaf.csr "
                    "-CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile leaf.ext "
                    "-out leaf.pem",
                    dir, ec, names.empty() ? "localhost" : names.front(), san),
  };
  // The order matters: the second command signs the leaf with the ca.pem and ca.key that the first
  // one writes. The first failure ends the work and leaves the files made so far in dir.
  for (const std::string& c : cmds) {
    if (base::Error err = Sh(c)) return base::Unexpected(err);
  }
  if (base::Error err =
          WriteSelfSigned(t.MetaFile, "varukey" + key.UntypedHexString(), metaSerial)) {
    return base::Unexpected(err);
  }
  // The leaf comes first because TLS expects the server's own certificate at the head of the
  // chain.
  if (base::Error err = Sh(base::Sprintf("cd '%s' && cat leaf.pem meta.pem > chain.pem", dir))) {
    return base::Unexpected(err);
  }
  return t;
}

base::Result<base::tls::Certificate> LoadCert(const TestCerts& files, bool withMeta) {
  auto chain = ReadFile(withMeta ? files.ChainFile : files.CertFile);
  if (!chain) return base::Unexpected(chain.error());
  // The leaf's key in both cases; the key certificate's private key is not written to disk.
  auto key = ReadFile(files.KeyFile);
  if (!key) return base::Unexpected(key.error());
  return base::tls::X509KeyPair(*chain, *key);
}

}  // namespace testing::varuserver
