#include "testing/coordserver/server.h"

#include <cstring>
#include <thread>

#include "base/crypto/x25519.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/io/io.h"
#include "base/net/forwarding_conn.h"
#include "base/net/net.h"
#include "base/strings.h"
#include "base/time.h"
#include "testing/coordserver/noise.h"

namespace testing::coordserver {
namespace {

constexpr size_t kMaxRequestHead = 16 << 10;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// One HTTP/1.1 request head: its line and its header fields, names as sent.
struct RequestHead {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string_view Get(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (base::EqualFoldASCII(k, name)) return v;
    return {};
  }
};

// Reads the head byte by byte, so nothing the node sends after it is taken from the stream.
base::Result<RequestHead> ReadHead(base::net::Conn& c) {
  std::string raw;
  uint8_t b = 0;
  while (!raw.ends_with("\r\n\r\n")) {
    if (raw.size() >= kMaxRequestHead) return base::Unexpected(base::NewError("request too large"));
    auto r = c.Read(std::span<uint8_t>(&b, 1));
    if (r.err) return base::Unexpected(r.err);
    if (r.n == 1) raw.push_back(char(b));
  }
  RequestHead h;
  std::string_view rest(raw);
  auto lineEnd = rest.find("\r\n");
  std::string_view line = rest.substr(0, lineEnd);
  rest.remove_prefix(lineEnd + 2);
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2 || !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return base::Unexpected(base::NewError("malformed request line"));
  h.method = line.substr(0, sp1);
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (!rest.empty() && !rest.starts_with("\r\n")) {
    lineEnd = rest.find("\r\n");
    line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return base::Unexpected(base::NewError("malformed header field"));
    h.fields.emplace_back(std::string(line.substr(0, colon)),
                          std::string(Trim(line.substr(colon + 1))));
  }
  return h;
}

void WriteResponse(base::net::Conn& c, int code, std::string_view reason,
                   std::string_view contentType, std::string_view body) {
  std::string out = base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n", code,
      reason, contentType, body.size());
  out.append(body);
  c.WriteString(out);
}

// The early payload that opens the server's side of the channel: 0xFF 0xFF 0xFF "LK", a
// big-endian length and the JSON of the node-key challenge.
std::string EarlyPayload() {
  auto chal = base::crypto::X25519PublicFromPrivate(base::crypto::X25519GeneratePrivate());
  std::string json = "{\"nodeKeyChallenge\":\"chalpub:" + base::HexEncode(chal.Bytes()) + "\"}";
  std::string out("\xff\xff\xffLK", 5);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(json.size() >> shift));
  return out + json;
}

// A channel whose clear bytes are also written to a mirror leg: what it reads (the node's) to
// toServer, what it writes (the server's) to toNode. Mirror failures are ignored.
class TeeConn final : public base::net::ForwardingConn<> {
 public:
  TeeConn(std::unique_ptr<base::net::Conn> c, std::shared_ptr<base::net::Conn> toServer,
          std::shared_ptr<base::net::Conn> toNode)
      : ForwardingConn(std::move(c)), toServer_(std::move(toServer)), toNode_(std::move(toNode)) {}
  ~TeeConn() override {
    toServer_->Close();
    toNode_->Close();
  }
  base::io::IoResult Read(std::span<uint8_t> p) override {
    auto r = c_->Read(p);
    if (r.n > 0) toServer_->Write(p.first(r.n));
    return r;
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    auto r = c_->Write(p);
    if (r.n > 0) toNode_->Write(p.first(r.n));
    return r;
  }

 private:
  std::shared_ptr<base::net::Conn> toServer_, toNode_;
};

}  // namespace

std::optional<std::pair<std::shared_ptr<base::net::Conn>, std::shared_ptr<base::net::Conn>>>
Server::OpenMirror() {
  if (mirrorAddr_.empty()) return std::nullopt;
  std::lock_guard lock(mirrorMu_);
  if (!mirrorL_) {
    auto l = base::net::Listen("tcp", mirrorAddr_);
    if (!l) {
      Log(base::Sprintf("mirror listen %s: %v", mirrorAddr_, l.error()));
      return std::nullopt;
    }
    mirrorL_ = std::move(*l);
  }
  auto d = base::net::Dial(base::Background(), "tcp", mirrorL_->LocalAddr().String());
  if (!d) return std::nullopt;
  auto a = mirrorL_->Accept();
  if (!a) return std::nullopt;
  std::shared_ptr<base::net::Conn> dialled(std::move(*d)), accepted(std::move(*a));
  // Nobody reads the leg: drain both ends so that the copies never block on a full buffer.
  for (auto& c : {dialled, accepted}) {
    std::thread([c] {
      uint8_t buf[4096];
      while (!c->Read(buf).err) {
      }
    }).detach();
  }
  return std::make_pair(dialled, accepted);
}

Server::Server(ServerOptions o)
    : noiseKey_(o.NoiseKey.IsZero() ? types::key::NewMachine() : o.NoiseKey),
      legacyKey_(o.LegacyKey.IsZero() ? types::key::NewMachine() : o.LegacyKey),
      logf_(std::move(o.Logf)),
      mirrorAddr_(std::move(o.MirrorAddr)) {
  announcedNoiseKey_ = o.AnnouncedNoiseKey;
  inner_.Handler = o.Inner ? std::move(o.Inner) : base::http::NotFoundHandler();
  if (logf_) inner_.ErrorLog = logf_;
}

