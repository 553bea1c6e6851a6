#include "control/controlclient/noise_client.h"

#include "base/http/url.h"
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
  if (!nodeKey.IsZero()) req.Header.Add("Lk-Lb", nodeKey.String());
}

base::Result<std::shared_ptr<NoiseClient>> NewNoiseClient(const NoiseClientOpts&) {
  return base::Unexpected(base::NewError("noise client: not available in this build"));
}

}  // namespace control::controlclient
