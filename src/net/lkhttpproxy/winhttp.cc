// The system proxy on this platform: WinHTTP discovery with a cache and rests, and Negotiate.
#include <atomic>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/encoding.h"
#include "base/format.h"
#include "net/lkhttpproxy/internal.h"
#include "net/lkhttpproxy/lkhttpproxy.h"
#include "util/clientmetric/clientmetric.h"
#include "winapi/errors.h"
#include "winapi/registry.h"
#include "winapi/sspi.h"
#include "winapi/sysinfo.h"
#include "winapi/winhttp.h"

namespace net::lkhttpproxy {

using internal::PauseLookups;

namespace {

using base::Error;
namespace um = util::clientmetric;

um::Metric* const metricSuccess = um::NewCounter("winhttp_proxy_success");
um::Metric* const metricDetectionFailed = um::NewCounter("winhttp_proxy_err_detection_failed");
um::Metric* const metricInvalidParam = um::NewCounter("winhttp_proxy_err_invalid_param");
um::Metric* const metricDownloadScript = um::NewCounter("winhttp_proxy_err_download_script");
um::Metric* const metricTimeout = um::NewCounter("winhttp_proxy_err_timeout");
um::Metric* const metricOther = um::NewCounter("winhttp_proxy_err_other");

constexpr base::Duration kLookupWait = 5 * base::Second;
constexpr base::Duration kPause = 10 * base::Second;
const std::u16string kUserAgent = u"Brackwood";

// Discovery problems: per format, 2 lines then one per 10 minutes, 10 formats tracked.
const types::logger::Logf& LimitedLogf() {
  static const types::logger::Logf l =
      types::logger::RateLimitedFn(internal::PackageLogf(), 10 * base::Minute, 2, 10);
  return l;
}

std::mutex cacheMu;                      // guards lastDiscoveredProxy
std::optional<URL> lastDiscoveredProxy;  // the last successful lookup's answer

std::string ProxyText(const std::optional<URL>& u) { return u ? u->String() : "<nil>"; }

const winapi::WinHttpAutoProxyOptions& AutoProxyOptions() {
  static const winapi::WinHttpAutoProxyOptions opts = [] {
    winapi::WinHttpAutoProxyOptions o;
    o.DwFlags = winapi::WINHTTP_AUTOPROXY_AUTO_DETECT;
    if ((winapi::RtlGetNtVersionNumbers().build & 0xFFFF) >= 15063) {
      o.DwFlags |= winapi::WINHTTP_AUTOPROXY_ALLOW_AUTOCONFIG;
    }
    o.DwAutoDetectFlags =
        winapi::WINHTTP_AUTO_DETECT_TYPE_DHCP | winapi::WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    return o;
  }();
  return opts;
}

uint32_t AccessType() {
  static std::atomic<int64_t> cached{-1};
  int64_t v = cached.load();
  if (v < 0) {
    winapi::NtVersion nv = winapi::RtlGetNtVersionNumbers();
    bool atLeast63 = nv.major > 6 || (nv.major == 6 && nv.minor >= 3);
    v = atLeast63 ? winapi::WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
                  : winapi::WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    cached.store(v);
  }
  return static_cast<uint32_t>(v);
}

bool WPADDisabled() {
  auto k =
      winapi::Key::Open(winapi::HKEY::kLocalMachine,
                        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp",
                        winapi::KEY_QUERY_VALUE);
  if (!k) return false;
  auto v = k->GetIntegerValue("DisableWpad");
  return v && *v == 1;
}

std::u16string Widen(std::string_view s) {
  std::vector<uint8_t> b = winapi::ToUTF16(s, false);
  std::u16string out(b.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return out;
}

std::string Narrow(std::u16string_view s) {
  return winapi::FromUTF16(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size() * 2));
}

struct LookupResult {
  std::optional<URL> proxy;
  Error err;
};

}  // namespace

// The first entry, with "http://" in front unless it names "https://" (an entry already
// starting with "http://" keeps it).
base::Result<std::optional<URL>> internal::ParseWinHTTPProxy(std::string s) {
  if (s.empty()) return std::optional<URL>();
  s = s.substr(0, s.find(';'));
  if (!s.starts_with("https://") && !s.starts_with("http://")) s = "http://" + s;
  auto u = base::http::ParseURL(s);
  if (!u) return base::Unexpected(u.error());
  return std::optional<URL>(*u);
}

namespace {

LookupResult ProxyFromWinHTTP(const base::Context& ctx, const std::string& url) {
  auto h = winapi::WinHttpOpen(kUserAgent, AccessType(), u"", u"", 0);
  if (!h) {
    LimitedLogf()("winhttp: Open: %v", h.error());
    return {std::nullopt, h.error()};
  }
  struct Closer {
    winapi::HINTERNET h;
    ~Closer() { winapi::WinHttpCloseHandle(h); }
  } closer{*h};
  base::Time start = base::Now();
  auto info = winapi::WinHttpGetProxyForUrl(*h, Widen(url), AutoProxyOptions());
  if (ctx.Err()) {
    int64_t ms = static_cast<int64_t>(base::Now().Sub(start).Seconds() * 1000 + 0.5);
    LimitedLogf()("lkhttpproxy: winhttp: context canceled, ignoring GetProxyForURL(%q) after %v",
                  url, base::Millisecond * ms);
    return {std::nullopt, ctx.Err()};
  }
  if (!info) return {std::nullopt, info.error()};
  auto u = internal::ParseWinHTTPProxy(Narrow(info->Proxy));
  if (!u) return {std::nullopt, u.error()};
  return {*u, nullptr};
}

}  // namespace

ProxyResult ProxyFromWinHTTPOrCache(const base::http::Request& req) {
  if (req.URL.Host.empty() || WPADDisabled()) return std::optional<URL>();
  auto [ctx, cancel] = base::WithTimeout(req.Context(), kLookupWait);
  base::Chan<LookupResult> ch(1);
  std::string url = req.URL.String();
  base::Context lctx = ctx;
  std::thread([ch, lctx, url] { ch.Send(ProxyFromWinHTTP(lctx, url)); }).detach();
  std::optional<LookupResult> res;
  base::Select(base::Recv(ch, [&](std::optional<LookupResult> r) { res = std::move(r); }),
               base::Recv(ctx.Done()));
  cancel();
  if (!res) {
    metricTimeout->Add(1);
    std::lock_guard lk(cacheMu);
    LimitedLogf()("lkhttpproxy: winhttp: GetProxyForURL(%q): timeout; using cached proxy %v", url,
                  ProxyText(lastDiscoveredProxy));
    return lastDiscoveredProxy;
  }
  if (!res->err) {
    metricSuccess->Add(1);
    std::lock_guard lk(cacheMu);
    if (ProxyText(lastDiscoveredProxy) != ProxyText(res->proxy)) {
      LimitedLogf()("lkhttpproxy: winhttp: updating cached proxy setting from %v to %v",
                    ProxyText(lastDiscoveredProxy), ProxyText(res->proxy));
    }
    lastDiscoveredProxy = res->proxy;
    return res->proxy;
  }
  std::optional<uint32_t> code = winapi::ErrnoOf(res->err);
  if (code == winapi::ERROR_WINHTTP_AUTODETECTION_FAILED) {
    metricDetectionFailed->Add(1);
    PauseLookups(kPause);
    return std::optional<URL>();
  }
  if (code == winapi::ERROR_INVALID_PARAMETER) {
    metricInvalidParam->Add(1);
    PauseLookups(kPause);
    LimitedLogf()("lkhttpproxy: winhttp: GetProxyForURL(%q): ERROR_INVALID_PARAMETER [unexpected]",
                  url);
    return std::optional<URL>();
  }
  LimitedLogf()("lkhttpproxy: winhttp: GetProxyForURL(%q): %v/%#v", url, res->err,
                base::Sprintf("winapi.Errno(%d)", code.value_or(0)));
  if (code == winapi::ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT) {
    metricDownloadScript->Add(1);
    PauseLookups(kPause);
    return std::optional<URL>();
  }
  metricOther->Add(1);
  return base::Unexpected(res->err);
}

base::Result<std::string> SysAuthHeaderWindows(const URL& proxyURL) {
  std::string spn = "HTTP/" + proxyURL.Hostname();
  auto cred = winapi::AcquireCredentialsHandle("Negotiate");
  if (!cred) {
    return base::Unexpected(base::Errorf("AcquireCredentialsHandle: %w", cred.error()));
  }
  winapi::CtxtHandle ctx;
  std::string token;
  auto st =
      winapi::InitializeSecurityContext(*cred, ctx, spn, winapi::ISC_REQ_CONNECTION, "", &token);
  if (!st) return base::Unexpected(base::Errorf("InitializeSecurityContext: %w", st.error()));
  return "Negotiate " + base::Base64::Std.Encode(std::string_view(token));
}

void internal::ResetCache() {
  std::lock_guard lk(cacheMu);
  lastDiscoveredProxy.reset();
}

}  // namespace net::lkhttpproxy
