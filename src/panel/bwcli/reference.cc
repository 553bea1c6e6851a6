/*
 * Builds the command reference by running the CLI once with a hook that reads the finished command
 * tree, then writes it as JSON. The hook sorts the visible top-level commands into two groups:
 * those in a fixed list are described in full with their subcommands, the rest are listed by name.
 * Recorded examples are attached by command path. The run goes through the CLI's global hook and
 * output writers, so nothing else may use the CLI at the same time.
 */
#include "panel/bwcli/reference.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/defer.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/cli.h"
#include "panel/bwcli/bwcli.h"
#include "panel/bwconfig/bwconfig.h"
#include "version/version.h"

namespace panel::bwcli {
namespace {

namespace cli = cmd::larkspire::cli;

// Serves as both the order and the selection: a visible command that is not named here appears
// only in the list of other names. The array size must grow with the list.
constexpr std::array<std::string_view, 11> kReferenceOrder = {
    "up", "login", "down", "logout", "switch", "status", "device", "ip", "ping", "set", "version"};
// Matched by exact flag name on every described command, in addition to flags whose usage text
// carries the hidden mark.
constexpr std::string_view kReferenceHiddenFlags[] = {"audience", "client-id", "client-secret",
                                                      "id-token", "advertise-connector"};
constexpr std::string_view kHiddenMark = "HIDDEN: ";
constexpr std::string_view kCaptured = "Captured 2026-12-01 from ostrel 1.104.7 ";
// The engine lab's Panel, where the device example was recorded.
constexpr std::string_view kLabPanel = "http://10.20.0.2:8400";

// The key is the full command path, "ostrel status" and not "status", and must equal the path that
// command() builds. A key that fits no command is silently left out of the reference.
const std::map<std::string, std::vector<Example>>& examples() {
  // Built on the first call and kept for the life of the program, so the returned reference and
  // iterators into it stay valid.
  static const std::map<std::string, std::vector<Example>> m = [] {
    // One constant feeds both the link and the code shown below it, because the example text tells
    // the reader to compare the two.
    const std::string code = "KQRP-ZNVX";
    const std::string up = "\nTo add this Device to your Network, open\n\n\t" +
                           std::string(bwconfig::kBuiltinPanelURL) + "/connect#code=" + code +
                           "\n\nand check that the page shows the code\n\n\t" + code +
                           "\n\nthe sign-in was denied";
    const std::string never = std::string(kCaptured) + "on a Device that never signed in";
    std::map<std::string, std::vector<Example>> e;
    e["ostrel up"] = {{"sudo ostrel up", up,
                       std::string(kCaptured) +
                           "against a test Panel that answered as the Panel does, with the "
                           "complete link, and then denied the sign-in. A QR code of the link "
                           "follows the code; it is left out here."}};
    e["ostrel status"] = {{"ostrel status", "Logged out.", never + " (exit status 1)."}};
    e["ostrel switch"] = {
        {"ostrel switch --list", "ID  Network  Account", never + ": only the header."}};
    e["ostrel device"] = {
        {"ostrel device --json",
         "{\"device_id\":\"dev_6\",\"address\":\"100.64.0.6\",\"name\":\"qi\",\"panel\":\"" +
             std::string(kLabPanel) + "\"}",
         "From the engine lab (2026-11-28), on a Server installed with install.sh and joined "
         "with a Join key; the lab's Panel is " +
             std::string(kLabPanel) + "."},
        {"ostrel device", "this Device is not signed in: run 'sudo ostrel up'",
         never + " (exit status 1)."}};
    e["ostrel logout"] = {{"sudo ostrel logout", "Removed this Device from its Network.",
                           "From the engine lab (2026-11-28): the Panel removed the Device and "
                           "the Coordinator forgot it."}};
    e["ostrel version"] = {{"ostrel version",
                            "1.104.7-dev20261201\n"
                            "  ostrel commit: a21f1dde4c433c9ab9973158b4a0911afbcefb1b-dirty\n"
                            "  long version: 1.104.7-dev20261201-ta21f1dde4-dirty\n"
                            "  clang++ version: 16.0.6",
                            "Captured 2026-12-01 from a development build; a release prints its "
                            "own version and commit."}};
    return e;
  }();
  return m;
}

bool hidden(const cli::Command& c) {
  return c.LongHelp.starts_with(kHiddenMark) || c.ShortHelp.starts_with(kHiddenMark);
}

// Calls itself for subcommands and passes its own path down as the parent: "ostrel" gives "ostrel
// switch", which gives "ostrel switch remove".
Command command(const cli::Command& c, const std::string& parent) {
  Command r;
  r.name = c.Name;
  r.path = parent + " " + c.Name;
  // A command without a usage text shows its bare path instead.
  r.usage = c.ShortUsage.empty() ? r.path : c.ShortUsage;
  r.summary = std::string(cli::trimSpace(c.ShortHelp));
  r.description = std::string(cli::trimSpace(c.LongHelp));
  if (c.Flags) {
    for (cli::Flag* f : c.Flags->Sorted()) {
      if (f->Usage.starts_with(kHiddenMark)) continue;
      if (std::find(std::begin(kReferenceHiddenFlags), std::end(kReferenceHiddenFlags), f->Name) !=
          std::end(kReferenceHiddenFlags))
        continue;
      r.flags.push_back({f->Name, f->DefValue, f->Usage});
    }
  }
  // Looked up by whole path, so the examples of "ostrel switch" do not appear under its
  // subcommands.
  if (auto it = examples().find(r.path); it != examples().end()) r.examples = it->second;
  for (const auto& s : c.Subcommands)
    if (!hidden(*s)) r.subcommands.push_back(command(*s, r.path));
  return r;
}

// The position in the list, or the list's length for a name not in it: "login" gives 1, and an
// unlisted name gives 11. Callers use the length as the sign for "not listed".
size_t orderOf(std::string_view name) {
  return size_t(std::find(kReferenceOrder.begin(), kReferenceOrder.end(), name) -
                kReferenceOrder.begin());
}

}  // namespace

base::Result<Reference> BuildReference() {
  Reference ref;
  // Set by the hook alone. It tells a tree that was really read from a run that ended before the
  // hook was called, which would leave ref empty.
  bool built = false;
  cli::rootCmdHook = [&](cli::Command& root) {
    // Has to come first: the loop below must see the commands and texts as the product layer
    // leaves them.
    Install(root);
    built = true;
    ref.summary = root.ShortHelp;
    for (const auto& s : root.Subcommands) {
      if (hidden(*s)) continue;
      if (orderOf(s->Name) < kReferenceOrder.size())
        ref.commands.push_back(command(*s, "ostrel"));
      else
        ref.other.push_back(s->Name);
    }
  };
  // The hook refers to local variables of this function, so it must not stay installed after the
  // return. It is set to Install, not to whatever was there before.
  base::Defer restoreHook([] { cli::rootCmdHook = Install; });
  base::io::Writer* oldOut = cli::Stdout;
  base::io::Writer* oldErr = cli::Stderr;
  // The run is needed only for its call to the hook, so its result and anything it prints are
  // dropped.
  cli::Stdout = &base::io::Discard;
  cli::Stderr = &base::io::Discard;
  (void)cli::RunWithContext(base::Background(), {"__json_docs__"});
  if (!built) return base::Unexpected(base::NewError("the command tree was not built"));
  cli::Stdout = oldOut;
  cli::Stderr = oldErr;
  ref.name = "ostrel";
  ref.version = version::Short();
  ref.docs = CLIDocsURL();
  // The tree's own order is replaced by that of kReferenceOrder; every command here passed the
  // check in the hook, so each has a position in it.
  std::stable_sort(
      ref.commands.begin(), ref.commands.end(),
      [](const Command& a, const Command& b) { return orderOf(a.name) < orderOf(b.name); });
  std::sort(ref.other.begin(), ref.other.end());
  return ref;
}

base::Error WriteDocs(base::io::Writer& w) {
  auto ref = BuildReference();
  if (!ref) return ref.error();
  // HTML escaping is off so that usage texts such as "ostrel switch <id>" stay readable in the
  // file.
  auto j = base::json::MarshalIndent(*ref, "", "  ", {.escape_html = false});
  if (!j) return j.error();
  return w.WriteString(*j + "\n").err;
}

}  // namespace panel::bwcli
