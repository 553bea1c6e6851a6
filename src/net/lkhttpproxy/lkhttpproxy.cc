#include "net/lkhttpproxy/lkhttpproxy.h"

#include "net/lkhttpproxy/internal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/chan.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/netip/netip.h"
#include "util/clientmetric/clientmetric.h"

namespace net::lkhttpproxy {

namespace {

using base::Error;

std::mutex logMu;                                        // guards logf and nowFn
types::logger::Logf logf = types::logger::StderrLogf();  // the package's lines
std::function<base::Time()> nowFn;                       // null: the wall clock

template <class... A>
void Log(std::string_view format, const A&... args) {
  types::logger::Logf l;
  {
    std::lock_guard lk(logMu);
    l = logf;
  }
  l(format, args...);
}

base::Time Now() {
  std::function<base::Time()> f;
  {
    std::lock_guard lk(logMu);
    f = nowFn;
  }
  return f ? f() : base::Now();
}

std::string Getenv2(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v && *v) return v;
  if (const char* v = std::getenv(b); v && *v) return v;
  return "";
}

// The proxy settings of the environment.
struct EnvConfig {
  std::string httpProxy, httpsProxy, noProxy;
};

// One entry of the exclusion list.
struct NoProxyEntry {
  std::optional<base::netip::Prefix> prefix;  // an address or CIDR
  std::string domain;                         // lower-case, without a leading dot
  bool exactOnly = false;                     // no leading dot and no subdomain match
  std::string port;                           // must match when set
};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The environment resolver: the usual meaning of HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
class EnvResolver {
 public:
  explicit EnvResolver(const EnvConfig& c) : cfg_(c) {
    std::string list = c.noProxy;
    for (char& ch : list) {
      if (ch == ',') ch = ' ';
    }
    std::istringstream in(list);
    for (std::string e; in >> e;) {
      e = Lower(e);
      if (e == "*") {
        all_ = true;
        continue;
      }
      NoProxyEntry n;
      if (auto p = base::netip::ParsePrefix(e)) {
        n.prefix = *p;
      } else if (auto a = base::netip::ParseAddr(e)) {
        n.prefix = base::netip::PrefixFrom(*a, a->BitLen());
      } else {
        if (size_t colon = e.rfind(':');
            colon != std::string::npos && e.find(']') == std::string::npos) {
          n.port = e.substr(colon + 1);
          e = e.substr(0, colon);
        }
        if (e.starts_with("*.")) e = e.substr(1);
        if (e.starts_with(".")) {
          n.domain = e.substr(1);
        } else {
          n.domain = e;
          n.exactOnly = false;
        }
      }
      entries_.push_back(std::move(n));
    }
  }

  ProxyResult operator()(const URL& reqURL) const {
    std::string raw = reqURL.Scheme == "https"  ? cfg_.httpsProxy
                      : reqURL.Scheme == "http" ? cfg_.httpProxy
                                                : "";
    if (raw.empty() || !useProxy(reqURL)) return std::optional<URL>();
    std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
    auto u = base::http::ParseURL(text);
    if (!u || u->Host.empty()) {
      return base::Unexpected(base::Errorf("invalid proxy address %q: %v", raw,
                                           u ? base::NewError("no host") : u.error()));
    }
    return std::optional<URL>(*u);
  }

 private:
  bool useProxy(const URL& u) const {
    std::string host = Lower(u.Hostname());
    if (host == "localhost") return false;
    auto addr = base::netip::ParseAddr(host);
    if (addr && addr->IsLoopback()) return false;
    if (all_) return false;
    std::string port = u.Port();
    if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
    for (const auto& e : entries_) {
      if (e.prefix) {
        if (addr && e.prefix->Contains(addr->Unmap())) return false;
        continue;
      }
      if (!e.port.empty() && e.port != port) continue;
      if (host == e.domain || host.ends_with("." + e.domain)) return false;
    }
    return true;
  }

  EnvConfig cfg_;
  bool all_ = false;
  std::vector<NoProxyEntry> entries_;
};

std::mutex mu;                              // the package lock: the fields below
std::optional<EnvConfig> envConfig;         // read on first use
std::shared_ptr<const EnvResolver> envRes;  // built from envConfig; dropped by SetSelfProxy
base::Time lookupPausedUntil;               // discovery rests until then
// The system functions; this platform's by default.
SysProxyFunc& SysProxyLocked() {
  static SysProxyFunc f = ProxyFromWinHTTPOrCache;
  return f;
}
SysAuthFunc& SysAuthLocked() {
  static SysAuthFunc f = SysAuthHeaderWindows;
  return f;
}

const EnvConfig& EnvLocked() {
  if (!envConfig) {
    envConfig = EnvConfig{Getenv2("HTTP_PROXY", "http_proxy"),
                          Getenv2("HTTPS_PROXY", "https_proxy"), Getenv2("NO_PROXY", "no_proxy")};
  }
  return *envConfig;
}

std::shared_ptr<const EnvResolver> Resolver() {
  std::lock_guard lk(mu);
  if (!envRes) envRes = std::make_shared<const EnvResolver>(EnvLocked());
  return envRes;
}

std::mutex loggedMu;           // guards logged
std::set<std::string> logged;  // proxies announced in the log

void NoteUsing(const URL& proxy, const URL& req) {
  std::string key = proxy.String();
  {
    std::lock_guard lk(loggedMu);
    if (!logged.insert(key).second) return;
  }
  Log("lkhttpproxy: using proxy %q for URL: %q", Redacted(proxy), req.String());
}

// The normalised form of a host:port for the self-proxy comparison.
std::string NormalizeSelf(const std::string& hostport) {
  std::string hp = hostport;
  if (size_t i = hp.find("://"); i != std::string::npos) hp = hp.substr(i + 3);
  while (!hp.empty() && hp.back() == '/') hp.pop_back();
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return hp;
  std::string host = hp.substr(0, colon), port = hp.substr(colon + 1);
  if (host == "127.0.0.1" || host == "::1" || host == "[::1]") return "localhost:" + port;
  return hp;
}

}  // namespace

