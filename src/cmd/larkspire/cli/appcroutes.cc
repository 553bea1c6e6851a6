// appc-routes: what this node, as an app connector, has learned and advertises.
#include <algorithm>

#include "base/format.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/misc.h"
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {

namespace {

// Prints the routes an app connector has learned or advertises, in one of four forms picked by
// flags. appcRoutesCmd binds the flags to the shared appcArgs, and runAppcRoutesInfo reads them
// after parsing, asks the local daemon for preferences and, unless a count is enough, for route
// information. The two output functions turn that information into text without further calls, so
// they can be used on their own.
struct appcArgsT {
  bool all = false, domainMap = false, n = false;
};
appcArgsT appcArgs;

// An absent map or list is written as null, as the daemon's own encoder does.
template <class T>
std::string jsonOrNull(const T& v, bool indent) {
  if (v.empty()) return "null";
  auto js = indent ? base::json::MarshalIndent(v, " ", "  ") : base::json::Marshal(v);
  // A value that fails to marshal also comes out as null, so the caller sees no error.
  return js ? *js : "null";
}

// Order sets precedence: a node that is not a connector gets the same message whatever the flags,
// then -n wins over --map, and --map over --all.
base::Error runAppcRoutesInfo(const base::Context& ctx, const std::vector<std::string>&) {
  auto prefs = localClient().GetPrefs(ctx);
  if (!prefs) return prefs.error();
  if (!prefs->AppConnector.Advertise) {
    // Not being a connector is an answer, not a failure, so the command succeeds.
    ProcessStdout().WriteString("not a connector\n");
    return nullptr;
  }
  if (appcArgs.n) {
    // Counts the advertised routes in the preferences, not the learned ones; an absent list counts
    // as 0. No route information is fetched.
    ProcessStdout().WriteString(
        base::Sprintf("%d\n", prefs->AdvertiseRoutes ? prefs->AdvertiseRoutes->size() : size_t{0}));
    return nullptr;
  }
  auto ri = localClient().GetAppConnectorRouteInfo(ctx);
  if (!ri) return ri.error();
  if (appcArgs.domainMap) {
    ProcessStdout().WriteString(jsonOrNull(ri->Domains, false) + "\n");
  } else if (appcArgs.all) {
    // getAllOutput already ends in a newline, so this output closes with a blank line.
    ProcessStdout().WriteString(getAllOutput(*ri) + "\n");
  } else {
    ProcessStdout().WriteString(getSummarizeLearnedOutput(*ri));
  }
  return nullptr;
}

}  // namespace

// Domains holds what was learned and Control what the policy adds; an empty one shows as null
// under its heading.
std::string getAllOutput(const appc::RouteInfo& ri) {
  return base::Sprintf(
      "Learned Routes\n==============\n%s\n\nRoutes from Policy\n==================\n%s\n",
      jsonOrNull(ri.Domains, true), jsonOrNull(ri.Control, true));
}

// One line per domain with its route count, padded so the counts line up. With no domains the
// result is empty.
std::string getSummarizeLearnedOutput(const appc::RouteInfo& ri) {
  size_t width = 0;
  std::vector<std::pair<std::string, size_t>> rows;
  for (const auto& [domain, addrs] : ri.Domains) {
    width = std::max(width, domain.size());
    rows.emplace_back(domain, addrs.size());
  }
  // Highest count first, ties by name: a=1, c=3, b=3 prints as b, c, a.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // Builds the row format from the longest name: a width of 11 gives "%-11s %d\n". The doubled
  // percent signs survive this first pass as single ones.
  const std::string format = base::Sprintf("%%-%ds %%d\n", width);
  std::string out;
  for (const auto& [domain, count] : rows) out += base::Sprintf(format, domain, count);
  return out;
}

std::shared_ptr<Command> appcRoutesCmd() {
  // The flags keep pointers into this object, so it has to outlive the command; the file-level
  // appcArgs does.
  appcArgsT& a = appcArgs;
  auto c = std::make_shared<Command>();
  c->Name = "appc-routes";
  c->ShortUsage = "larkspire appc-routes";
  c->ShortHelp = "Print the current app connector routes";
  c->LongHelp =
      "The 'larkspire appc-routes' command prints the current App Connector route status.\n\n"
      "By default this command prints the domains configured in the app connector "
      "configuration and how many routes have been\nlearned for each domain.\n\n"
      "--all prints the routes learned from the domains configured in the app connector "
      "configuration; and any extra routes provided\nin the policy app connector 'routes' "
      "field.\n\n"
      "--map prints the routes learned from the domains configured in the app connector "
      "configuration.\n\n"
      "-n prints the total number of routes advertised by this device, whether learned, set in "
      "the policy, or set locally.\n\n"
      "For more information about App Connectors, refer to\n"
      "https://larkspire.com/kb/app-connectors";
  c->Flags = newFlagSet("appc-routes", StartStderr);
  c->Flags->BoolVar(&a.all, "all", false,
                    "print learned domains and routes and extra policy configured routes.");
  c->Flags->BoolVar(&a.domainMap, "map", false, "print the map of learned domains: [routes].");
  c->Flags->BoolVar(&a.n, "n", false, "print the total number of routes this node advertises.");
  c->Exec = runAppcRoutesInfo;
  return c;
}

}  // namespace cmd::larkspire::cli
