// service list: the named services this node can reach, as a table or JSON.
#include "cmd/larkspire/cli/service.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/json/json.h"
#include "client/local/connect_error.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {

namespace {

// The lister used outside tests; each call goes to the local client, and nothing is cached between
// them.
class localLister final : public serviceLister {
 public:
  base::Result<std::map<larkcfg::ServiceName, larkcfg::ServiceDetails>> GetServices(
      const base::Context& ctx) override {
    return localClient().GetServices(ctx);
  }
  base::Result<vav::ipnstate::Status> Status(const base::Context& ctx) override {
    return localClient().Status(ctx);
  }
};

// Ports 80 and 443 share the name http on purpose of the TYPE column: a service with both shows it
// once. The map is allocated once and not deleted, so no destructor runs for it at exit.
const std::map<uint16_t, std::string>& wellKnownPorts() {
  static const auto* m =
      new std::map<uint16_t, std::string>{{22, "ssh"},          {80, "http"},
                                          {443, "http"},        {1433, "mssql"},
                                          {3306, "mysql"},      {3389, "rdp"},
                                          {5432, "postgresql"}, {5900, "vnc"},
                                          {6443, "kubernetes"}, {9200, "elasticsearch"},
                                          {26257, "cockroach"}, {27017, "mongodb"}};
  return *m;
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// Fetches the services, pairs each with its host name, and prints either JSON or an aligned table.
// Both requests must succeed before anything is written, so a failure leaves no partial listing.
base::Error runServiceList(const base::Context& ctx, const std::vector<std::string>& args,
                           bool json) {
  if (!args.empty()) return base::Errorf("usage: %s", "larkspire service list");
  std::shared_ptr<serviceLister> lister;
  // A lister in the context wins; a missing or null one falls back to the daemon. Tests rely on
  // this to supply their own data.
  if (auto v = base::Value(ctx, serviceListerKey)) lister = *v;
  if (!lister) lister = std::make_shared<localLister>();
  auto svcs = lister->GetServices(ctx);
  if (!svcs) return svcs.error();
  auto st = lister->Status(ctx);
  if (!st) return client::local::fixLarkspiredConnectErrorImpl(st.error());
  // Without a current larknet the suffix is empty, so serviceHostname returns an empty string and
  // the table shows "-".
  std::string suffix = st->CurrentLarknet ? st->CurrentLarknet->RurerUZOSuffix : "";
  std::vector<serviceListEntry> entries;
  // The map is ordered by service name, which fixes the order of the rows in both formats.
  for (const auto& [name, d] : *svcs) {
    entries.push_back({d, serviceHostname(name, suffix)});
  }
  // This has to come before the check for an empty list, so that --json gives "[]" and not a
  // sentence a JSON reader would reject.
  if (json) {
    auto j = base::json::MarshalIndent(entries, "", "  ");
    if (!j) return j.error();
    return Stdout->WriteString(*j + "\n").err;
  }
  if (entries.empty()) {
    Stdout->WriteString("No Larkspire Services are available to this node.\n");
    return nullptr;
  }
  // Every cell ends in a tab, the last one too, so TabAlign pads the TYPE column like the others.
  std::string table = base::Sprintf("\n %s\t%s\t%s\t%s\t%s\t", "IP", "HOSTNAME", "DISPLAY NAME",
                                    "ENDPOINTS", "TYPE");
  for (const auto& e : entries) {
    const auto& d = e.Details;
    std::string ports;
    for (size_t i = 0; i < d.Ports.size(); i++) ports += (i ? ", " : "") + d.Ports[i].String();
    // Just the first address is shown, while the JSON form carries the whole list.
    table += base::Sprintf(
        "\n %s\t%s\t%s\t%s\t%s\t", d.Addrs.empty() ? std::string("-") : d.Addrs[0].String(),
        orDash(e.Hostname), orDash(d.DisplayName), orDash(ports), serviceActionTypes(d));
  }
  table += "\n";
  Stdout->WriteString(TabAlign(table, 10, 5));
  return nullptr;
}

}  // namespace

const base::ContextKey<std::shared_ptr<serviceLister>> serviceListerKey("service-lister");

// Written by hand so that ports appear as text such as "tcp:5432" and empty optional fields are
// dropped. Name and Hostname are written even when empty.
base::Result<std::string> serviceListEntry::MarshalJSON() const {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject();
  w.Key("Name");
  w.String(Details.Name.String());
  if (!Details.DisplayName.empty()) {
    w.Key("DisplayName");
    w.String(Details.DisplayName);
  }
  // Encodes the value first and writes the key only on success. A failure is stored in the writer
  // and surfaces in the check at the end.
  auto raw = [&](std::string_view key, const auto& v) {
    auto j = base::json::Marshal(v);
    if (!j) {
      w.SetError(j.error());
      return;
    }
    w.Key(key);
    w.Raw(*j);
  };
  if (!Details.Addrs.empty()) raw("Addrs", Details.Addrs);
  if (!Details.Ports.empty()) {
    w.Key("Ports");
    w.BeginArray();
    for (const auto& p : Details.Ports) w.String(p.String());
    w.EndArray();
  }
  // An Actions list that is present but empty is left out, the same as an absent one.
  if (Details.Actions && !Details.Actions->empty()) raw("Actions", *Details.Actions);
  w.Key("Hostname");
  w.String(Hostname);
  w.EndObject();
  if (w.error()) return base::Unexpected(w.error());
  return out;
}

// For example "svc:db" with "example.ts.net." gives "db.example.ts.net", and a name without the
// prefix gives an empty string.
std::string serviceHostname(const larkcfg::ServiceName& name, std::string_view suffix) {
  std::string_view bare = name.String();
  if (!bare.starts_with("svc:")) return "";
  bare.remove_prefix(4);
  while (suffix.starts_with('.')) suffix.remove_prefix(1);
  while (suffix.ends_with('.')) suffix.remove_suffix(1);
  // The check follows the trimming, so a suffix made of dots alone counts as empty too.
  if (bare.empty() || suffix.empty()) return "";
  return std::string(bare) + "." + std::string(suffix);
}

// Types are collected without duplicates in the order they are first met, and that order decides
// which two are spelled out.
std::string serviceActionTypes(const larkcfg::ServiceDetails& d) {
  std::vector<std::string> types;
  auto add = [&](const std::string& t) {
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  };
  // Declared actions replace the guess from ports entirely; the ports are not consulted even if
  // they would add another type.
  if (d.Actions && !d.Actions->empty()) {
    for (const auto& a : *d.Actions) add(a.Type);
  } else {
    for (const auto& p : d.Ports) {
      // Protocol 6 is TCP and 0 means none was given, as in plain "22". A range such as tcp:80-443
      // is skipped although both its ends are known ports.
      if ((p.Proto != 0 && p.Proto != 6) || p.Ports.First != p.Ports.Last) continue;
      auto it = wellKnownPorts().find(p.Ports.First);
      if (it != wellKnownPorts().end()) add(it->second);
    }
  }
  if (types.empty()) return "-";
  if (types.size() <= 2) return types.size() == 1 ? types[0] : types[0] + ", " + types[1];
  // With ssh, http, postgresql and mysql the rest is 4 - 2 = 2, printed as "ssh, http, 2 others".
  size_t rest = types.size() - 2;
  return base::Sprintf("%s, %d %s", types[0] + ", " + types[1], rest,
                       rest == 1 ? "other" : "others");
}

std::shared_ptr<Command> serviceCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "service";
  c->ShortUsage = "larkspire service";
  c->ShortHelp = "Interact with Larkspire Services";
  c->LongHelp =
      "The 'larkspire service' command groups subcommands for Larkspire Services.\n"
      "\n"
      "A Larkspire Service is a virtual service with its own IP addresses. Which\n"
      "Services this node can reach is determined by the larknet's ACLs. Use the 'list'\n"
      "subcommand to see the Services currently available to this node.";
  c->Usage = usageFuncNoDefaultValues;
  // The bare command has no action of its own, so it answers with the help error.
  c->Exec = [](const base::Context&, const std::vector<std::string>&) { return ErrHelp; };
  auto list = std::make_shared<Command>();
  list->Name = "list";
  list->ShortUsage = "larkspire service list";
  list->ShortHelp = "List the Larkspire Services your node can access";
  list->Flags = newFlagSet("list", Stderr);
  // The flag set keeps only a raw pointer to this bool, so the closure below shares ownership to
  // keep it alive. Exec reads it when it runs, after the flags were parsed.
  auto json = std::make_shared<bool>(false);
  list->Flags->BoolVar(json.get(), "json", false, "output in JSON format");
  list->Exec = [json](const base::Context& ctx, const std::vector<std::string>& args) {
    return runServiceList(ctx, args, *json);
  };
  c->Subcommands.push_back(list);
  return c;
}

}  // namespace cmd::larkspire::cli
