/*
 * Pins the exact text and outcomes of the command-line frame: argument rewriting, key masking,
 * usage texts, flag parsing, the order of the command tree and the errors a run returns. Many
 * tests feed a table of inputs to one function and compare whole strings, so a changed space or
 * word fails them. Tests that produce output catch it in buffers. FrameTest does so through the
 * global Stdout and Stderr and adds commands through rootCmdHook, so it has to undo all three
 * after each test.
 */
#include "cmd/larkspire/cli/cli.h"

#include <gtest/gtest.h>

namespace cmd::larkspire::cli {
namespace {

TEST(CleanUpArgs, RewritesLegacyNamesWherever) {
  struct Case {
    std::string in, want;
  };
  // Only the name before the first "=" is replaced, so a value with its own "=" survives:
  // "--authkey=lkauth-a=b" keeps "lkauth-a=b". One leading dash or two both come out as two. The
  // whole name must match, which is why "--authkeyx" and "--authkeys=1" pass through.
  const Case cases[] = {
      {"--authkey", "--auth-key"},
      {"-authkey", "--auth-key"},
      {"--authkey=lkauth-a=b", "--auth-key=lkauth-a=b"},
      {"-authkey=", "--auth-key="},
      {"--posture-checking", "--report-posture"},
      {"-posture-checking=false", "--report-posture=false"},
      {"--authkeyx", "--authkeyx"},
      {"--authkeys=1", "--authkeys=1"},
      {"authkey", "authkey"},
      {"---authkey", "---authkey"},
      {"--auth-key=k", "--auth-key=k"},
  };
  std::vector<std::string> in, want;
  for (const Case& c : cases) {
    in.push_back(c.in);
    want.push_back(c.want);
  }
  EXPECT_EQ(CleanUpArgs(in), want);  // every position, same length
}

TEST(MaskAuthKeys, MasksTheKeyRunAfterEveryPrefix) {
  struct Case {
    std::string in, want;
  };
  // The masked run takes letters, digits and dashes and stops at anything else: "abC-123" gives
  // seven X and "_rest" stays. A second prefix inside a run belongs to the run, so
  // "lkauth-lkauth-x" keeps one prefix and masks the eight characters of "lkauth-x". The prefix is
  // matched with its case.
  const Case cases[] = {
      {"lkauth-abC-123_rest", "lkauth-XXXXXXX_rest"},
      {"a lkauth-1 b lkauth-22\n", "a lkauth-X b lkauth-XX\n"},
      {"lkauth-", "lkauth-"},
      {"lkauth-lkauth-x", "lkauth-XXXXXXXX"},
      {"lkauthx-abc", "lkauthx-abc"},
      {"LKAUTH-abc", "LKAUTH-abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskAuthKeys(c.in), c.want) << c.in;
}

TEST(Usage, FlagEntriesDefaultsAndHiddenMarks) {
  Command c;
  c.Name = "x";
  c.ShortUsage = "a\nb";
  // The mark works differently by place: a long help loses the mark and is still printed, whereas
  // a flag whose usage carries it is left out of the list.
  c.LongHelp = "HIDDEN: long";
  c.Flags = std::make_unique<FlagSet>("x", ErrorHandling::kExit);
  bool on = false;
  std::string s;
  int64_t n = 0;
  c.Flags->BoolVar(&on, "on", true, "turn on");
  // The back-quoted word becomes the value's placeholder and loses its quotes in the text. The
  // empty default prints no "(default ...)", and the entry comes before "on" although it was
  // registered later.
  c.Flags->StringVar(&s, "name", "", "the `host` to use\nsecond line");
  c.Flags->IntVar(&n, "hid", 3, "HIDDEN: secret");
  EXPECT_EQ(usageFunc(c),
            "USAGE\n  a\n  b\n\nlong\n\nFLAGS\n"
            "  --name host\n    \tthe host to use\n    \tsecond line\n"
            "  --on, --on=false\n    \tturn on (default true)");
  // The only difference from the text above is the missing "(default true)"; the "--on=false"
  // form, which comes from the true default, stays.
  EXPECT_EQ(usageFuncNoDefaultValues(c),
            "USAGE\n  a\n  b\n\nlong\n\nFLAGS\n"
            "  --name host\n    \tthe host to use\n    \tsecond line\n"
            "  --on, --on=false\n    \tturn on");

  // Only a hidden flag: the heading stays, without entries. Hidden subcommands count for the
  // heading but are not listed.
  Command d;
  d.Name = "d";
  d.Flags = std::make_unique<FlagSet>("d", ErrorHandling::kExit);
  d.Flags->IntVar(&n, "hid", 3, "HIDDEN: secret");
  auto hidden = std::make_shared<Command>();
  hidden->Name = "h";
  hidden->LongHelp = "HIDDEN: x";
  d.Subcommands = {hidden};
  EXPECT_EQ(usageFunc(d), "USAGE\n  d\n\nSUBCOMMANDS\n\nFLAGS");
}

TEST(Usage, LibraryDefaultListsEverything) {
  Command c;
  c.Name = "device";
  c.ShortHelp = "Manage";
  c.LongHelp = "HIDDEN: more";
  c.Flags = std::make_unique<FlagSet>("device", ErrorHandling::kContinue);
  bool j = false;
  std::string s, q;
  base::Duration d;
  c.Flags->BoolVar(&j, "json", false, "as JSON");
  c.Flags->StringVar(&s, "panel", "", "the Panel");
  c.Flags->StringVar(&q, "to", "", "send to `addr`");
  c.Flags->DurationVar(&d, "wait", base::Duration(), "how long");
  auto sub = std::make_shared<Command>();
  sub->Name = "list";
  sub->ShortHelp = "List";
  sub->LongHelp = "HIDDEN: x";
  c.Subcommands = {sub};
  // The library's own usage function knows nothing of the hidden mark and prints it as plain text.
  // The help column starts two spaces after the longest entry, "-panel string", so the shorter
  // entries are padded to the same width.
  EXPECT_EQ(DefaultUsageFunc(c),
            "DESCRIPTION\n  Manage\n\nUSAGE\n  device\n\nHIDDEN: more\n\n"
            "SUBCOMMANDS\n  list  List\n\n"
            "FLAGS\n"
            "  -json=false    as JSON\n"
            "  -panel string  the Panel\n"
            "  -to addr       send to addr\n"
            "  -wait 0s       how long\n");
}

TEST(FlagSet, ValueSyntax) {
  FlagSet fs("t", ErrorHandling::kContinue, nullptr);
  base::io::Buffer out;
  // Failing parses report to the set's output as well as returning an error; the buffer keeps that
  // text out of the test's log.
  fs.SetOutput(&out);
  int64_t n = 0;
  bool b = false;
  base::Duration d;
  fs.IntVar(&n, "n", 0, "");
  fs.BoolVar(&b, "b", false, "");
  fs.DurationVar(&d, "d", base::Duration(), "");
  struct Case {
    std::vector<std::string> args;
    int64_t n;
    bool b;
    int64_t dMs;
    std::string err;
  };
  // Integers take base prefixes: 0x1f is 31, 0o17 is 15 and -0b101 is -5. 1h30m is 90 minutes, or
  // 5400000 ms, and a duration without a unit is refused. After "--" the "-b" is a plain argument,
  // so b stays false. 9223372036854775808 is one more than an int64_t holds, which is reported as
  // out of range rather than as a parse error.
  const Case cases[] = {
      {{"-n", "0x1f", "--b", "--d=1h30m", "rest"}, 31, true, 5400000, ""},
      {{"--n=0o17", "-b=F"}, 15, false, 0, ""},
      {{"-n=-0b101", "--", "-b"}, -5, false, 0, ""},
      {{"-n=9223372036854775808"},
       0,
       false,
       0,
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=1x"}, 0, false, 0, "invalid value \"1x\" for flag -n: parse error"},
      {{"-d=5"}, 0, false, 0, "invalid value \"5\" for flag -d: parse error"},
      {{"-b=yes"}, 0, false, 0, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-=x"}, 0, false, 0, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    // One flag set serves all the cases, and a parse writes only the flags it is given, so values
    // left from the previous case have to be cleared.
    n = 0, b = false, d = base::Duration();
    base::Error err = fs.Parse(c.args);
    EXPECT_EQ(err ? err.String() : "", c.err) << c.args[0];
    if (c.err.empty()) {
      EXPECT_EQ(n, c.n);
      EXPECT_EQ(b, c.b);
      EXPECT_EQ(d.Milliseconds(), c.dMs);
    }
  }
  EXPECT_EQ(fs.Parse({"-h"}), ErrHelp);
  // A lone "-" is an argument, not a flag. Parsing stops there, so "-n=1" stays among the
  // arguments.
  EXPECT_EQ(fs.Parse({"-", "-n=1"}), base::Error());
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"-", "-n=1"}));
}

TEST(Tree, WalkOrderAndFullCmd) {
  std::unique_ptr<Command> root = newRootCmd();
  std::vector<std::string> seen;
  walkCommands(*root, [&](const cmdWalk& w) {
    // Records each command's full name with its depth: the root has no parents, and "switch
    // remove" has two, the root and switch. Parents are expected ahead of their subcommands.
    seen.push_back(fullCmd(*root, *w.cmd) + "/" + std::to_string(w.parents.size()));
    // Returning false at ping makes it the last command visited.
    return w.cmd->Name != "ping";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"larkspire/0",
                                            "larkspire up/1",
                                            "larkspire down/1",
                                            "larkspire set/1",
                                            "larkspire get/1",
                                            "larkspire login/1",
                                            "larkspire logout/1",
                                            "larkspire switch/1",
                                            "larkspire switch remove/2",
                                            "larkspire configure/1",
                                            "larkspire configure kubeconfig/2",
                                            "larkspire syspolicy/1",
                                            "larkspire syspolicy list/2",
                                            "larkspire syspolicy reload/2",
                                            "larkspire netcheck/1",
                                            "larkspire routecheck/1",
                                            "larkspire ip/1",
                                            "larkspire dns/1",
                                            "larkspire dns status/2",
                                            "larkspire dns query/2",
                                            "larkspire status/1",
                                            "larkspire metrics/1",
                                            "larkspire metrics print/2",
                                            "larkspire metrics write/2",
                                            "larkspire ping/1"}));
  Command stray;
  stray.Name = "stray";
  // A command that is not in the tree has no path to build, so its own name comes back alone.
  EXPECT_EQ(fullCmd(*root, stray), "stray");
}

// A tree with a "continue" command, a terminal command without a run function, and an auth
// key flag, run in process with the frame's writers captured.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Stdout = &out_;
    Stderr = &err_;
    rootCmdHook = [this](Command& root) {
      auto dev = std::make_shared<Command>();
      dev->Name = "device";
      // The hook runs during RunWithContext, after Stderr has been swapped, so this flag set
      // reports to err_.
      dev->Flags = std::make_unique<FlagSet>("device", ErrorHandling::kContinue, Stderr);
      dev->Flags->BoolVar(&json_, "json", false, "as JSON");
      dev->Exec = [](const base::Context&, const std::vector<std::string>&) {
        return base::Error();
      };
      auto bare = std::make_shared<Command>();
      bare->Name = "bare";
      root.Subcommands.push_back(dev);
      root.Subcommands.push_back(bare);
    };
  }
  // The hook captures this and the writers point at members, so leaving any of them set would let
  // a later test reach a destroyed fixture.
  void TearDown() override {
    rootCmdHook = nullptr;
    Stdout = &ProcessStdout();
    Stderr = &ProcessStderr();
  }
  base::io::Buffer out_, err_;
  bool json_ = false;
};

