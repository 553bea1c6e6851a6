// The daemon's debug surfaces: the HTTP pages served with --debug, and the "debug" subcommand's
// stand-alone tools.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/http/mux.h"
#include "types/logger/logger.h"

namespace cmd::larkspired {

// A new debug mux with the metrics page and the profiler's pages.
std::shared_ptr<base::http::ServeMux> newDebugMux();

// Serves mux on the TCP address addr; ends the process (status 1) when listening or serving
// fails. With a port of 0 it logs "DEBUG-ADDR=" and the address bound.
[[noreturn]] void runDebugServer(types::logger::Logf logf,
                                 std::shared_ptr<base::http::ServeMux> mux,
                                 const std::string& addr);

// The "/debug/metrics" page: process variables, then client metrics, as Prometheus text.
void servePrometheusMetrics(base::http::ResponseWriter& w, base::http::Request& r);

// The "debug" subcommand.
base::Error debugMode(const std::vector<std::string>& args);

}  // namespace cmd::larkspired
