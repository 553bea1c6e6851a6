#include "control/lk2021/lk2021.h"

#include <algorithm>
#include <vector>

#include <cstring>

#include "base/defer.h"
#include "base/endian.h"
#include "base/format.h"
#include "base/io/io.h"
#include "base/net/forwarding_conn.h"
#include "base/netip/netip.h"
#include "util/httpbody/httpbody.h"

namespace control::lk2021 {

using base::Error;
using base::Errorf;
using base::NewError;
using base::Sentinel;
using base::Unexpected;

const Error& errNoiseClientClosed = Sentinel("noise client closed");
const Error& errInvalidEarlyPayloadLength = Sentinel("invalid early payload length");

namespace {

constexpr size_t kEarlyHeaderLen = 9;
constexpr uint8_t kEarlyMagic[5] = {0xFF, 0xFF, 0xFF, 'L', 'K'};

// Gives the HTTP/2 connection its own owner of a pooled Conn, so that Client::Close can still
// reach the Conn while the HTTP/2 side holds it.
class sharedConn final : public base::net::ForwardingConn<std::shared_ptr<lk2021::Conn>> {
 public:
  explicit sharedConn(std::shared_ptr<lk2021::Conn> c) : ForwardingConn(std::move(c)) {}
  const std::shared_ptr<lk2021::Conn>& Inner() const { return c_; }
};

const base::ContextKey<GotConnFunc> gotConnKey;

bool isPrivateHost(const std::string& host) {
  if (host == "localhost") return true;
  auto a = base::netip::ParseAddr(host);
  return a && (a->IsPrivate() || a->IsLoopback());
}

}  // namespace

// ---- Conn ----

Conn::Conn(std::unique_ptr<base::net::Conn> conn, std::function<void()> onClose)
    : conn_(std::move(conn)), onClose_(std::move(onClose)) {}

Conn::~Conn() = default;

void Conn::readHeader() {
  base::Defer ready([&] { earlyPayloadReady_.Close(); });
  std::array<uint8_t, kEarlyHeaderLen> hdr{};
  auto r = base::io::ReadFull(*conn_, hdr);
  if (r.err) {
    readErr_ = r.err;
    return;
  }
  if (!std::equal(std::begin(kEarlyMagic), std::end(kEarlyMagic), hdr.begin())) {
    pending_.assign(reinterpret_cast<const char*>(hdr.data()), hdr.size());
    return;
  }
  uint32_t n = base::Be32(hdr.data() + 5);
  if (n > kMaxEarlyPayloadSize) {
    readErr_ = errInvalidEarlyPayloadLength;
    return;
  }
  // Read in bounded steps so a short stream that announces a large payload costs no more
  // memory than it sends.
  std::string payload;
  while (payload.size() < n) {
    size_t step = std::min<size_t>(n - payload.size(), 64 << 10);
    size_t off = payload.size();
    payload.resize(off + step);
    auto pr = base::io::ReadFull(
        *conn_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()) + off, step));
    if (pr.err) {
      readErr_ = pr.err;
      return;
    }
  }
  larkcfg::EarlyNoise early;
  if (Error err = base::json::Unmarshal(payload, early)) {
    readErr_ = err;
    return;
  }
  earlyPayload_ = std::move(early);
}

base::io::IoResult Conn::Read(std::span<uint8_t> p) {
  std::call_once(readHeaderOnce_, [this] { readHeader(); });
  if (readErr_) return {0, readErr_};
  {
    std::lock_guard lk(pendingMu_);
    if (pendingOff_ < pending_.size()) {
      size_t n = std::min(p.size(), pending_.size() - pendingOff_);
      std::memcpy(p.data(), pending_.data() + pendingOff_, n);
      pendingOff_ += n;
      return {n, Error()};
    }
  }
  return conn_->Read(p);
}

base::Error Conn::Close() {
  Error err = conn_->Close();
  std::call_once(closeOnce_, [this] {
    if (onClose_) onClose_();
  });
  return err;
}

types::key::MachinePublic Conn::Peer() const {
  auto* cc = dynamic_cast<const controlhttp::ClientConn*>(conn_.get());
  return cc ? cc->Peer() : types::key::MachinePublic();
}

