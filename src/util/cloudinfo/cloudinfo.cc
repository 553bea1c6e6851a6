#include "util/cloudinfo/cloudinfo.h"

#include <algorithm>

#include "base/defer.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/transport.h"
#include "base/io/io.h"
#include "base/net/net.h"

namespace util::cloudinfo {
namespace {

using base::netip::Addr;

constexpr base::Duration kTimeout = 2 * base::Second;
// Metadata answers are a few lines; a larger body is not believed.
constexpr size_t kMaxBody = 1 << 20;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

base::Result<std::string> ReadBody(base::http::Response& resp) {
  auto body = base::io::ReadAll(*resp.Body, kMaxBody);
  resp.Body->Close();
  return body;
}

std::string ListText(const std::vector<Addr>& addrs) {
  std::string s = "[";
  for (size_t i = 0; i < addrs.size(); i++) {
    if (i > 0) s += ' ';
    s += addrs[i].String();
  }
  return s + "]";
}

}  // namespace

CloudInfo::~CloudInfo() = default;

std::unique_ptr<CloudInfo> CloudInfo::New(types::logger::Logf logf) {
  return NewWithEndpoint(std::move(logf), cloudenv::Get(), "http://169.254.169.254");
}

std::unique_ptr<CloudInfo> CloudInfo::NewWithEndpoint(types::logger::Logf logf,
                                                      cloudenv::Cloud cloud, std::string endpoint) {
  std::unique_ptr<CloudInfo> ci(new CloudInfo());
  auto t = std::make_shared<base::http::Transport>();
  t->DisableKeepAlives = true;
  t->Dial = [](const base::Context& ctx, std::string_view network, std::string_view addr) {
    base::net::Dialer d;
    d.Timeout = kTimeout;
    return d.Dial(ctx, network, addr);
  };
  ci->client = std::make_unique<base::http::Client>();
  ci->client->Transport = std::move(t);
  ci->logf = std::move(logf);
  ci->cloud = std::move(cloud);
  ci->endpoint = std::move(endpoint);
  return ci;
}

base::Result<std::vector<Addr>> CloudInfo::GetPublicIPs(const base::Context& ctx) {
  if (cloud != cloudenv::AWS) return std::vector<Addr>();
  auto r = getAWS(ctx);
  base::Error err = r ? base::Error() : r.error();
  logf("[v1] cloudinfo.GetPublicIPs: AWS: %s, %v", ListText(r ? *r : std::vector<Addr>()), err);
  return r;
}

base::Result<std::vector<Addr>> CloudInfo::getAWS(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, kTimeout);
  base::Defer on_exit([&cancel] { cancel(); });

  auto req = base::http::NewRequest(ctx, "PUT", endpoint + "/latest/api/token");
  if (!req) return base::Unexpected(base::Errorf("creating token request: %w", req.error()));
  req->Header.Set("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "10");
  auto resp = client->Do(*req);
  if (!resp) {
    return base::Unexpected(
        base::Errorf("making token request to metadata service: %w", resp.error()));
  }
  auto token = ReadBody(*resp);
  if (!token)
    return base::Unexpected(base::Errorf("reading token response body: %w", token.error()));
  if (std::string server = resp->Header.Get("Server"); server != "EC2ws") {
    return base::Unexpected(base::Errorf("unexpected server header: %q", server));
  }
  // An error page (a refused or throttled token request) is not a token.
  if (resp->StatusCode != 200) {
    return base::Unexpected(
        base::Errorf("token request: unexpected status code: %d", resp->StatusCode));
  }

  const std::string prefix = "/latest/meta-data/network/interfaces/macs/";
  auto macs = getAWSMetadata(ctx, *token, prefix);
  if (!macs)
    return base::Unexpected(base::Errorf("getting interface MAC addresses: %w", macs.error()));

  std::vector<Addr> addrs;
  std::vector<base::Error> noted;
  auto add = [&](const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      auto a = base::netip::ParseAddr(l);
      if (!a) {
        noted.push_back(base::Errorf("parsing IP address %q: %w", l, a.error()));
        continue;
      }
      addrs.push_back(*a);
    }
  };
  for (const std::string& mac : *macs) {
    auto v4 = getAWSMetadata(ctx, *token, prefix + mac + "/public-ipv4s");
    if (!v4) {
      noted.push_back(base::Errorf("getting IPv4 addresses for %q: %w", mac, v4.error()));
      continue;
    }
    add(*v4);
    auto v6 = getAWSMetadata(ctx, *token, prefix + mac + "/ipv6s");
    if (!v6) {
      noted.push_back(base::Errorf("getting IPv6 addresses for %q: %w", mac, v6.error()));
      continue;
    }
    add(*v6);
  }
  std::sort(addrs.begin(), addrs.end());
  if (!addrs.empty()) return addrs;
  if (!noted.empty()) {
    return base::Unexpected(base::Errorf("getting IP addresses: %w", base::Join(noted)));
  }
  return addrs;
}

base::Result<std::vector<std::string>> CloudInfo::getAWSMetadata(const base::Context& ctx,
                                                                 const std::string& token,
                                                                 const std::string& path) {
  auto req = base::http::NewRequest(ctx, "GET", endpoint + path);
  if (!req) return base::Unexpected(base::Errorf("creating request to %q: %w", path, req.error()));
  req->Header.Set("X-aws-ec2-metadata-token", token);
  auto resp = client->Do(*req);
  if (!resp) {
    return base::Unexpected(
        base::Errorf("making request to metadata service %q: %w", path, resp.error()));
  }
  if (resp->StatusCode == 404) {
    resp->Body->Close();
    return std::vector<std::string>();
  }
  if (resp->StatusCode != 200) {
    resp->Body->Close();
    return base::Unexpected(base::Errorf("unexpected status code: %d", resp->StatusCode));
  }
  auto body = ReadBody(*resp);
  if (!body) {
    return base::Unexpected(base::Errorf("reading response body for %q: %w", path, body.error()));
  }
  return SplitLines(TrimSpace(*body));
}

}  // namespace util::cloudinfo
