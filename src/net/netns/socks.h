// Dialing through the SOCKS5 proxy named by the environment (ALL_PROXY or all_proxy, a
// socks5:// or socks5h:// URL, default port 1080), with NO_PROXY (no_proxy) bypasses.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/netns/netns.h"

namespace net::netns {

// A proxy setting read from the environment.
struct SOCKSConfig {
  std::string proxyAddr;  // host:port
  std::string user;
  std::string password;
  std::string noProxy;  // the bypass list, comma-separated
};

// The proxy of ALL_PROXY / all_proxy, or none when unset or unusable (a URL that does not
// parse, a scheme other than socks5 and socks5h).
std::optional<SOCKSConfig> socksFromEnvironment();
// Whether host ("name" or IP literal, no port) is listed in a NO_PROXY list: "*", a name or
// domain suffix (".example.com" or "example.com"), an IP address or a CIDR prefix.
bool bypassProxy(const std::string& noProxy, std::string_view host);

// forward, or a dialer through the environment's SOCKS proxy with forward dialing the proxy.
std::shared_ptr<Dialer> wrapSocks(std::shared_ptr<Dialer> forward);

}  // namespace net::netns