base::Result<std::optional<larkcfg::EarlyNoise>> Conn::GetEarlyPayload(const base::Context& ctx) {
  bool done = false;
  base::Select(base::Recv(earlyPayloadReady_, [&] { done = true; }), base::OnDone(ctx, [] {}));
  if (!done) return Unexpected(ctx.Err());
  if (readErr_) return Unexpected(readErr_);
  return earlyPayload_;
}

// ---- transport ----

// The HTTP/2 side: one connection at a time, dialled when there is none or the current one can
// take no more streams.
class Client::transport final : public base::http::RoundTripper {
 public:
  explicit transport(Client* c) : c_(c) {}

  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    std::shared_ptr<lk2021::Conn> noise;
    auto cc = get(req.Context(), noise);
    if (!cc) return Unexpected(cc.error());
    if (auto got = base::Value(req.Context(), gotConnKey); got && *got) (*got)(*noise);
    return (*cc)->RoundTrip(req);
  }

  // Forgets the current connection (its Noise Conn is closed by the caller).
  void Drop() {
    std::shared_ptr<base::http::H2ClientConn> cc;
    {
      std::lock_guard lk(mu_);
      cc = std::move(cc_);
      noise_.reset();
    }
    if (cc) cc->Close();
  }

  void CloseIdleConnections() override {
    std::shared_ptr<base::http::H2ClientConn> idle;
    {
      std::lock_guard lk(mu_);
      if (cc_ && cc_->ActiveStreams() == 0) {
        idle = std::move(cc_);
        noise_.reset();
      }
    }
    if (idle) idle->Close();
  }

 private:
  // The connection for the next request, and the Noise Conn beneath it in noise.
  base::Result<std::shared_ptr<base::http::H2ClientConn>> get(
      const base::Context& ctx, std::shared_ptr<lk2021::Conn>& noise) {
    // dialMu_ makes concurrent first requests share one dial.
    std::lock_guard dl(dialMu_);
    {
      std::lock_guard lk(mu_);
      if (cc_ && cc_->CanTakeNewRequest()) {
        noise = noise_;
        return cc_;
      }
    }
    auto conn = c_->dial(ctx);
    if (!conn) return Unexpected(conn.error());
    noise = static_cast<sharedConn&>(**conn).Inner();
    auto cc = base::http::NewClientConn(std::move(*conn));
    if (!cc) return Unexpected(cc.error());
    std::shared_ptr<base::http::H2ClientConn> old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(cc_, *cc);
      noise_ = noise;
    }
    // A connection that can take no new stream finishes its open ones and then goes.
    (void)old;
    return *cc;
  }

  Client* const c_;
  std::mutex dialMu_;  // held across a dial
  std::mutex mu_;      // guards cc_ and noise_
  std::shared_ptr<base::http::H2ClientConn> cc_;
  std::shared_ptr<lk2021::Conn> noise_;  // the Noise Conn beneath cc_
};

// ---- Client ----

base::Result<std::shared_ptr<Client>> NewClient(ClientOpts opts) {
  if (opts.ServerURL.empty()) return Unexpected(NewError("ServerURL is required"));
  if (opts.PrivKey.IsZero()) return Unexpected(NewError("PrivKey is required"));
  if (opts.ServerPubKey.IsZero()) return Unexpected(NewError("ServerPubKey is required"));
  if (!opts.Dialer && !opts.DialForTest) return Unexpected(NewError("Dialer is required"));
  auto u = base::http::ParseURL(opts.ServerURL);
  if (!u) return Unexpected(Errorf("invalid ClientOpts.ServerURL: %w", u.error()));
  if (u->Scheme != "http" && u->Scheme != "https") {
    return Unexpected(NewError("invalid ServerURL scheme, must be http or https"));
  }

  std::shared_ptr<Client> c(new Client());
  c->logf_ = opts.Logf ? opts.Logf : types::logger::StderrLogf();
  c->host_ = u->Hostname();
  const std::string port = u->Port();
  if (!port.empty()) {
    if (u->Scheme == "https") {
      c->httpsPort_ = port;
    } else {
      c->httpPort_ = port;
      if (isPrivateHost(c->host_)) {
        c->logf_("setting empty HTTPS port with http scheme and private host %s", c->host_);
      } else {
        c->httpsPort_ = "443";
      }
    }
  } else if (u->Scheme == "http" && isPrivateHost(c->host_)) {
    c->httpPort_ = "80";
  } else {
    c->httpPort_ = "80";
    c->httpsPort_ = "443";
  }
  c->opts_ = std::move(opts);
  c->transport_ = std::make_shared<Client::transport>(c.get());
  c->httpc_.Transport = c->transport_;
  return c;
}

