// What remains of the logging policy when logs stay local: the log directory, the log target's
// host, and the dial function that reaches the log host (directly, through the daemon's
// CONNECT proxy from the GUI, then through a bootstrap-resolving dialer).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "types/logger/logger.h"

namespace logpolicy {

// The log directory: LK_LOGS_DIR when it names a directory; for the daemon %ProgramData%\Larkspire
// when it can be created and listed; else %LocalAppData%\Larkspire. An empty folder variable
// falls back to the known folder, so the result is never relative.
std::string LogsDir(const types::logger::Logf& logf);

// The host of LK_LOG_TARGET (read once per process) without port or brackets, or the built-in
// log host when no target is set or it does not parse.
std::string LogHost();
// The built-in log host.
inline constexpr std::string_view kDefaultLogHost = "log.larkspire.invalid";

using Conn = std::unique_ptr<base::net::Conn>;
using DialFunc = std::function<base::Result<Conn>(const base::Context&, std::string_view network,
                                                  std::string_view addr)>;

// The seams of the dial path, filled by the network layer: the interface-bound dial, the
// daemon's pipe (for the GUI), and the dial through a resolver with bootstrap DNS fallback.
struct DialDeps {
  DialFunc Direct;
  std::function<base::Result<Conn>(const base::Context&)> ConnectDaemon;  // empty: none
  DialFunc Bootstrap;
  bool IsWindowsGUI = false;
};

// The dial function of the log path over deps.
DialFunc MakeDialFunc(DialDeps deps, types::logger::Logf logf);

// Sends "CONNECT addr HTTP/1.0" on c and reads the reply. On 200 it returns c, with any bytes
// the daemon sent after the reply kept in front of what c yields.
base::Result<Conn> ConnectThrough(Conn c, std::string_view addr);

}  // namespace logpolicy
