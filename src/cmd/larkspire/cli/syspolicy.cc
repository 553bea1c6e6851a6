// syspolicy list and reload: the system-policy settings the daemon applies and where each value
// comes from.
#include "base/format.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/misc.h"
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {

namespace {

namespace setting = util::syspolicy::setting;

bool syspolicyJSON = false;

base::Error runSysPolicyList(const base::Context& ctx, const std::vector<std::string>&) {
  auto s = localClient().GetEffectivePolicy(ctx, setting::DefaultScope());
  if (!s) return s.error();
  printPolicySettings(&*s, syspolicyJSON);
  return nullptr;
}

base::Error runSysPolicyReload(const base::Context& ctx, const std::vector<std::string>&) {
  auto s = localClient().ReloadEffectivePolicy(ctx, setting::DefaultScope());
  if (!s) return s.error();
  printPolicySettings(&*s, syspolicyJSON);
  return nullptr;
}

std::shared_ptr<Command> syspolicySub(std::string name, std::string shortHelp, std::string longHelp,
                                      RunFunc run) {
  auto c = std::make_shared<Command>();
  c->Name = name;
  c->ShortUsage = "larkspire syspolicy " + name;
  c->ShortHelp = std::move(shortHelp);
  c->LongHelp = std::move(longHelp);
  c->Flags = newFlagSet("syspolicy " + name, StartStderr);
  c->Flags->BoolVar(&syspolicyJSON, "json", false, "output in JSON format");
  c->Exec = std::move(run);
  return c;
}

}  // namespace

void printPolicySettings(const setting::Snapshot* s, bool asJSON) {
  if (asJSON) {
    auto js = s ? base::json::MarshalIndent(*s, "", "\t") : std::string("null");
    if (!js) {
      Stderr->WriteString(base::Sprintf("syspolicy marshalling error: %v", js.error()));
      return;
    }
    Stdout->WriteString(*js + "\n");
    return;
  }
  if (!s || s->Len() == 0) {
    Stdout->WriteString("No policy settings");
    return;
  }
  std::string t = "Name\tOrigin\tValue\tError\n----\t------\t-----\t-----\n";
  for (const auto& [key, item] : s->All()) {
    const std::string origin = item.Origin() ? item.Origin()->String() : "";
    if (auto err = item.Error()) {
      t += base::Sprintf("%s\t%s\t\t{%v}\n", key, origin, err);
    } else {
      t += base::Sprintf("%s\t%s\t%v\t\n", key, origin, item.Value().String());
    }
  }
  ProcessStdout().WriteString(TabAlign(t, 0, 2) + "\n");
}

std::shared_ptr<Command> syspolicyCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "syspolicy";
  c->ShortUsage = "larkspire syspolicy <subcommand>";
  c->ShortHelp = "Diagnose the MDM and system policy configuration";
  c->LongHelp =
      "The 'larkspire syspolicy' command provides tools for diagnosing the MDM and system "
      "policy configuration.";
  c->Usage = usageFuncNoDefaultValues;
  c->Subcommands = {
      syspolicySub("list", "Print effective policy settings",
                   "The 'larkspire syspolicy list' subcommand displays the effective policy "
                   "settings and their sources (e.g., MDM or environment variables).",
                   runSysPolicyList),
      syspolicySub("reload",
                   "Force a reload of policy settings, even if no changes are detected, and "
                   "prints the result",
                   "The 'larkspire syspolicy reload' subcommand forces a reload of policy "
                   "settings, even if no changes are detected, and prints the result.",
                   runSysPolicyReload),
  };
  return c;
}

}  // namespace cmd::larkspire::cli
