// routecheck: for every route that several subnet routers offer, the routers this device
// reaches, from the daemon's last route check report or a fresh probe.
#include "cmd/larkspire/cli/routecheck.h"

#include <algorithm>
#include <ctime>

#include "base/format.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/withheld.h"
#include "cmd/larkspire/lkroutecheckjsonv0/lkroutecheckjsonv0.h"

namespace cmd::larkspire::cli {

using base::netip::Prefix;
namespace rcheck = net::routecheck;

namespace {

// Shared by the flags and runRoutecheck. --format and --json both write format, so whichever comes
// last on the command line decides.
struct routecheckArgsT {
  bool probe = false;
  std::string format;
} routecheckArgs;

// --json: the boolean view of the same text; true makes it "json", false clears it.
class formatBoolValue final : public Value {
 public:
  explicit formatBoolValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    std::optional<bool> b = ParseFlagBool(text);
    if (!b) return base::NewError("parse error");
    *p_ = *b ? "json" : "";
    return nullptr;
  }
  // Only the exact text "json" reads back as true; "json-line" shows as false.
  std::string String() const override { return *p_ == "json" ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  std::string* p_;
};

// IPv4 before IPv6, then the network address, the length, the full address.
bool prefixLess(const Prefix& a, const Prefix& b) {
  if (a.Addr().Is4() != b.Addr().Is4()) return a.Addr().Is4();
  if (a.Masked().Addr() != b.Masked().Addr()) return a.Masked().Addr() < b.Masked().Addr();
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.Addr() < b.Addr();
}

std::string trimFinalDot(const std::string& s) {
  return s.ends_with('.') ? s.substr(0, s.size() - 1) : s;
}

// An empty reply or a JSON null leaves report null, which printRouteCheckReport turns into its
// "report unavailable" error.
base::Error runRoutecheck(const base::Context& ctx, const std::vector<std::string>&) {
  auto raw =
      routecheckArgs.probe ? localClient().RouteCheckProbe(ctx) : localClient().RouteCheck(ctx);
  if (!raw) return base::Errorf("routecheck: %w", raw.error());
  std::shared_ptr<rcheck::Report> report;
  if (!raw->empty() && raw->bytes() != "null") {
    report = std::make_shared<rcheck::Report>();
    if (base::Error err = base::json::Unmarshal(raw->bytes(), *report)) {
      return base::Errorf("routecheck: %w", err);
    }
  }
  return printRouteCheckReport(*Stdout, report.get(), routecheckArgs.format);
}

}  // namespace

// Inverts the report from router-to-routes into route-to-routers. Each list holds copies of the
// nodes, sorted by ID at the end so that the result does not depend on the order in which Nodes is
// walked.
RoutablePrefixMap RoutablePrefixes(const rcheck::Report& r) {
  RoutablePrefixMap out;
  for (const auto& [id, n] : r.Reachable.Nodes) {
    for (const Prefix& p : n.Routes) out[p].push_back(n);
  }
  for (auto& [p, nodes] : out) {
    std::sort(nodes.begin(), nodes.end(),
              [](const rcheck::Node& a, const rcheck::Node& b) { return a.ID < b.ID; });
  }
  return out;
}

// The sign is taken off before the division so that hours and minutes both come out positive. An
// offset of -12600 seconds gives a = 12600, then 3 hours and 210 % 60 = 30 minutes, printed as
// "-03:30".
std::string localTimeSeconds(base::Time t) {
  const time_t secs = time_t(t.Unix());
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  std::string s = base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  const long a = off < 0 ? -off : off;
  return s + base::Sprintf("%c%02d:%02d", off < 0 ? '-' : '+', int(a / 3600), int(a / 60 % 60));
}

base::Error printRouteCheckReport(base::io::Writer& out, const rcheck::Report* report,
                                  const std::string& format) {
  // The format is checked before the report, so an unknown format is the error shown even when the
  // report is absent too.
  if (!format.empty() && format != "json" && format != "json-line") {
    return base::Errorf("unknown output format %q", format);
  }
  if (report == nullptr) return base::NewError("routecheck: report unavailable");
  RoutablePrefixMap routable = RoutablePrefixes(*report);
  // A route with a single reachable router has no alternative path, so it is dropped from both the
  // table and the JSON.
  std::erase_if(routable, [](const auto& e) { return e.second.size() < 2; });
  if (!format.empty()) {
    lkroutecheckjsonv0::ReportResponse resp{.Done = report->Done, .Routes = {}};
    // The JSON keeps the ID order from RoutablePrefixes; only the table sorts again by name.
    for (auto& [p, nodes] : routable) resp.Routes[p.String()] = nodes;
    auto js =
        format == "json" ? base::json::MarshalIndent(resp, "", "\t") : base::json::Marshal(resp);
    if (!js) return js.error();
    out.WriteString(*js + "\n\n");
    return nullptr;
  }
  std::string t = base::Sprintf("\nReachable routers at %s:\n", localTimeSeconds(report->Done));
  t += base::Sprintf("\n %s\t%s\t%s", "PREFIX", "IP", "HOSTNAME");
  // The map iterates in the order of Prefix itself, so the table sorts the keys separately to get
  // the order of prefixLess.
  std::vector<Prefix> prefixes;
  for (const auto& [p, nodes] : routable) prefixes.push_back(p);
  std::sort(prefixes.begin(), prefixes.end(), prefixLess);
  for (const Prefix& p : prefixes) {
    std::vector<rcheck::Node> nodes = routable[p];
    std::sort(nodes.begin(), nodes.end(),
              [](const rcheck::Node& a, const rcheck::Node& b) { return a.Name < b.Name; });
    for (const rcheck::Node& n : nodes) {
      t += base::Sprintf("\n %s\t%s\t%s", p, n.Addr, trimFinalDot(n.Name));
    }
  }
  t += "\n";
  out.WriteString(TabAlign(t, 10, 5));
  return nullptr;
}

std::shared_ptr<Command> routecheckCmd() {
  routecheckArgsT& a = routecheckArgs;
  auto c = std::make_shared<Command>();
  c->Name = "routecheck";
  c->ShortUsage = "larkspire routecheck";
  c->ShortHelp = "Print a reachability report for routes with multiple paths";
  c->LongHelp =
      "HIDDEN: \"larkspire routecheck\" is an experimental feature; it is not a stable interface";
  // The flag values point into the file-level routecheckArgs, which is how runRoutecheck, a plain
  // function, sees what was parsed.
  c->Flags = newFlagSet("routecheck", Stderr);
  c->Flags->BoolVar(&a.probe, "probe", false, "probe now to generate a new reachability report");
  c->Flags->StringVar(&a.format, "format", "",
                      "output format: empty (for human-readable), \"json\" or \"json-line\"");
  c->Flags->Var(std::make_unique<formatBoolValue>(&a.format), "json", "output in JSON format");
  c->Exec = runRoutecheck;
  return c;
}

}  // namespace cmd::larkspire::cli
