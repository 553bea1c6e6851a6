#include "control/controlclient/noise_client.h"

#include "base/http/url.h"
#include "control/lk2021/lk2021.h"
#include "net/lkdial/lkdial.h"
#include "util/httpbody/httpbody.h"

namespace control::controlclient {

namespace {

// A plain HTTP client standing in for the Noise client.
class testNoiseClient final : public NoiseClient {
 public:
  testNoiseClient(std::shared_ptr<base::http::Client> c, std::string host)
      : c_(std::move(c)), host_(std::move(host)) {}

  base::Result<base::http::Response> Do(base::http::Request& req) override {
    auto res = c_->Do(req);
    if (res) util::httpbody::LimitSize(*res);
    return res;
  }

  base::Result<base::http::Response> DoWithBody(const base::Context& ctx, std::string_view method,
                                                std::string_view path, std::string json,
                                                const types::key::NodePublic& nodeKey) override {
    auto req = base::http::NewRequestWithString(ctx, method, "https://" + host_ + std::string(path),
                                                std::move(json));
    if (!req) return base::Unexpected(req.error());
    AddLBHeader(*req, nodeKey);
    req->Header.Set("Content-Type", "application/json");
    return Do(*req);
  }

  base::Error Close() override {
    c_->CloseIdleConnections();
    return nullptr;
  }
  void CloseIdleConnections() override { c_->CloseIdleConnections(); }

 private:
  std::shared_ptr<base::http::Client> c_;
  std::string host_;
};

}  // namespace

std::shared_ptr<NoiseClient> WrapTestNoiseClient(std::shared_ptr<base::http::Client> c,
                                                 std::string_view serverURL) {
  std::string host;
  if (auto u = base::http::ParseURL(serverURL)) host = u->Host;
  return std::make_shared<testNoiseClient>(std::move(c), std::move(host));
}

void AddLBHeader(base::http::Request& req, const types::key::NodePublic& nodeKey) {
  lk2021::AddLBHeader(req, nodeKey);
}

namespace {

// The daemon's Noise client: HTTP/2 over the Noise channel.
class lk2021NoiseClient final : public NoiseClient {
 public:
  explicit lk2021NoiseClient(std::shared_ptr<lk2021::Client> c) : c_(std::move(c)) {}
  base::Result<base::http::Response> Do(base::http::Request& req) override { return c_->Do(req); }
  base::Result<base::http::Response> DoWithBody(const base::Context& ctx, std::string_view method,
                                                std::string_view path, std::string json,
                                                const types::key::NodePublic& nodeKey) override {
    return c_->DoWithJSON(ctx, method, path, std::move(json), nodeKey);
  }
  base::Error Close() override { return c_->Close(); }
  void CloseIdleConnections() override { c_->CloseIdleConnections(); }

 private:
  std::shared_ptr<lk2021::Client> c_;
};

}  // namespace

base::Result<std::shared_ptr<NoiseClient>> NewNoiseClient(const NoiseClientOpts& opts) {
  lk2021::ClientOpts o;
  o.ServerURL = opts.ServerURL;
  o.PrivKey = opts.PrivKey;
  o.ServerPubKey = opts.ServerPubKey;
  // Not owned: the dialer outlives every client made from it.
  if (opts.Dialer)
    o.Dialer = std::shared_ptr<net::lkdial::Dialer>(std::shared_ptr<void>(), opts.Dialer);
  o.Logf = opts.Logf;
  o.NetMon = opts.NetMon;
  o.DNSCache = opts.DNSCache;
  o.HealthTracker = opts.HealthTracker;
  o.ExtraRootCAs = opts.ExtraRootCAs;
  if (opts.DialPlan) {
    auto load = opts.DialPlan;
    o.DialPlan = [load]() -> std::optional<larkcfg::ControlDialPlan> {
      auto p = load();
      if (!p) return std::nullopt;
      return *p;
    };
  }
  auto c = lk2021::NewClient(std::move(o));
  if (!c) return base::Unexpected(c.error());
  return std::shared_ptr<NoiseClient>(std::make_shared<lk2021NoiseClient>(std::move(*c)));
}

}  // namespace control::controlclient
