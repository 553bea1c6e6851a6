// WinHTTP proxy discovery: WinHttpOpen, WinHttpGetProxyForUrl and WinHttpCloseHandle.
//
// Automatic detection is WPAD by DNS: "wpad" in each search domain of the resolver
// configuration (and its parent domains, down to two labels) is looked up with the system
// resolver; the first that resolves serves "http://wpad.<domain>/wpad.dat", a proxy
// auto-configuration script that is run (libpacparser) for the URL. An explicit
// AutoConfigUrl is fetched instead when given. Errors carry the WinHTTP codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/time.h"

namespace winapi {

enum : uint32_t {
  ERROR_WINHTTP_TIMEOUT = 12002,
  ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006,
  ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167,
  ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166,
  ERROR_WINHTTP_AUTODETECTION_FAILED = 12180,
};

inline constexpr uint32_t WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr uint32_t WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr uint32_t WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
inline constexpr uint32_t WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
inline constexpr uint32_t WINHTTP_AUTOPROXY_AUTO_DETECT = 0x1;
inline constexpr uint32_t WINHTTP_AUTOPROXY_CONFIG_URL = 0x2;
inline constexpr uint32_t WINHTTP_AUTOPROXY_ALLOW_AUTOCONFIG = 0x100;
inline constexpr uint32_t WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x1;
inline constexpr uint32_t WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x2;

// WINHTTP_AUTOPROXY_OPTIONS, laid out as on 64-bit Windows.
struct WinHttpAutoProxyOptions {
  uint32_t DwFlags = 0;
  uint32_t DwAutoDetectFlags = 0;
  const char16_t* AutoConfigUrl = nullptr;
  void* LpvReserved = nullptr;
  uint32_t DwReserved = 0;
  int32_t FAutoLogonIfChallenged = 0;
};
static_assert(sizeof(WinHttpAutoProxyOptions) == 32);

// WINHTTP_PROXY_INFO with owned strings (the caller frees nothing).
struct WinHttpProxyInfo {
  uint32_t AccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::u16string Proxy;        // "host:port;host2:port2", empty for a direct connection
  std::u16string ProxyBypass;  // always empty here
};

// A session handle.
using HINTERNET = uintptr_t;

// WinHttpOpen. Fails with ERROR_INVALID_PARAMETER for an unknown access type.
base::Result<HINTERNET> WinHttpOpen(std::u16string_view userAgent, uint32_t accessType,
                                    std::u16string_view proxyName, std::u16string_view proxyBypass,
                                    uint32_t flags);
// WinHttpGetProxyForUrl: the proxy for url (http or https) by opts.
base::Result<WinHttpProxyInfo> WinHttpGetProxyForUrl(HINTERNET h, std::u16string_view url,
                                                     const WinHttpAutoProxyOptions& opts);
// WinHttpCloseHandle; ERROR_INVALID_HANDLE for a handle not open.
base::Error WinHttpCloseHandle(HINTERNET h);

// Where detection finds the search domains ("search" and "domain" lines):
// LK_WINAPI_RESOLV_CONF, else /etc/resolv.conf.
std::string WinHttpResolvConf();

}  // namespace winapi
