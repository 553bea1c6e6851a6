// The engine-form docs: every visible command and flag of the tree as one compact JSON value.
#include <optional>

#include "base/json/json.h"
#include "cmd/larkspire/cli/cli.h"

namespace cmd::larkspire::cli {
namespace {

struct flagDoc {
  std::string Name;
  std::string Desc;
  LK_RECORD(flagDoc, LK_FIELD(Name), LK_FIELD(Desc));
};

struct commandDoc {
  std::string Name;
  std::string Desc;
  std::vector<commandDoc> Subcommands;
  std::vector<flagDoc> Flags;
  LK_RECORD(commandDoc, LK_FIELD(Name), LK_FIELD(Desc), LK_FIELD(Subcommands, ",omitempty"),
            LK_FIELD(Flags, ",omitempty"));
};

constexpr std::string_view kHiddenDoc = "HIDDEN: ";

// The command's docs, or nothing when it is hidden (with everything below it).
std::optional<commandDoc> jsonDocsWalk(const Command& c) {
  commandDoc d;
  d.Name = c.Name;
  d.Desc = !c.LongHelp.empty() ? c.LongHelp : !c.ShortHelp.empty() ? c.ShortHelp : c.ShortUsage;
  if (d.Desc.starts_with(kHiddenDoc)) return std::nullopt;
  if (c.Flags) {
    for (Flag* f : c.Flags->Sorted())
      if (!f->Usage.starts_with(kHiddenDoc)) d.Flags.push_back({f->Name, f->Usage});
  }
  for (const auto& s : c.Subcommands)
    if (auto sd = jsonDocsWalk(*s)) d.Subcommands.push_back(std::move(*sd));
  return d;
}

}  // namespace

base::Error printJSONDocs(Command& root) {
  commandDoc d = jsonDocsWalk(root).value_or(commandDoc{});
  auto j = base::json::Marshal(d);
  if (!j) return j.error();
  return ProcessStdout().WriteString(*j + "\n").err;
}

}  // namespace cmd::larkspire::cli
