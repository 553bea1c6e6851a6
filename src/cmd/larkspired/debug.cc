#include "cmd/larkspired/debug.h"

#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "cmd/larkspired/flags.h"
#include "cmd/larkspired/stdlog.h"
#include "lkweb/varz/varz.h"
#include "util/clientmetric/clientmetric.h"

namespace cmd::larkspired {
namespace {

void writeText(base::http::ResponseWriter& w, std::string_view s) {
  (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

[[maybe_unused]] const bool kDebugRegistered = [] {
  Subcommands()["debug"] = debugMode;
  return true;
}();

}  // namespace

void servePrometheusMetrics(base::http::ResponseWriter& w, base::http::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  std::string out;
  lkweb::varz::AppendDebugMetrics(out);
  util::clientmetric::WritePrometheusExpositionFormat(out);
  writeText(w, out);
}

std::shared_ptr<base::http::ServeMux> newDebugMux() {
  auto mux = std::make_shared<base::http::ServeMux>();
  mux->HandleFunc("/debug/metrics", servePrometheusMetrics);
  return mux;
}

void runDebugServer(types::logger::Logf logf, std::shared_ptr<base::http::ServeMux> mux,
                    const std::string& addr) {
  auto ln = base::net::Listen("tcp", addr);
  if (!ln) stdlog::Fatalf("debug server: %v", ln.error());
  if (addr.ends_with(":0")) logf("DEBUG-ADDR=%v", (*ln)->LocalAddr().String());
  base::http::Server srv;
  srv.Handler = [mux](base::http::ResponseWriter& w, base::http::Request& r) {
    mux->ServeHTTP(w, r);
  };
  base::Error err = srv.Serve(**ln);
  stdlog::Fatal(err ? err.String() : "debug server stopped");
}

base::Error debugMode(const std::vector<std::string>&) {
  return base::NewError("only --monitor is available at the moment");
}

}  // namespace cmd::larkspired