Client::~Client() { Close(); }

base::Duration DialTimeout(const std::optional<larkcfg::ControlDialPlan>& plan) {
  double secs = 5;
  if (plan && plan->Candidates) {
    for (const auto& c : *plan->Candidates) {
      secs = std::max(secs, c.DialStartDelaySec + c.DialTimeoutSec);
    }
  }
  secs = std::clamp(secs + 5, 5.0, 60.0);
  return base::Duration(int64_t(secs * 1e9));
}

base::Result<std::unique_ptr<base::net::Conn>> Client::dial(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Unexpected(errNoiseClientClosed);
  }
  std::optional<larkcfg::ControlDialPlan> plan;
  if (opts_.DialPlan) plan = opts_.DialPlan();
  auto [dctx, cancel] = base::WithTimeout(ctx, DialTimeout(plan));
  base::Defer cancelOnReturn([&] { cancel(); });

  controlhttp::Dialer d;
  d.Hostname = host_;
  d.HTTPPort = httpPort_;
  d.HTTPSPort = httpsPort_.empty() ? "none" : httpsPort_;
  d.MachineKey = opts_.PrivKey;
  d.ControlKey = opts_.ServerPubKey;
  d.ProtocolVersion = opts_.ProtocolVersion ? opts_.ProtocolVersion : kDefaultProtocolVersion;
  if (opts_.DialForTest) {
    d.NetDial = opts_.DialForTest;
  } else {
    d.NetDial = [sys = opts_.Dialer](const base::Context& c, std::string_view network,
                                     std::string_view address) {
      return sys->SystemDial(c, network, address);
    };
  }
  d.DNSCache = opts_.DNSCache;
  d.NetMon = opts_.NetMon;
  d.HealthTracker = opts_.HealthTracker;
  d.ExtraRootCAs = opts_.ExtraRootCAs;
  d.DialPlan = std::move(plan);
  d.Logf = logf_;
  d.testFallbackDelay = testFallbackDelay_;
  auto cc = d.Dial(dctx);
  if (!cc) return Unexpected(cc.error());

  std::unique_lock lk(mu_);
  uint64_t handle = nextHandle_++;
  auto conn = std::make_shared<Conn>(std::move(*cc), [this, handle] {
    std::lock_guard l(mu_);
    connPool_.erase(handle);
  });
  if (closed_) {
    lk.unlock();
    conn->Close();
    return Unexpected(errNoiseClientClosed);
  }
  connPool_[handle] = conn;
  return std::unique_ptr<base::net::Conn>(new sharedConn(std::move(conn)));
}

base::Error Client::Close() {
  std::map<uint64_t, std::shared_ptr<Conn>> pool;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    pool.swap(connPool_);
  }
  for (auto& [_, c] : pool) c->Close();
  if (transport_) transport_->Drop();
  httpc_.CloseIdleConnections();
  return Error();
}

void Client::CloseIdleConnections() { httpc_.CloseIdleConnections(); }

base::Result<base::http::Response> Client::Do(base::http::Request& req) {
  auto resp = httpc_.Do(req);
  if (!resp) return resp;
  util::httpbody::LimitSize(*resp);
  return resp;
}

base::Result<base::http::Response> Client::DoWithJSON(const base::Context& ctx,
                                                      std::string_view method,
                                                      std::string_view path, std::string json,
                                                      const types::key::NodePublic& nodeKey) {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  auto req = base::http::NewRequestWithString(ctx, method, "https://" + host + std::string(path),
                                              std::move(json));
  if (!req) return Unexpected(req.error());
  AddLBHeader(*req, nodeKey);
  req->Header.Set("Content-Type", "application/json");
  return Do(*req);
}

base::Context WithGotConn(const base::Context& ctx, GotConnFunc f) {
  return base::WithValue(ctx, gotConnKey, std::move(f));
}

void AddLBHeader(base::http::Request& req, const types::key::NodePublic& nodeKey) {
  if (nodeKey.IsZero()) return;
  req.Header.Add(kLBHeader, nodeKey.String());
}

}  // namespace control::lk2021