Server::~Server() { Close(); }

void Server::Log(std::string_view line) const {
  if (logf_) logf_(line);
}

std::string Server::KeyJSON() const {
  return "{\"legacyPublicKey\":\"" + legacyKey_.Public().String() + "\",\"publicKey\":\"" +
         (announcedNoiseKey_.IsZero() ? noiseKey_.Public() : announcedNoiseKey_).String() + "\"}";
}

types::key::MachinePublic Server::PeerOf(std::string_view remoteAddr) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(remoteAddr);
  return it == peers_.end() ? types::key::MachinePublic() : it->second;
}

base::Error Server::Serve(base::net::Listener& l) { return ServeLoop(l, nullptr); }

base::Error Server::ServeTLS(base::net::Listener& l, base::tls::Config config) {
  return ServeLoop(l, &config);
}

base::Error Server::ServeLoop(base::net::Listener& l, const base::tls::Config* config) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::http::ErrServerClosed;
    listeners_.insert(&l);
  }
  for (;;) {
    auto c = l.Accept();
    std::lock_guard lock(mu_);
    if (closed_) return base::http::ErrServerClosed;
    if (!c) {
      listeners_.erase(&l);
      return c.error();
    }
    std::unique_ptr<base::net::Conn> conn = std::move(*c);
    if (config) conn = base::tls::Server(std::move(conn), *config);
    threads_.emplace_back([this, conn = std::move(conn)]() mutable { ServeConn(std::move(conn)); });
  }
}

void Server::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto* l : listeners_) l->Close();
    listeners_.clear();
    for (auto* c : front_) c->Close();
  }
  inner_.Close();
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void Server::ServeConn(std::unique_ptr<base::net::Conn> c) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    front_.insert(c.get());
  }
  auto leaveFront = [&] {
    std::lock_guard lock(mu_);
    front_.erase(c.get());
    return !closed_;
  };
  c->SetReadDeadline(base::Now().Add(30 * base::Second));
  auto head = ReadHead(*c);
  if (!head) {
    Log(base::Sprintf("bad request from %s: %v", c->RemoteAddr().String(), head.error()));
    WriteResponse(*c, 400, "Bad Request", "text/plain", head.error().String() + "\n");
    leaveFront();
    return;
  }
  std::string_view path = head->target;
  path = path.substr(0, path.find('?'));
  if (path == "/key" && head->method == "GET") {
    WriteResponse(*c, 200, "OK", "application/json", KeyJSON());
  } else if (path == "/lk2021") {
    if (head->method != "POST") {
      WriteResponse(*c, 405, "Method Not Allowed", "text/plain", "POST required\n");
    } else if (!base::EqualFoldASCII(head->Get("Upgrade"), kUpgradeProtocol)) {
      WriteResponse(*c, 400, "Bad Request", "text/plain",
                    base::Sprintf("missing Upgrade: %s\n", kUpgradeProtocol));
    } else {
      std::string hs(head->Get("X-Larkspire-Handshake"));
      if (!leaveFront()) return;
      c->SetReadDeadline(base::Time());
      Upgrade(std::move(c), hs);
      return;
    }
  } else {
    WriteResponse(*c, 404, "Not Found", "text/plain", "not found\n");
  }
  leaveFront();
}

void Server::Upgrade(std::unique_ptr<base::net::Conn> c, std::string_view handshakeB64) {
  auto init = base::Base64::Std.Decode(handshakeB64);
  if (!init || init->size() != kInitiationSize) {
    Log(base::Sprintf("bad handshake header from %s", c->RemoteAddr().String()));
    WriteResponse(*c, 400, "Bad Request", "text/plain", "invalid X-Larkspire-Handshake header\n");
    return;
  }
  std::string head = base::Sprintf(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: %s\r\nConnection: upgrade\r\n\r\n",
      kUpgradeProtocol);
  auto accepted = Accept(*init, noiseKey_);
  if (!accepted) {
    Log(base::Sprintf("handshake from %s failed: %v", c->RemoteAddr().String(), accepted.error()));
    c->WriteString(head + ErrorMessage("handshake failed: " + accepted.error().String()));
    return;
  }
  head.append(reinterpret_cast<const char*>(accepted->response.data()), kResponseSize);
  if (c->WriteString(head).err) return;
  const std::string remote = c->RemoteAddr().String();
  std::unique_ptr<base::net::Conn> nc =
      std::make_unique<NoiseConn>(std::move(c), std::move(*accepted));
  if (nc->WriteString(EarlyPayload()).err) return;
  const types::key::MachinePublic peer = static_cast<NoiseConn&>(*nc).Peer();
  if (auto m = OpenMirror()) nc = std::make_unique<TeeConn>(std::move(nc), m->first, m->second);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    peers_[remote] = peer;
  }
  inner_.ServeConn(std::move(nc));
  std::lock_guard lock(mu_);
  peers_.erase(remote);
}

}  // namespace testing::coordserver
