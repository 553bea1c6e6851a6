// The JSON command reference (a lone --json-docs) and the engine-form docs (the root's flag), read
// with jq.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/brackwood/ostrel_run.h"

namespace {

using ostreltest::ostrel;
using ostreltest::Outcome;

// The root commands a user reaches: those of the reference's fixed order, and the others, sorted.
const std::vector<std::string> kReferenceOrder = {
    "up", "login", "down", "logout", "switch", "status", "device", "ip", "ping", "set", "version"};
const std::vector<std::string> kOtherCommands = {"completion", "dns",     "exit-node", "file",
                                                 "get",        "metrics", "nc",        "netcheck",
                                                 "ssh",        "wait",    "whoami",    "whois"};

// Runs jq with the program over the text; each output line is one element.
std::vector<std::string> jq(const std::string& text, const std::string& program) {
  ::testing::TmpName path("ostrel-docs-XXXXXX");
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  Outcome r = ostreltest::run("jq -r '" + program + "' " + std::string(path));
  unlink(path);
  EXPECT_EQ(r.status, 0) << program << ": " << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(OstrelDocs, LoneFlagWritesTheReference) {
  Outcome r = ostrel("", {"--json-docs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string& ref = r.out;
  EXPECT_TRUE(ref.starts_with("{\n  \"name\": \"ostrel\",\n  \"version\": \""))
      << ref.substr(0, 80);
  EXPECT_TRUE(ref.ends_with("}\n"));
  EXPECT_EQ(jq(ref, "keys_unsorted[]"),
            (Lines{"name", "version", "summary", "docs", "commands", "other"}));
  EXPECT_EQ(jq(ref, ".summary, .docs"), (Lines{"Ostrel: your Devices on one private Network.",
                                               "https://panel.ostrel.net/docs/cli"}));

  // The commands of the fixed order, in that order; every other visible root command by name,
  // sorted. The engine-form docs list the same root commands.
  const Lines wantCommands = kReferenceOrder, wantOther = kOtherCommands;
  EXPECT_EQ(jq(ref, ".commands[].name"), wantCommands);
  EXPECT_EQ(jq(ref, ".other[]"), wantOther);
  Lines engineRoot = jq(ostrel("", {"--json-docs", "x"}).out, ".Subcommands[].Name");
  Lines all = wantCommands;
  all.insert(all.end(), wantOther.begin(), wantOther.end());
  std::sort(all.begin(), all.end());
  std::sort(engineRoot.begin(), engineRoot.end());
  EXPECT_EQ(engineRoot, all);
  EXPECT_EQ(ref.find("\"routecheck\""), std::string::npos);
  EXPECT_EQ(ref.find("\"debug\""), std::string::npos);

  // up: the product's flags, not the withheld ones; an empty default leaves the key out.
  Lines upFlags = jq(ref, ".commands[] | select(.name == \"up\") | .flags[].name");
  for (const char* n : {"audience", "client-id", "client-secret", "id-token", "host-routes"})
    EXPECT_EQ(std::find(upFlags.begin(), upFlags.end(), n), upFlags.end()) << n;
  EXPECT_NE(std::find(upFlags.begin(), upFlags.end(), "join-key"), upFlags.end());
  EXPECT_TRUE(std::is_sorted(upFlags.begin(), upFlags.end()));
  EXPECT_EQ(jq(ref,
               ".commands[] | select(.name == \"up\") | .flags[] | select(.name == "
               "\"hostname\") | has(\"default\")"),
            Lines{"false"});
  EXPECT_EQ(jq(ref,
               ".commands[] | select(.name == \"up\") | .flags[] | select(.name == "
               "\"accept-dns\") | .default"),
            Lines{"true"});
  EXPECT_EQ(jq(ref,
               ".commands[] | select(.name == \"up\") | .path, .examples[0].command, "
               "(.examples[0].output | @json)"),
            (Lines{"ostrel up", "sudo ostrel up",
                   "\"\\nTo add this Device to your Network, open\\n\\n\\t"
                   "https://panel.ostrel.net/connect#code=KQRP-ZNVX\\n\\nand check that the page "
                   "shows the code\\n\\n\\tKQRP-ZNVX\\n\\nthe sign-in was denied\""}));
  // login has no examples, so no key; ping's usage keeps its "<" and ">" unescaped.
  EXPECT_EQ(jq(ref, ".commands[] | select(.name == \"login\") | has(\"examples\")"),
            Lines{"false"});
  EXPECT_EQ(jq(ref, ".commands[] | select(.name == \"ping\") | .usage"),
            Lines{"ostrel ping <hostname-or-IP>"});
  EXPECT_NE(ref.find("<hostname-or-IP>"), std::string::npos);
  EXPECT_EQ(ref.find("\\u003c"), std::string::npos);

  EXPECT_EQ(jq(ref,
               ".commands[] | select(.name == \"switch\") | .examples[0].output, "
               "(.subcommands[] | select(.name == \"remove\") | .path, "
               "has(\"examples\"))"),
            (Lines{"ID  Network  Account", "ostrel switch remove", "false"}));
  Lines setFlags = jq(ref, ".commands[] | select(.name == \"set\") | .flags[].name");
  EXPECT_EQ(std::find(setFlags.begin(), setFlags.end(), "advertise-connector"), setFlags.end());
}

TEST(OstrelDocs, DumpHelpComesBeforeTheReference) {
  Outcome r = ostrel("LK_DUMP_HELP=1", {"--json-docs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("===\nOstrel: your Devices")) << r.out.substr(0, 80);
  const size_t ref = r.out.find("\n{\n  \"name\": \"ostrel\"");
  ASSERT_NE(ref, std::string::npos);
  EXPECT_EQ(r.out.find("===", ref), std::string::npos);
}

TEST(OstrelDocs, EngineFormIsCompactAndEscaped) {
  // The root runs with its flag set: further words are ignored.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json-docs", "nope"}, {"--json-docs=true", "x", "y"}}) {
    Outcome r = ostrel("", args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& d = r.out;
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 1);
    EXPECT_TRUE(d.ends_with("}\n"));
    EXPECT_TRUE(
        d.starts_with("{\"Name\":\"ostrel\",\"Desc\":\"For help on subcommands, add --help "
                      "after: \\\"ostrel status --help\\\". Reference: "
                      "https://panel.ostrel.net/docs/cli\",\"Subcommands\":["))
        << d.substr(0, 200);
    EXPECT_NE(d.find(". \\u003c( ostrel completion bash )"), std::string::npos);
    EXPECT_EQ(d.find('<'), std::string::npos);
    for (const char* gone : {"\"json-docs\"", "\"__complete\"", "\"routecheck\"", "\"debug\""})
      EXPECT_EQ(d.find(gone), std::string::npos) << gone;
    EXPECT_EQ(jq(d, ".Subcommands[] | select(.Name == \"completion\") | .Subcommands[].Name"),
              (Lines{"bash", "zsh", "fish", "powershell"}));
    // A command without long help takes its short help; without flags, no "Flags" key.
    EXPECT_EQ(jq(d, ".Subcommands[] | select(.Name == \"nc\") | .Desc, has(\"Flags\")"),
              (Lines{"Connect to a port on a host, connected to stdin/stdout", "false"}));
    EXPECT_EQ(jq(d, ".Flags[].Name"), Lines{"socket"});
  }
}

}  // namespace