TEST_F(FrameTest, OutcomesOfParsing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // "" for success; "exit N" for a parse that ends the process
  };
  // A bad flag on device, which uses kContinue, returns as a wrapped error, while the same kind of
  // mistake on ping becomes exit status 2. "DNS Query" shows that command names match in any
  // letter case.
  const Case cases[] = {
      {{"device", "--help"}, ""},
      {{"device", "--json=2"},
       "error parsing commandline arguments: invalid boolean value \"2\" for -json: parse error"},
      {{"bare"}, "terminal command (bare) doesn't define an Exec function"},
      {{"DNS", "Query", "-h"}, ""},
      {{"ping", "--nope"}, "exit 2"},
      {{"-V"}, ""},
      {{"--version"}, ""},
      {{"--json-docs", "dns", "query"}, "missing required argument: name"},
  };
  for (const Case& c : cases) {
    base::Error err = RunWithContext(base::Background(), c.args);
    // The exit status is looked for before the message, since a parse that asks for an exit also
    // arrives as an error.
    std::string got = !err              ? ""
                      : ExitStatus(err) ? "exit " + std::to_string(*ExitStatus(err))
                                        : err.String();
    EXPECT_EQ(got, c.err) << c.args[0];
  }
}

// A command with an auth-key flag, prepared as the tree prepares its commands: the parser's
// message for a repeated key, and the usage after it, show the key masked.
TEST(PrepareTree, RepeatedAuthKeyIsMaskedInTheFlagError) {
  base::io::Buffer out;
  Command root;
  root.Name = "larkspire";
  root.Flags = std::make_unique<FlagSet>("larkspire", ErrorHandling::kContinue, &out);
  auto up = std::make_shared<Command>();
  up->Name = "up";
  up->Flags = std::make_unique<FlagSet>("up", ErrorHandling::kContinue, &out);
  std::string key;
  up->Flags->StringVar(&key, "auth-key", "", "node authorization key");
  up->Exec = [](const base::Context&, const std::vector<std::string>&) { return base::Error(); };
  root.Subcommands = {up};
  prepareTree(root);
  // CleanUpArgs turns "--authkey" into "--auth-key" first, so the parser sees the same flag twice.
  base::Error err =
      root.Parse(CleanUpArgs({"up", "--auth-key=lkauth-first1", "--authkey", "lkauth-Second-2"}));
  EXPECT_EQ(err.String(),
            "invalid value \"lkauth-Second-2\" for flag -auth-key: flag provided multiple times");
  EXPECT_EQ(key, "lkauth-first1");  // the first value was applied
  // Masking sits on the flag set's output, so the eight characters of "Second-2" show there as
  // eight X. The usage follows the message.
  EXPECT_EQ(out.String(),
            "invalid value \"lkauth-XXXXXXXX\" for flag -auth-key: flag provided multiple times\n"
            "USAGE\n  up\n\nFLAGS\n  --auth-key value\n    \tnode authorization key\n");
}

TEST(Fatalf, MasksKeysAndExits1) {
  // The call ends its process, so the macro runs it in a child and matches the pattern against the
  // child's standard error.
  EXPECT_EXIT(fatalf("bad key %s", "lkauth-abc12"), ::testing::ExitedWithCode(1),
              "^bad key lkauth-XXXXX\n");
}

TEST(TabAlign, ColumnsOverRunsOfLines) {
  // The widest cell, "  bbb", is five columns and two spaces follow it, so x and y both start
  // after seven.
  EXPECT_EQ(TabAlign("  a\tx\n  bbb\ty\n"), "  a    x\n  bbb  y\n");
  // The accented letter takes two bytes in UTF-8 but counts as one column, so its line gets three
  // spaces, not two.
  EXPECT_EQ(TabAlign("  é\tx\n  ab\ty\n"), "  é   x\n  ab  y\n");
  EXPECT_EQ(TabAlign(""), "");
}

}  // namespace
}  // namespace cmd::larkspire::cli
