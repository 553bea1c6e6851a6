#include "net/netns/socks.h"

#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/io/io.h"
#include "base/netip/netip.h"

namespace net::netns {

namespace {

std::string Getenv2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

base::Error WriteAll(base::net::Conn& c, const std::vector<uint8_t>& b) {
  auto r = c.Write(b);
  return r.err;
}

// A dialer whose connections are tunnelled through a SOCKS5 proxy (RFC 1928, with the
// username/password method of RFC 1929 when the URL carries credentials).
class socksDialer final : public Dialer {
 public:
  socksDialer(SOCKSConfig cfg, std::shared_ptr<Dialer> forward)
      : cfg_(std::move(cfg)), forward_(std::move(forward)) {}

  base::Result<std::unique_ptr<base::net::Conn>> DialContext(const base::Context& ctx,
                                                             std::string_view network,
                                                             std::string_view address) override {
    auto hp = base::net::SplitHostPort(address);
    if (!hp) return base::Unexpected(hp.error());
    if (bypassProxy(cfg_.noProxy, hp->first) || !network.starts_with("tcp")) {
      return forward_->DialContext(ctx, network, address);
    }
    auto c = forward_->DialContext(ctx, "tcp", cfg_.proxyAddr);
    if (!c) return c;
    if (base::Error err = handshake(**c, hp->first, hp->second)) {
      (*c)->Close();
      return base::Unexpected(
          base::Errorf("socks connect %s %s->%s: %w", network, cfg_.proxyAddr, address, err));
    }
    return c;
  }

 private:
  base::Error handshake(base::net::Conn& c, const std::string& host, const std::string& port) {
    bool auth = !cfg_.user.empty();
    std::vector<uint8_t> hello = {5, 1, uint8_t(auth ? 2 : 0)};
    if (base::Error err = WriteAll(c, hello)) return err;
    uint8_t rep[2];
    if (auto r = base::io::ReadFull(c, rep); r.err) return r.err;
    if (rep[0] != 5) return base::Errorf("unexpected protocol version %d", rep[0]);
    if (rep[1] == 2 && auth) {
      if (cfg_.user.size() > 255 || cfg_.password.size() > 255) {
        return base::Errorf("invalid username/password");
      }
      std::vector<uint8_t> up = {1, uint8_t(cfg_.user.size())};
      up.insert(up.end(), cfg_.user.begin(), cfg_.user.end());
      up.push_back(uint8_t(cfg_.password.size()));
      up.insert(up.end(), cfg_.password.begin(), cfg_.password.end());
      if (base::Error err = WriteAll(c, up)) return err;
      if (auto r = base::io::ReadFull(c, rep); r.err) return r.err;
      if (rep[1] != 0) return base::Errorf("username/password authentication failed");
    } else if (rep[1] != 0) {
      return base::Errorf("no acceptable authentication methods");
    }
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 0 || p > 65535) return base::Errorf("invalid port");
    std::vector<uint8_t> req = {5, 1, 0};
    if (auto ip = base::netip::ParseAddr(host); ip && ip->Zone().empty()) {
      auto b = ip->Unmap().AsSlice();
      req.push_back(ip->Unmap().Is4() ? 1 : 4);
      req.insert(req.end(), b.begin(), b.end());
    } else {
      if (host.size() > 255) return base::Errorf("FQDN too long");
      req.push_back(3);
      req.push_back(uint8_t(host.size()));
      req.insert(req.end(), host.begin(), host.end());
    }
    req.push_back(uint8_t(p >> 8));
    req.push_back(uint8_t(p));
    if (base::Error err = WriteAll(c, req)) return err;
    uint8_t head[4];
    if (auto r = base::io::ReadFull(c, head); r.err) return r.err;
    if (head[1] != 0) return base::Errorf("unknown error code %d", head[1]);
    size_t skip = 0;
    switch (head[3]) {
      case 1:
        skip = 4;
        break;
      case 4:
        skip = 16;
        break;
      case 3: {
        uint8_t n;
        if (auto r = base::io::ReadFull(c, std::span<uint8_t>(&n, 1)); r.err) return r.err;
        skip = n;
        break;
      }
      default:
        return base::Errorf("unknown address type %d", head[3]);
    }
    std::vector<uint8_t> rest(skip + 2);
    if (auto r = base::io::ReadFull(c, rest); r.err) return r.err;
    return {};
  }

  SOCKSConfig cfg_;
  std::shared_ptr<Dialer> forward_;
};

}  // namespace

std::optional<SOCKSConfig> socksFromEnvironment() {
  std::string u = Getenv2("ALL_PROXY", "all_proxy");
  if (u.empty()) return std::nullopt;
  size_t sep = u.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = u.substr(0, sep);
  if (scheme != "socks5" && scheme != "socks5h") return std::nullopt;
  std::string rest = u.substr(sep + 3);
  if (size_t slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  SOCKSConfig cfg;
  if (size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = userinfo.find(':');
    cfg.user = userinfo.substr(0, colon);
    if (colon != std::string::npos) cfg.password = userinfo.substr(colon + 1);
  }
  if (rest.empty()) return std::nullopt;
  if (auto hp = base::net::SplitHostPort(rest)) {
    if (hp->first.empty() || hp->second.empty()) return std::nullopt;
    cfg.proxyAddr = rest;
  } else if (rest.find(':') == std::string::npos || rest.front() == '[') {
    std::string host = rest;
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    cfg.proxyAddr = base::net::JoinHostPort(host, "1080");
  } else {
    return std::nullopt;
  }
  cfg.noProxy = Getenv2("NO_PROXY", "no_proxy");
  return cfg;
}

bool bypassProxy(const std::string& noProxy, std::string_view host) {
  auto ip = base::netip::ParseAddr(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string_view e = std::string_view(noProxy).substr(start, end - start);
    while (!e.empty() && e.front() == ' ') e.remove_prefix(1);
    while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
    start = end + 1;
    if (e.empty()) continue;
    if (e == "*") return true;
    if (ip) {
      if (auto p = base::netip::ParsePrefix(e); p && p->Contains(*ip)) return true;
      if (auto a = base::netip::ParseAddr(e); a && *a == *ip) return true;
      continue;
    }
    std::string_view suffix = e.front() == '.' ? e.substr(1) : e;
    if (host == suffix) return true;
    if (host.size() > suffix.size() && host.ends_with(suffix) &&
        host[host.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::shared_ptr<Dialer> wrapSocks(std::shared_ptr<Dialer> forward) {
  auto cfg = socksFromEnvironment();
  if (!cfg) return forward;
  return std::make_shared<socksDialer>(std::move(*cfg), std::move(forward));
}

}  // namespace net::netns
