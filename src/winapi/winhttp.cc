#include "winapi/winhttp.h"

#include <pacparser.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/http/client.h"
#include "base/io/io.h"
#include "base/net/lookup.h"
#include "winapi/errors.h"
#include "winapi/registry.h"

namespace winapi {

namespace {

constexpr size_t kMaxScript = 1 << 20;
constexpr base::Duration kDownloadTimeout = 30 * base::Second;

// The open session handles. Never destroyed: a lookup may still close its handle on a thread
// of its own while the process exits.
struct Handles {
  std::mutex mu;  // guards open and next
  std::set<HINTERNET> open;
  HINTERNET next = 0x1000;
};
Handles& handles = *new Handles;

std::mutex pacMu;  // libpacparser keeps one global script engine

std::string Narrow(std::u16string_view s) {
  return FromUTF16(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size() * 2));
}

std::u16string Widen(std::string_view s) {
  std::vector<uint8_t> b = ToUTF16(s, false);
  std::u16string out(b.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return out;
}

// The search domains of the resolver configuration, each with its parents of two labels or
// more (a.b.c gives a.b.c and b.c).
std::vector<std::string> WpadDomains() {
  std::vector<std::string> out;
  std::ifstream f(WinHttpResolvConf());
  std::string line;
  std::vector<std::string> domains;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string w;
    ls >> w;
    if (w != "search" && w != "domain") continue;
    domains.clear();
    for (std::string d; ls >> d;) {
      while (!d.empty() && d.back() == '.') d.pop_back();
      if (!d.empty()) domains.push_back(d);
    }
  }
  for (std::string d : domains) {
    for (;;) {
      out.push_back(d);
      size_t dot = d.find('.');
      if (dot == std::string::npos || d.find('.', dot + 1) == std::string::npos) break;
      d = d.substr(dot + 1);
    }
  }
  return out;
}

base::Result<std::string> Download(const std::string& url) {
  base::http::Client c;
  c.Timeout = kDownloadTimeout;
  auto resp = c.Get(base::Background(), url);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->StatusCode != 200) {
    return base::Unexpected(base::Errorf("%s: status %d", url, resp->StatusCode));
  }
  auto body = base::io::ReadAll(*resp->Body, kMaxScript);
  if (!body) return base::Unexpected(body.error());
  return std::move(*body);
}

// Runs script's FindProxyForURL(url, host) and turns its answer ("PROXY a:1; DIRECT") into
// WinHTTP's list; an answer starting with DIRECT is a direct connection.
base::Result<std::string> RunScript(const std::string& script, const std::string& url,
                                    const std::string& host) {
  std::lock_guard lk(pacMu);
  pacparser_set_error_printer([](const char*, va_list) { return 0; });
  if (!pacparser_init()) return base::Unexpected(MakeErrno(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT));
  struct Cleanup {
    ~Cleanup() { pacparser_cleanup(); }
  } cleanup;
  if (!pacparser_parse_pac_string(script.c_str())) {
    return base::Unexpected(MakeErrno(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT));
  }
  char* answer = pacparser_find_proxy(url.c_str(), host.c_str());
  if (!answer) return base::Unexpected(MakeErrno(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT));
  std::string list;
  std::istringstream in(answer);  // owned by the engine, freed by pacparser_cleanup
  for (std::string entry; std::getline(in, entry, ';');) {
    std::istringstream es(entry);
    std::string kind, addr;
    es >> kind >> addr;
    if (kind == "DIRECT") break;
    if ((kind == "PROXY" || kind == "HTTP") && !addr.empty()) {
      if (!list.empty()) list += ";";
      list += addr;
    } else if (kind == "HTTPS" && !addr.empty()) {
      if (!list.empty()) list += ";";
      list += "https://" + addr;
    }
  }
  return list;
}

}  // namespace

std::string WinHttpResolvConf() {
  const char* p = std::getenv("LK_WINAPI_RESOLV_CONF");
  return p && *p ? p : "/etc/resolv.conf";
}

base::Result<HINTERNET> WinHttpOpen(std::u16string_view, uint32_t accessType, std::u16string_view,
                                    std::u16string_view, uint32_t) {
  switch (accessType) {
    case WINHTTP_ACCESS_TYPE_DEFAULT_PROXY:
    case WINHTTP_ACCESS_TYPE_NO_PROXY:
    case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
    case WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY:
      break;
    default:
      return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  }
  std::lock_guard lk(handles.mu);
  HINTERNET h = handles.next++;
  handles.open.insert(h);
  return h;
}

base::Error WinHttpCloseHandle(HINTERNET h) {
  std::lock_guard lk(handles.mu);
  if (!handles.open.erase(h)) return MakeErrno(ERROR_INVALID_HANDLE);
  return nullptr;
}

base::Result<WinHttpProxyInfo> WinHttpGetProxyForUrl(HINTERNET h, std::u16string_view wurl,
                                                     const WinHttpAutoProxyOptions& opts) {
  {
    std::lock_guard lk(handles.mu);
    if (!handles.open.contains(h)) return base::Unexpected(MakeErrno(ERROR_INVALID_HANDLE));
  }
  bool detect = opts.DwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT;
  bool configURL = (opts.DwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) && opts.AutoConfigUrl;
  if ((!detect && !configURL) || (detect && !(opts.DwAutoDetectFlags & 0x3)) || wurl.empty()) {
    return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  }
  std::string url = Narrow(wurl);
  auto parsed = base::http::ParseURL(url);
  if (!parsed) return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  if (parsed->Scheme != "http" && parsed->Scheme != "https") {
    return base::Unexpected(MakeErrno(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  }

  std::string scriptURL;
  if (configURL) {
    scriptURL = Narrow(opts.AutoConfigUrl);
  } else {
    for (const std::string& d : WpadDomains()) {
      std::string name = "wpad." + d;
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
      auto ips = base::net::LookupIP(ctx, "ip", name);
      cancel();
      if (ips && !ips->empty()) {
        scriptURL = "http://" + name + "/wpad.dat";
        break;
      }
    }
    if (scriptURL.empty()) return base::Unexpected(MakeErrno(ERROR_WINHTTP_AUTODETECTION_FAILED));
  }
  auto script = Download(scriptURL);
  if (!script) return base::Unexpected(MakeErrno(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT));
  auto list = RunScript(*script, url, parsed->Hostname());
  if (!list) return base::Unexpected(list.error());
  WinHttpProxyInfo info;
  if (!list->empty()) {
    info.AccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.Proxy = Widen(*list);
  }
  return info;
}

}  // namespace winapi
