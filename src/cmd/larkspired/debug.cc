/*
 * Builds and serves the debug HTTP pages, and parses the "debug" subcommand and runs the tool it
 * selects. The two halves are independent: the server side joins the metrics page and the
 * profiler's pages in one mux and then blocks in its serving loop, while debugMode picks a single
 * tool from its flags and returns that tool's error. The network tool builds a private bus with a
 * monitor on it, prints the current interface state as JSON on standard error, and on request
 * stays subscribed to report later changes. The bus has to exist before the monitor and is closed
 * after it.
 */
#include "cmd/larkspired/debug.h"

#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/strings.h"
#include "cmd/larkspired/flags.h"
#include "cmd/larkspired/stdlog.h"
#include "lkweb/varz/varz.h"
#include "net/netmon/netmon.h"
#include "net/netmon/state.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/bus.h"

namespace cmd::larkspired {
namespace {

void writeBody(base::http::ResponseWriter& w, std::string_view s) {
  (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The variable exists only so that its initialiser runs: that puts debugMode into the subcommand
// table during static initialisation, without a call from elsewhere.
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
  writeBody(w, out);
}

std::shared_ptr<base::http::ServeMux> newDebugMux() {
  auto mux = std::make_shared<base::http::ServeMux>();
  mux->HandleFunc("/debug/metrics", servePrometheusMetrics);
  addPprofPages(*mux);
  return mux;
}

void runDebugServer(types::logger::Logf logf, std::shared_ptr<base::http::ServeMux> mux,
                    const std::string& addr) {
  auto ln = base::net::Listen("tcp", addr);
  // Fatalf ends the process, so ln holds a listener from here on.
  if (!ln) stdlog::Fatalf("debug server: %v", ln.error());
  if (addr.ends_with(":0")) logf("DEBUG-ADDR=%v", (*ln)->LocalAddr().String());
  base::http::Server srv;
  // The handler holds its own reference to the mux, so the pages live as long as the server does.
  srv.Handler = [mux](base::http::ResponseWriter& w, base::http::Request& r) {
    mux->ServeHTTP(w, r);
  };
  base::Error err = srv.Serve(**ln);
  // The function is declared noreturn, so even a Serve that ends without an error must finish in
  // Fatal.
  stdlog::Fatal(err ? err.String() : "debug server stopped");
}

namespace {

// The state as JSON: interface addresses and flags, protocol availability, default route.
std::string stateJSON(const net::netmon::State& st) {
  std::string j = "{\"InterfaceIPs\":{";
  bool first = true;
  for (const auto& [name, pfxs] : st.InterfaceIPs) {
    j += (first ? "" : ",") + base::Quote(name) + ":[";
    first = false;
    for (size_t i = 0; i < pfxs.size(); i++) j += (i ? "," : "") + base::Quote(pfxs[i].String());
    j += "]";
  }
  j += "},\"Interface\":{";
  // Reset for the second object; otherwise its first entry would begin with a comma.
  first = true;
  for (const auto& [name, ifc] : st.Interface) {
    j += (first ? "" : ",") + base::Quote(name) + ":{";
    first = false;
    // OS may be null; its four fields are then left out, and Desc, if there is one, becomes the
    // first member and must not be preceded by a comma.
    if (ifc.OS) {
      j += base::Sprintf("\"Index\":%d,\"MTU\":%d,\"Name\":%s,\"Flags\":%d", ifc.OS->Index,
                         ifc.OS->MTU, base::Quote(ifc.OS->Name), ifc.OS->Flags);
    }
    if (!ifc.Desc.empty())
      j += std::string(ifc.OS ? "," : "") + "\"Desc\":" + base::Quote(ifc.Desc);
    j += "}";
  }
  j += base::Sprintf("},\"HaveV6\":%t,\"HaveV4\":%t,\"IsExpensive\":%t,", st.HaveV6, st.HaveV4,
                     st.IsExpensive);
  j += "\"DefaultRouteInterface\":" + base::Quote(st.DefaultRouteInterface) +
       ",\"HTTPProxy\":" + base::Quote(st.HTTPProxy) + ",\"PAC\":" + base::Quote(st.PAC) + "}";
  std::string out;
  // If indenting fails, the compact text is returned, so the state is still printed.
  if (base::json::Indent(out, j, "", "    ")) return j;
  return out;
}

void printState(const net::netmon::StatePtr& st) {
  if (!st) return;
  const std::string j = stateJSON(*st);
  std::fwrite(j.data(), 1, j.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// The monitor works on the bus, so it is closed first. It is null when its creation failed; bus
// has no such check and must be set before the object is destroyed.
PrivateMonitor::~PrivateMonitor() {
  if (mon) (void)mon->Close();
  bus->Close();
}

base::Result<std::unique_ptr<PrivateMonitor>> newPrivateMonitor(types::logger::Logf logf) {
  auto pm = std::make_unique<PrivateMonitor>();
  pm->bus = util::eventbus::New();
  auto mon = net::netmon::Monitor::New(pm->bus, std::move(logf));
  // Returning here destroys pm, whose destructor then closes the bus alone.
  if (!mon) return base::Unexpected(mon.error());
  pm->mon = std::move(*mon);
  return pm;
}

// The local objects are destroyed in reverse order, so the subscription and its client go before
// the monitor and the bus they depend on.
base::Error runMonitor(const base::Context& ctx, bool loop) {
  types::logger::Logf logf = stdlog::Logf();
  auto pm = newPrivateMonitor(logf);
  if (!pm) return pm.error();
  const std::shared_ptr<net::netmon::Monitor>& mon = (*pm)->mon;
  auto client = (*pm)->bus->Client("debug.runMonitor");
  // Every change is reported: a minor one is noted and the watch goes on, so that later major
  // changes are still printed.
  auto sub = util::eventbus::SubscribeFunc<net::netmon::ChangeDelta>(
      client, std::function<void(net::netmon::ChangeDelta)>([logf](net::netmon::ChangeDelta d) {
        if (d.RebindLikelyRequired) {
          logf("Network monitor fired. New state:");
          printState(d.CurrentState());
        } else {
          logf("Network monitor fired; not a significant change");
        }
      }));
  if (loop) logf("Starting link change monitor; initial state:");
  printState(mon->InterfaceState());
  // A single print ends here, with the monitor never started; the state came from its creation.
  if (!loop) return nullptr;
  // Started only after the handler is subscribed, so that changes found from the start on reach
  // it.
  mon->Start();
  logf("Started link change monitor; waiting...");
  ctx.Wait();
  return ctx.Err();
}

base::Error debugPortmap(const base::Context&) {
  return base::NewError("this flag has been deprecated in favour of 'ostrel debug portmap'");
}

base::Error debugMode(const std::vector<std::string>& args) {
  FlagSet fs("debug");
  bool ifconfig = false, monitor = false, portmap = false;
  std::string getURLFlag, varu;
  fs.BoolVar(&ifconfig, "ifconfig", false, "If true, print network interface state");
  fs.BoolVar(&monitor, "monitor", false,
             "If true, run network monitor forever. Precludes all other options.");
  fs.BoolVar(&portmap, "portmap", false,
             "If true, run portmap debugging. Precludes all other options.");
  fs.StringVar(&getURLFlag, "get-url", "", "If non-empty, fetch provided URL.");
  fs.StringVar(&varu, "varu", "", "if non-empty, test a VARU ping via named region code");
  std::string msg;
  switch (fs.Parse(args, &msg)) {
    case FlagSet::Result::kOK:
      break;
    case FlagSet::Result::kHelp:
      // Asking for help prints the usage but still returns an error, so the caller sees no
      // success.
      std::fputs(fs.Usage().c_str(), stderr);
      return base::NewError("flag: help requested");
    case FlagSet::Result::kError:
      std::fprintf(stderr, "%s\n%s", msg.c_str(), fs.Usage().c_str());
      return base::NewError(msg);
  }
  if (!fs.Args().empty()) return base::NewError("unknown non-flag debug subcommand arguments");
  const base::Context ctx = base::Background();
  // The first option set in this order wins and the rest are ignored: --varu together with
  // --get-url runs only the VARU check. With none set, the final error is returned.
  if (!varu.empty()) return checkVaru(ctx, varu);
  if (ifconfig) return runMonitor(ctx, false);
  if (monitor) return runMonitor(ctx, true);
  if (portmap) return debugPortmap(ctx);
  if (!getURLFlag.empty()) return getURL(ctx, getURLFlag);
  return base::NewError("only --monitor is available at the moment");
}

}  // namespace cmd::larkspired