std::string Redacted(const URL& u) {
  URL c = u;
  if (c.User && c.User->HasPassword) c.User->Password = "xxxxx";
  return c.String();
}

ProxyResult ProxyFromEnvironment(const base::http::Request& req) {
  std::shared_ptr<const EnvResolver> r = Resolver();
  ProxyResult env = (*r)(req.URL);
  if (env && *env) {
    NoteUsing(**env, req.URL);
    return env;
  }
  SysProxyFunc sys;
  {
    std::lock_guard lk(mu);
    if (Now().Before(lookupPausedUntil)) return std::optional<URL>();
    sys = SysProxyLocked();
  }
  if (sys) {
    ProxyResult s = sys(req);
    if (s && *s) {
      NoteUsing(**s, req.URL);
      return s;
    }
  }
  if (!env) return env;
  return std::optional<URL>();
}

void InvalidateCache() {
  std::lock_guard lk(mu);
  lookupPausedUntil = base::Time();
}

base::Result<std::string> GetAuthHeader(const URL& proxyURL) {
  if (const char* fake = std::getenv("LK_DEBUG_FAKE_PROXY_AUTH"); fake && *fake) return fake;
  if (proxyURL.User && !proxyURL.User->Username.empty()) {
    if (!proxyURL.User->HasPassword) return std::string();
    std::string cred = proxyURL.User->Username + ":" + proxyURL.User->Password;
    return "Basic " + base::Base64::Std.Encode(std::string_view(cred));
  }
  SysAuthFunc f;
  {
    std::lock_guard lk(mu);
    f = SysAuthLocked();
  }
  if (f) return f(proxyURL);
  return std::string();
}

void SetSelfProxy(const std::vector<std::string>& addrs) {
  std::lock_guard lk(mu);
  EnvLocked();
  for (const std::string& a : addrs) {
    std::string n = NormalizeSelf(a);
    if (!envConfig->httpProxy.empty() && NormalizeSelf(envConfig->httpProxy) == n) {
      Log("lkhttpproxy: skipping HTTP_PROXY pointing to self: %q", a);
      envConfig->httpProxy.clear();
    }
    if (!envConfig->httpsProxy.empty() && NormalizeSelf(envConfig->httpsProxy) == n) {
      Log("lkhttpproxy: skipping HTTPS_PROXY pointing to self: %q", a);
      envConfig->httpsProxy.clear();
    }
  }
  envRes.reset();
}

void SetTransportGetProxyConnectHeader(base::http::Transport& t) {
  t.GetProxyConnectHeader = [](const base::Context&, const URL& proxy,
                               std::string_view) -> base::Result<base::http::Header> {
    base::http::Header h;
    auto v = GetAuthHeader(proxy);
    if (!v) {
      Log("failed to get proxy Auth header for %v; ignoring: %v", Redacted(proxy), v.error());
      return h;
    }
    if (!v->empty()) h.Set("Proxy-Authorization", *v);
    return h;
  };
  t.OnProxyConnectResponse = [](const base::Context&, const URL& proxy, std::string_view target,
                                const base::http::Header& sent, int code,
                                std::string_view reason) -> Error {
    std::string auth = sent.Get("Proxy-Authorization");
    std::string summary;
    if (!auth.empty()) {
      summary = base::Sprintf("%s (%d bytes)", auth.substr(0, auth.find(' ')), auth.size());
    }
    Log("lkhttpproxy: CONNECT response from %v for target %q (auth %q): %v", Redacted(proxy),
        target, summary, base::Sprintf("%d %s", code, reason));
    return nullptr;
  };
}

void SetSysProxyFunc(SysProxyFunc f) {
  std::lock_guard lk(mu);
  SysProxyLocked() = std::move(f);
}

void SetSysAuthHeaderFunc(SysAuthFunc f) {
  std::lock_guard lk(mu);
  SysAuthLocked() = std::move(f);
}

namespace internal {

void PauseLookups(base::Duration d) {
  std::lock_guard lk(mu);
  lookupPausedUntil = Now().Add(d);
}

types::logger::Logf PackageLogf() {
  return types::logger::Logf([](std::string_view format, std::span<const types::logger::Arg> args) {
    types::logger::Logf l;
    {
      std::lock_guard lk(logMu);
      l = logf;
    }
    l.Call(format, args);
  });
}

}  // namespace internal

types::logger::Logf SetLogfForTest(types::logger::Logf l) {
  std::lock_guard lk(logMu);
  std::swap(logf, l);
  return l;
}

void SetNowForTest(std::function<base::Time()> now) {
  std::lock_guard lk(logMu);
  nowFn = std::move(now);
}

void ResetForTest() {
  {
    std::lock_guard lk(mu);
    envConfig.reset();
    envRes.reset();
    lookupPausedUntil = base::Time();
  }
  {
    std::lock_guard lk(loggedMu);
    logged.clear();
  }
  internal::ResetCache();
}

}  // namespace net::lkhttpproxy
