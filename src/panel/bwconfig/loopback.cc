#include "panel/bwconfig/loopback.h"

#include <algorithm>
#include <utility>

#include "base/context.h"
#include "base/crypto/random.h"
#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/http/url.h"
#include "base/net/limit_listener.h"
#include "base/net/net.h"

namespace panel::bwconfig {

namespace {

constexpr base::Duration kProofLifetime = 10 * base::Minute;
constexpr base::Duration kHeaderTimeout = 5 * base::Second;
// How long a kept browser connection may wait for its next request.
constexpr base::Duration kIdleTimeout = 30 * base::Second;
// The connections the sign-in's browser and everything else on the machine hold at once.
constexpr base::net::ConnLimiter::Limits kConns{.PerClient = 0, .Total = 64};
constexpr base::Duration kShutdownGrace = 5 * base::Second;

}  // namespace

base::Result<std::shared_ptr<LoopbackProof>> StartLoopbackProof(
    const std::vector<std::string>& urls, base::Clock* clock) {
  std::array<uint8_t, 32> raw;
  base::crypto::RandomBytes(raw);
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) return base::Unexpected(l.error());
  std::shared_ptr<LoopbackProof> p(new LoopbackProof());
  p->nonce_ = base::HexEncode(raw);
  std::fill(raw.begin(), raw.end(), 0);
  p->port_ = (*l)->LocalAddr().IP.Port();
  p->listener_ = std::make_unique<base::net::LimitListener>(
      std::move(*l), std::make_shared<base::net::ConnLimiter>(kConns));
  p->Allow(urls);
  p->server_ = std::make_unique<base::http::Server>();
  p->server_->ReadHeaderTimeout = kHeaderTimeout;
  p->server_->IdleTimeout = kIdleTimeout;
  // The handler and the serving thread hold a plain pointer: a shared_ptr kept in the server would
  // form a cycle through server_, and the proof would never be destroyed.
  LoopbackProof* raw_p = p.get();
  p->server_->Handler = [raw_p](base::http::ResponseWriter& w, base::http::Request& r) {
    raw_p->ServeHTTP(w, r);
  };
  p->serving_ = std::thread([raw_p] { (void)raw_p->server_->Serve(*raw_p->listener_); });
  base::Clock& c = clock ? *clock : base::RealClock();
  // A weak_ptr, so the pending timer does not keep an abandoned proof alive.
  p->timer_ = c.AfterFunc(kProofLifetime, [weak = std::weak_ptr<LoopbackProof>(p)] {
    if (auto live = weak.lock()) live->Close();
  });
  return p;
}

// Close has to come before the join, as it makes Serve return. closer_ is joined with mu_ released
// because its thread takes mu_ in Close, and server_ goes last because both threads use it.
LoopbackProof::~LoopbackProof() {
  timer_.Stop();
  Close();
  if (serving_.joinable()) serving_.join();
  std::thread closer;
  {
    std::lock_guard l(mu_);
    closer = std::move(closer_);
  }
  if (closer.joinable()) closer.join();
  server_.reset();
}

// The hash covers the 64 hex characters of the nonce, not the 32 bytes they stand for.
LoopbackOffer LoopbackProof::Offer() const {
  auto sum =
      base::crypto::Sha256Sum({reinterpret_cast<const uint8_t*>(nonce_.data()), nonce_.size()});
  return LoopbackOffer{port_, base::HexEncode(sum)};
}

void LoopbackProof::Allow(const std::vector<std::string>& urls) {
  std::lock_guard l(mu_);
  for (const std::string& raw : urls) {
    auto u = base::http::ParseURL(raw);
    if (!u) continue;
    std::string o = origin(u->Scheme + "://" + u->Host);
    if (o.empty()) continue;
    if (std::find(origins_.begin(), origins_.end(), o) == origins_.end()) origins_.push_back(o);
  }
}

std::vector<std::string> LoopbackProof::origins() const {
  std::lock_guard l(mu_);
  return origins_;
}

void LoopbackProof::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (server_) (void)server_->Close();
}

void LoopbackProof::closeLater() {
  std::lock_guard l(mu_);
  // Assigning to a std::thread that is still joinable terminates the process, so a closer already
  // started is left alone.
  if (closed_ || closer_.joinable()) return;
  // Shutdown lets the answer just written reach the browser before the connection goes.
  closer_ = std::thread([this] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kShutdownGrace);
    (void)server_->Shutdown(ctx);
    cancel();
    Close();
  });
}

void LoopbackProof::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Host != "127.0.0.1:" + std::to_string(port_) || r.URL.Path != kLoopbackProofPath) {
    return base::http::Error(w, "404 page not found", 404);
  }
  std::string from = r.Header.Get("Origin");
  {
    std::lock_guard l(mu_);
    std::string canon = origin(from);
    if (from.empty() || canon != from ||
        std::find(origins_.begin(), origins_.end(), canon) == origins_.end()) {
      return base::http::Error(w, "forbidden", 403);
    }
  }
  base::http::Header& h = w.Header();
  h.Set("Access-Control-Allow-Origin", from);
  h.Set("Vary", "Origin");
  h.Set("Cache-Control", "no-store");
  if (r.Method == "GET") {
    {
      std::lock_guard l(mu_);
      // The first GET sees false and goes on; a later or simultaneous one sees true and gets 410.
      // The flag is set before the answer is written, so a fetch that breaks off uses up the nonce
      // too.
      if (std::exchange(used_, true)) return base::http::Error(w, "already used", 410);
    }
    h.Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.WriteString("{\"nonce\":\"" + nonce_ + "\"}\n");
    (void)w.Flush();
    closeLater();
    return;
  }
  if (r.Method == "OPTIONS") {
    h.Set("Access-Control-Allow-Methods", "GET");
    h.Set("Access-Control-Allow-Private-Network", "true");
    h.Set("Access-Control-Max-Age", "60");
    w.WriteHeader(204);
    return;
  }
  base::http::Error(w, "use GET", 405);
}

}  // namespace panel::bwconfig
