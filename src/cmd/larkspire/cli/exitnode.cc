// The exit-node command: list (grouped by country and city) and suggest, with connect and
// disconnect behind the work-in-progress knob.
#include <algorithm>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "client/local/connect_error.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/status.h"
#include "cmd/larkspire/cli/up.h"
#include "envknob/envknob.h"
#include "larkcfg/capmap.h"
#include "larkcfg/nodecap/nodecap.h"

namespace cmd::larkspire::cli {

using vav::ipnstate::PeerStatus;
using PeerPtr = std::shared_ptr<PeerStatus>;

namespace {

// A peer without a location counts as priority 0; larger numbers rank first.
int exitNodePriority(const PeerPtr& p) { return p->Location ? p->Location->Priority : 0; }

// The sort is stable, so peers of equal priority keep the order they came in.
// filterFormatAndSortExitNodes relies on this to leave ties in DNS name order.
void sortPeersByPriority(std::vector<PeerPtr>& peers) {
  std::stable_sort(peers.begin(), peers.end(), [](const PeerPtr& a, const PeerPtr& b) {
    return exitNodePriority(a) > exitNodePriority(b);
  });
}

// Turns a fully qualified "a.mesh.example." into "a.mesh.example" for the table.
std::string trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// Target of the --filter flag. The flag set keeps a pointer to it, so it has to outlive the
// command tree.
std::string exitNodeFilter;

base::Error runExitNodeList(const base::Context& ctx, const std::vector<std::string>& args) {
  if (!args.empty())
    return base::NewError("unexpected non-flag arguments to 'larkspire exit-node list'");
  auto st = localClient().Status(ctx);
  if (!st) return client::local::fixLarkspiredConnectErrorImpl(st.error());
  // The whole table is built before anything is written, so a failure leaves no partial output.
  auto out = formatExitNodeList(*st, exitNodeFilter);
  if (!out) return out.error();
  Stdout->WriteString(*out);
  return nullptr;
}

bool forceProbe = false;

// Arguments are ignored here, unlike in list. The suggested name goes through shellQuote in the
// second line of the message, because the user is meant to paste that command into a shell.
base::Error runExitNodeSuggest(const base::Context& ctx, const std::vector<std::string>&) {
  auto res =
      forceProbe ? localClient().SuggestExitNodeWithProbe(ctx) : localClient().SuggestExitNode(ctx);
  if (!res) return base::Errorf("suggest exit node: %w", res.error());
  // A zero ID is a successful reply without a suggestion, so the command says so and still
  // succeeds.
  if (res->ID.IsZero()) {
    Stdout->WriteString("No exit node suggestion is available.\n");
    return nullptr;
  }
  // Through Stdout, so that the command named is this program's.
  Stdout->WriteString(base::Sprintf(
      "Suggested exit node: %s\nTo accept this suggestion, use `larkspire set --exit-node=%s`.\n",
      res->Name, shellQuote(res->Name)));
  return nullptr;
}

// Makes the handler for connect or disconnect. The flag is captured by value because the handler
// outlives this call.
RunFunc exitNodeSetUse(bool enable) {
  return [enable](const base::Context& ctx, const std::vector<std::string>& args) -> base::Error {
    if (!args.empty()) return base::NewError("unexpected non-flag arguments");
    base::Error err = localClient().SetUseExitNode(ctx, enable);
    // Success, and any outcome of connect, is returned as it is. Only a failed disconnect goes on
    // to the check below.
    if (!err || enable) return err;
    auto prefs = localClient().GetPrefs(ctx);
    // With no exit node in the preferences there is nothing to disconnect from, so the error is
    // dropped. If the preferences can't be read, the first error stands.
    if (prefs && prefs->ExitNodeID.IsZero()) return nullptr;
    return err;
  };
}

}  // namespace

// Being offline is tested before being selected, so a chosen node that is down shows both facts,
// with its last-seen text appended. A bare "-" means online and not in use.
std::string exitNodePeerStatus(const PeerStatus& ps, base::Time now) {
  // Whether the node is offline is what the coordination server says (as status shows it), not
  // whether traffic flowed lately: an idle exit node is online.
  if (!ps.Online) {
    if (ps.ExitNode) return "selected but offline" + lastSeenFmt(ps.LastSeen, now);
    return "offline" + lastSeenFmt(ps.LastSeen, now);
  }
  if (ps.ExitNode) return "selected";
  return "-";
}

// Groups the peers by country and city, then sorts and thins them. Without a filter, each city of
// a named country keeps its best peer plus any that is in use; with a filter all matching peers
// stay. The peers are taken by value because the function sorts them.
std::vector<filteredCountry> filterFormatAndSortExitNodes(std::vector<PeerPtr> peers,
                                                          std::string_view filter) {
  // This order decides ties later on: the sorts by priority are stable and keep it.
  std::stable_sort(peers.begin(), peers.end(),
                   [](const PeerPtr& a, const PeerPtr& b) { return a->DNSName < b->DNSName; });
  // Insertion order of countries is kept only for determinism; the final sort decides.
  std::vector<filteredCountry> countries;
  // Maps a country code to an index, not a pointer, because the vector may move its elements as it
  // grows.
  std::map<std::string, size_t> countryIdx;
  // A city is one country's: two countries' cities never merge even when their codes agree.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<filteredCity>> cities;
  for (const PeerPtr& p : peers) {
    // A peer without a location gets empty names and codes, so all such peers fall into one
    // unnamed group.
    larkcfg::Location loc = p->Location ? *p->Location : larkcfg::Location{};
    // Compares the whole country name, not the code, ignoring ASCII case. Peers without a location
    // never match a filter that is set.
    if (!filter.empty() && !base::EqualFoldASCII(loc.Country, filter)) continue;
    // The size is read before the push, so the first new code gets index 0, the next 1; a code
    // seen before keeps its index. The displayed name is that of the first peer with the code.
    auto [cit, newCountry] = countryIdx.try_emplace(loc.CountryCode, countries.size());
    if (newCountry) countries.push_back(filteredCountry{.Name = loc.Country, .Cities = {}});
    // The lookup creates a null pointer for a new city. The object made for it is shared by the
    // map and the country, so peers added through the map show up in the country as well.
    auto& city = cities[{loc.CountryCode, loc.CityCode}];
    if (!city) {
      city = std::make_shared<filteredCity>(filteredCity{.Name = loc.City, .Peers = {}});
      countries[cit->second].Cities.push_back(city);
    }
    city->Peers.push_back(p);
  }
  for (filteredCountry& c : countries) {
    // The unnamed group is neither sorted by priority nor cut, so all of its peers are listed.
    if (c.Name.empty()) continue;
    std::vector<PeerPtr> all;
    for (auto& city : c.Cities) {
      sortPeersByPriority(city->Peers);
      // Copies the peers before the cut below, so that the choice for "Any" is made among all
      // peers of the country.
      all.insert(all.end(), city->Peers.begin(), city->Peers.end());
      if (filter.empty() && !city->Peers.empty()) {
        // With priorities 30, 20 and 10, and the last one in use, 30 and 10 remain: the selected
        // node must not vanish from the list.
        std::vector<PeerPtr> kept = {city->Peers.front()};
        for (size_t i = 1; i < city->Peers.size(); i++)
          if (city->Peers[i]->ExitNode) kept.push_back(city->Peers[i]);
        city->Peers = std::move(kept);
      }
    }
    std::stable_sort(c.Cities.begin(), c.Cities.end(),
                     [](const std::shared_ptr<filteredCity>& a,
                        const std::shared_ptr<filteredCity>& b) { return a->Name < b->Name; });
    // A city exists only once a peer has been put in it, so there is always a first element to
    // take below.
    sortPeersByPriority(all);
    // "Any" stands for the best peer of the whole country, which is listed under its own city as
    // well. It goes in after the cities are sorted so that it stays on top; with a single city it
    // would only repeat that city.
    if (c.Cities.size() > 1) {
      c.Cities.insert(c.Cities.begin(), std::make_shared<filteredCity>(
                                            filteredCity{.Name = "Any", .Peers = {all[0]}}));
    }
  }
  // An empty name sorts before the others, so peers without a location head the table.
  std::stable_sort(
      countries.begin(), countries.end(),
      [](const filteredCountry& a, const filteredCountry& b) { return a.Name < b.Name; });
  return countries;
}

base::Result<std::string> formatExitNodeList(const vav::ipnstate::Status& st,
                                             std::string_view filter, base::Time now) {
  std::vector<PeerPtr> peers;
  bool canSuggest = false;
  if (st.Peer) {
    for (const auto& [k, p] : *st.Peer) {
      // Null entries, and peers that don't offer themselves as exit nodes, are passed over.
      if (!p || !p->ExitNodeOption) continue;
      peers.push_back(p);
      // One capable peer is enough for the hint at the end. The filter is applied later, so it
      // doesn't affect the hint.
      if (larkcfg::Contains(p->CapMap, larkcfg::nodecap::kSuggestExitNode)) canSuggest = true;
    }
  }
  if (peers.empty()) return base::Unexpected(base::NewError("no exit nodes found"));
  auto countries = filterFormatAndSortExitNodes(std::move(peers), filter);
  // Can only happen with a filter: without one, each peer lands in some country.
  if (countries.empty() && !filter.empty())
    return base::Unexpected(base::Errorf("no exit nodes found for %q", std::string(filter)));
  // The last cell ends in a tab too, because TabAlign pads only cells that a tab closes.
  std::string t =
      base::Sprintf("\n %s\t%s\t%s\t%s\t%s\t", "IP", "HOSTNAME", "COUNTRY", "CITY", "STATUS");
  for (const auto& c : countries)
    for (const auto& city : c.Cities)
      for (const PeerPtr& p : city->Peers) {
        // Shows the first address only; a peer without addresses gets an empty cell.
        std::string ip =
            p->LarkspireIPs && !p->LarkspireIPs->empty() ? p->LarkspireIPs->front().String() : "";
        t += base::Sprintf("\n %s\t%s\t%s\t%s\t%s\t", ip, trimDots(p->DNSName), orDash(c.Name),
                           orDash(city->Name), exitNodePeerStatus(*p, now));
      }
  t += "\n\n";
  // A column is its widest cell plus 5, but at least 10: "HOSTNAME" alone gives 13, and "CITY"
  // alone gives 10 rather than 9.
  std::string out = TabAlign(t, 10, 5);
  out +=
      "# To view the complete list of exit nodes for a country, use `larkspire exit-node list "
      "--filter=` followed by the country name.\n"
      "# To use an exit node, use `larkspire set --exit-node=` followed by the IP or hostname.\n";
  if (canSuggest)
    out += "# To have Larkspire suggest an exit node, use `larkspire exit-node suggest`.\n";
  return out;
}

namespace {

// A subcommand of exit-node, its flags writing where the root's do.
std::shared_ptr<Command> exitNodeSub(const std::string& name, std::string usage, std::string help,
                                     RunFunc exec) {
  auto sc = std::make_shared<Command>();
  sc->Name = name;
  sc->ShortUsage = std::move(usage);
  sc->ShortHelp = std::move(help);
  sc->Flags = newFlagSet(name, Stderr);
  sc->Exec = std::move(exec);
  return sc;
}

}  // namespace

// The flags are bound to file-level variables, so building the tree again resets them, and two
// trees would share their values.
std::shared_ptr<Command> exitNodeCmd() {
  exitNodeFilter.clear();
  forceProbe = false;
  auto list =
      exitNodeSub("list", "larkspire exit-node list [flags]", "Show exit nodes", runExitNodeList);
  list->Flags->StringVar(&exitNodeFilter, "filter", "", "filter exit nodes by country");
  auto suggest = exitNodeSub("suggest", "larkspire exit-node suggest",
                             "Suggest the best available exit node", runExitNodeSuggest);
  suggest->Flags->BoolVar(&forceProbe, "force-probe", false,
                          "HIDDEN: perform a routecheck probe before suggesting");

  auto c = std::make_shared<Command>();
  c->Name = "exit-node";
  c->ShortUsage = "larkspire exit-node [flags]";
  c->ShortHelp = "Show machines on your larknet configured as exit nodes";
  c->Flags = newFlagSet("exit-node", Stderr);
  c->Subcommands = {list, suggest};
  // The knob is read while the tree is built; changing it afterwards adds or removes nothing in
  // this tree.
  if (envknob::Bool("LARKSPIRE_USE_WIP_CODE")) {
    c->Subcommands.push_back(exitNodeSub("connect", "larkspire exit-node connect",
                                         "Connect to most recently used exit node",
                                         exitNodeSetUse(true)));
    c->Subcommands.push_back(exitNodeSub("disconnect", "larkspire exit-node disconnect",
                                         "Disconnect from current exit node, if any",
                                         exitNodeSetUse(false)));
  }
  return c;
}

}  // namespace cmd::larkspire::cli
