// The daemon's debug surfaces: the HTTP pages served with --debug, and the "debug" subcommand's
// stand-alone tools.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/mux.h"
#include "types/logger/logger.h"

namespace net::netmon {
class Monitor;
}
namespace util::eventbus {
class Bus;
}

namespace cmd::larkspired {

// A tool's private event bus and a network monitor on it; both are closed at the end.
struct PrivateMonitor {
  std::shared_ptr<util::eventbus::Bus> bus;
  std::shared_ptr<net::netmon::Monitor> mon;
  ~PrivateMonitor();
};
// A new bus (default options) and a monitor on it logging to logf; the monitor's error.
base::Result<std::unique_ptr<PrivateMonitor>> newPrivateMonitor(types::logger::Logf logf);

// A new debug mux with the metrics page and the profiler's pages.
std::shared_ptr<base::http::ServeMux> newDebugMux();
// Adds the profiler's pages under "/debug/pprof/" (index, cmdline, profile, symbol, trace).
void addPprofPages(base::http::ServeMux& mux);

// Serves mux on the TCP address addr; ends the process (status 1) when listening or serving
// fails. With a port of 0 it logs "DEBUG-ADDR=" and the address bound.
[[noreturn]] void runDebugServer(types::logger::Logf logf,
                                 std::shared_ptr<base::http::ServeMux> mux,
                                 const std::string& addr);

// The "/debug/metrics" page: process variables, then client metrics, as Prometheus text.
void servePrometheusMetrics(base::http::ResponseWriter& w, base::http::Request& r);

// Prints the network interface state as indented JSON on standard error; with loop, then
// watches for changes for the life of ctx, printing the new state of each major one.
base::Error runMonitor(const base::Context& ctx, bool loop);
// Fetches url once (no redirects, through the environment's proxy), logging each connection
// step, and writes the response in its wire form to standard output.
base::Error getURL(const base::Context& ctx, const std::string& url);
// Fetches the VARU map from the coordination server (LK_DEFAULT_CONTROL_URL, else the
// built-in default) and sends "hello" between two fresh clients through the region named code.
base::Error checkVaru(const base::Context& ctx, const std::string& code);
// The deprecated port-mapping tool: its deprecation message.
base::Error debugPortmap(const base::Context& ctx);

// The "debug" subcommand.
base::Error debugMode(const std::vector<std::string>& args);

}  // namespace cmd::larkspired
