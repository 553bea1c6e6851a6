// The completion engine over a tree of its own: walking, flag names and values, subcommands,
// argument completers, clean-up and failures.
#include <stdexcept>

#include <gtest/gtest.h>

#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"

namespace cmd::larkspire::cli::ffcomplete {
namespace {

using Words = std::vector<std::string>;

// Owns a small command tree together with the variables its flags write to. The tree is the last
// field, so it is destroyed before those variables. Each command exercises a different part of the
// engine: flags beside a subcommand and a completer, flag help texts, a completed flag value, a
// completer that throws and one that returns an error.
struct testTree {
  bool json = false, list = false, v = false;
  std::string socket, proto, secret, exitNode;
  std::unique_ptr<Command> root = std::make_unique<Command>();

  static std::shared_ptr<Command> cmd(std::string name, std::string help) {
    auto c = std::make_shared<Command>();
    c->Name = std::move(name);
    c->ShortHelp = std::move(help);
    return c;
  }

  testTree() {
    root->Name = "prog";
    root->Flags = std::make_unique<FlagSet>("prog", ErrorHandling::kExit);
    root->Flags->StringVar(&socket, "socket", "", "path to the socket");

    auto sw = cmd("switch", "Switch profiles");
    sw->Flags = std::make_unique<FlagSet>("switch", ErrorHandling::kExit);
    sw->Flags->BoolVar(&json, "json", false, "output in JSON");
    sw->Flags->BoolVar(&list, "list", false, "list profiles");
    sw->Subcommands = {cmd("remove", "Remove a profile")};
    // The four entries exercise the clean-up the table expects: the first passes unchanged, the
    // second loses what follows its newline, the third has no word before its tab and is dropped,
    // and the fourth shows how many arguments arrived, the word being completed included.
    Args(sw, [](const Words& args) {
      Candidates c{
          {"p1\tfirst", "p2\tsecond\nthird", "\tno word", "n=" + std::to_string(args.size())},
          compshell::ShellCompDirectiveNoFileComp};
      return base::Result<Candidates>(c);
    });

    auto whois = cmd("whois", "");
    whois->Flags = std::make_unique<FlagSet>("whois", ErrorHandling::kExit);
    // The table expects the backquotes gone and the second line cut, which gives "the protocol to
    // ask for".
    whois->Flags->StringVar(&proto, "proto", "", "the `protocol` to ask for\nsecond line");
    whois->Flags->BoolVar(&v, "v", false, "verbose");
    // The HIDDEN: prefix is cut from the description, yet the flag itself is still offered.
    whois->Flags->StringVar(&secret, "secret", "", "HIDDEN: a hidden flag");

    auto get = cmd("get", "Get a setting");
    get->Flags = std::make_unique<FlagSet>("get", ErrorHandling::kExit);
    get->Flags->StringVar(&exitNode, "exit-node", "", "exit node");
    Flag(*get->Flags, "exit-node", Fixed({"a", "ab", "b"}));

    auto boom = cmd("boom", "Faults");
    // The exception must come back as the request's error, "panic: kaput", and not escape from
    // Complete.
    Args(boom, [](const Words&) -> base::Result<Candidates> { throw std::runtime_error("kaput"); });
    auto fail = cmd("fail", "Fails");
    Args(fail, [](const Words&) -> base::Result<Candidates> {
      return base::Unexpected(base::NewError("nope"));
    });

    root->Subcommands = {sw, whois, get, boom, fail};
    // Runs once the whole tree is attached, since it is handed just the root; the rows that expect
    // "flag provided multiple times" depend on it.
    noDupFlagify(*root);
  }
};

TEST(Complete, Table) {
  // Flag names come first, then subcommands in the order they were attached. A command without
  // help, such as whois, gets no tab.
  const Words rootWords = {"--socket\tpath to the socket",
                           "switch\tSwitch profiles",
                           "whois",
                           "get\tGet a setting",
                           "boom\tFaults",
                           "fail\tFails"};
  // Flags, then subcommands, then the completer's words. It is n=1 because the empty word to
  // complete is the one argument passed.
  const Words switchWords = {"--json\toutput in JSON",
                             "--list\tlist profiles",
                             "remove\tRemove a profile",
                             "p1\tfirst",
                             "p2\tsecond",
                             "n=1"};
  struct Case {
    Words args;
    bool flags, descs;
    Words want;
    int directive;
    std::string err;  // when the request fails
  };
  // A positional word ends the flag names: switch, x and an empty word give n=2 and no --json.
  // Flag names and subcommands are filtered by the typed word but the completer's words are not,
  // so "re" still gets p1 and p2. Boolean values follow the typed case, so --json=F gives FALSE.
  const Case cases[] = {
      {{}, true, true, rootWords, 0, ""},
      {{""}, true, true, rootWords, 0, ""},
      {{"switch", ""}, true, true, switchWords, 4, ""},
      {{"SWITCH", ""}, true, true, switchWords, 4, ""},
      {{"switch", ""}, true, false, {"--json", "--list", "remove", "p1", "p2", "n=1"}, 4, ""},
      // Without show flags an empty word gets no flag names, "-" still does.
      {{"switch", ""}, false, false, {"remove", "p1", "p2", "n=1"}, 4, ""},
      {{"switch", "-"}, false, false, {"--json", "--list", "p1", "p2", "n=1"}, 4, ""},
      {{"switch", "--json", ""}, true, false, {"--list", "remove", "p1", "p2", "n=1"}, 4, ""},
      {{"switch", "x", ""}, true, false, {"remove", "p1", "p2", "n=2"}, 4, ""},
      {{"switch", "--", "--json", ""}, true, false, {"remove", "p1", "p2", "n=2"}, 4, ""},
      {{"switch", "re"}, true, false, {"remove", "p1", "p2", "n=1"}, 4, ""},
      // A word without dashes never gets a bare flag name.
      {{"switch", "js"}, true, false, {"--json", "p1", "p2", "n=1"}, 4, ""},
      {{"whois", "-"},
       true,
       true,
       {"--proto\tthe protocol to ask for", "--secret\ta hidden flag", "-v\tverbose"},
       0,
       ""},
      {{"whois", "--"}, true, false, {"--proto", "--secret", "--v"}, 0, ""},
      {{"whois", ""}, true, false, {"--proto", "--secret", "-v"}, 0, ""},
      {{"whois", "--p"}, true, false, {"--proto"}, 0, ""},
      {{"switch", "--json="}, true, true, {"true", "false"}, 0, ""},
      {{"switch", "--json=F"}, true, true, {"FALSE"}, 0, ""},
      {{"switch", "-json=1"}, true, true, {"1"}, 0, ""},
      {{"switch", "--json=x"}, true, true, {}, 0, ""},
      {{"whois", "--proto="}, true, true, {}, 0, ""},
      {{"whois", "--nope=1"}, true, true, {}, 0, ""},
      // A flag that takes a value, typed last: its value is what is completed.
      {{"whois", "--proto", ""}, true, true, {}, 0, ""},
      {{"get", "--exit-node", ""}, false, true, {"a", "ab", "b"}, 4, ""},
      {{"get", "--exit-node=a"}, true, true, {"a", "ab"}, 4, ""},
      {{"get", "--exit-node", "b", ""}, true, false, {}, 0, ""},
      {{"whois", "--nope=1", ""},
       true,
       true,
       {},
       1,
       "whois flag parsing: flag provided but not defined: -nope"},
      {{"switch", "--json", "--json", ""},
       true,
       true,
       {},
       1,
       "switch flag parsing: invalid boolean flag json: flag provided multiple times"},
      {{"--socket", "/s", "--socket=/t", ""},
       true,
       true,
       {},
       1,
       "prog flag parsing: invalid value \"/t\" for flag -socket: flag provided multiple times"},
      {{"fail", ""}, true, true, {}, 1, "completing fail args: nope"},
      {{"boom", ""}, true, true, {}, 1, "panic: kaput"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label + (c.flags ? " flags" : "") + (c.descs ? " descs" : ""));
    // Each row gets a fresh tree, because completing parses the earlier words into the flags and a
    // flag set by one row would count as a repeat in the next.
    testTree t;
    auto r = Complete(*t.root, c.args, c.flags, c.descs);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().String(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ(r->words, c.want);
    EXPECT_EQ(r->directive, c.directive);
  }
}

// 63 is 1+2+4+8+16+32, the six flags together, listed in rising order of value; 64 is the first
// value with a bit outside them.
TEST(Complete, DirectiveText) {
  const std::pair<int, std::string> cases[] = {
      {0, "ShellCompDirectiveDefault"},
      {1, "ShellCompDirectiveError"},
      {6, "ShellCompDirectiveNoSpace | ShellCompDirectiveNoFileComp"},
      {63,
       "ShellCompDirectiveError | ShellCompDirectiveNoSpace | ShellCompDirectiveNoFileComp | "
       "ShellCompDirectiveFilterFileExt | ShellCompDirectiveFilterDirs | "
       "ShellCompDirectiveKeepOrder"},
      {64, "ERROR: unexpected ShellCompDirective value: 64"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(compshell::DirectiveString(d), want);
}

TEST(Complete, FixedAndLastArg) {
  EXPECT_EQ(LastArg({}), "");
  EXPECT_EQ(LastArg({"a", "b"}), "b");
  // The last argument alone selects: "sk" matches skip and sk, which keep their list order, and
  // "x" is ignored.
  auto r = Fixed({"skip", "overwrite", "rename", "sk"})({"x", "sk"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->words, (Words{"skip", "sk"}));
  EXPECT_EQ(r->directive, 4);
}

TEST(CompleteDeathTest, FlagOfAnUnknownName) {
  FlagSet fs("x", ErrorHandling::kContinue);
  // The set is made with kContinue, so the exit has to come from Flag itself.
  EXPECT_DEATH(Flag(fs, "nope", Fixed({})), "ffcomplete.Flag: flag nope not found");
}

}  // namespace
}  // namespace cmd::larkspire::cli::ffcomplete
