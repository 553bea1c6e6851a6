// The daemon's outbound proxies for local programs: a SOCKS5 server and an HTTP proxy (plain
// forwarding and CONNECT tunnels), both dialing through the daemon's user dialer, so that mesh
// names and addresses are reached the way the daemon reaches them.
//
//   registerOutboundProxyFlags(addStringFlag);       // --socks5-server,
//   --outbound-http-proxy-listen ProxyStartFunc start = outboundProxyListen();    // before the
//   engine: listeners now
//   ...
//   start(logf, [d](auto& ctx, auto net, auto addr) { return d->UserDial(ctx, net, addr); });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/response.h"
#include "base/net/conn.h"
#include "feature/feature.h"
#include "types/logger/logger.h"

namespace cmd::larkspired {

// Dials for a proxy client: network "tcp" (or "udp" for SOCKS5 associations), address
// "host:port" with the name unresolved.
using ProxyDialFunc = std::function<base::Result<std::unique_ptr<base::net::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

// Starts the proxy servers on the listeners opened before: takes the logger and the dial
// function (the daemon's UserDial).
using ProxyStartFunc = std::function<void(types::logger::Logf logf, ProxyDialFunc dial)>;

// The response field of a failed CONNECT, holding the dial error's text.
inline constexpr std::string_view kConnectErrorHeader = "Larkspire-Connect-Error";

// The values of the two flags (empty unless given).
struct OutboundProxyFlags {
  std::string socks5Server;     // --socks5-server
  std::string httpProxyListen;  // --outbound-http-proxy-listen
};
// The process-wide flag values that registerOutboundProxyFlags binds.
OutboundProxyFlags& outboundProxyFlags();

// Adds a text flag to the process-wide flag set: name (without hyphens), where its value goes,
// and its usage text.
using AddStringFlagFunc =
    std::function<void(std::string_view name, std::string* value, std::string_view usage)>;
// Adds --socks5-server and --outbound-http-proxy-listen through add, bound to
// outboundProxyFlags().
void registerOutboundProxyFlags(const AddStringFlagFunc& add);

// Opens the listeners the flags ask for (ending the process with status 1 on failure) and
// returns the function that starts the servers on them.
ProxyStartFunc outboundProxyListen();

// The HTTP handler of the proxy: CONNECT tunnels and absolute-URL forwarding through dial.
base::http::Handler httpProxyHandler(ProxyDialFunc dial);

// The proxies' listeners and, once started, their servers. outboundProxyListen is this with
// the flags' addresses, fatal errors and a process lifetime.
class OutboundProxies {
 public:
  // Called when a server stops serving: its message ("HTTP proxy exited: %v", ...).
  using ExitFunc = std::function<void(const std::string& msg)>;

  // Opens the listeners: one shared listener split by protocol when both addresses are equal,
  // non-empty and not on port 0, else one for each non-empty address. Errors carry
  // "proxy listener: ", "SOCKS5 listener: " or "HTTP proxy listener: ".
  static base::Result<std::unique_ptr<OutboundProxies>> Listen(std::string_view socksAddr,
                                                               std::string_view httpAddr,
                                                               types::logger::Logf logf);
  // Closes the listeners and waits for the servers.
  ~OutboundProxies();

  // Starts the servers through dial; calls onExit when one stops before Close. Reports the
  // bound addresses, HTTP first, to HookProxySetSelfProxy when it is set, and returns them.
  std::vector<std::string> Start(types::logger::Logf logf, ProxyDialFunc dial, ExitFunc onExit);
  // Stops the servers: closes the listeners (their connections end with their peers).
  void Close();

  // The bound addresses ("" when that proxy is absent).
  std::string SOCKSAddr() const;
  std::string HTTPAddr() const;

 private:
  OutboundProxies() = default;
  struct State;
  std::shared_ptr<State> s_;
  std::vector<std::jthread> threads_;  // the serving tasks; joined by Close
};

}  // namespace cmd::larkspired
