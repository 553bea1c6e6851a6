// Shell completion through the real ostrel: the completion commands' usage, the request protocol,
// the debug file, the generated scripts, and bash, zsh and fish completing with those scripts.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/json/json.h"
#include "client/local/local.h"
#include "cmd/brackwood/ostrel_run.h"
#include "safesocket/safesocket.h"
#include "types/key/node.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/profiles.h"

namespace {

using ostreltest::ostrel;
using ostreltest::Outcome;

// Checks completion in layers: the usage texts, the raw answers of "completion __complete", the
// generated scripts as text, and at last those scripts loaded into bash, fish and zsh. An answer
// is one candidate per line, with a tab and a description unless --descs=false, closed by a colon
// and a directive number. In the request tables a refused request answers ":1", exits with 1 and
// explains itself on standard error. Candidates that depend on a daemon are tested against
// StandInDaemon, which must be alive while ostrel runs; the shell tests use only commands that
// need none.
const std::string kOptsFlags =
    "FLAGS\n"
    "  --descs, --descs=false\n"
    "    \tInclude flag, subcommand, and other descriptions in completions (default true)\n"
    "  --flags, --flags=false\n"
    "    \tSuggest flag completions with subcommands (default true)\n";

// The title says "bash shell", "zsh shell" and "fish shell" but plain "powershell", hence the
// special case. The flags part is the same for every shell.
std::string scriptUsage(const std::string& shell, const std::string& usage) {
  return "Generate " + shell + (shell == "powershell" ? "" : " shell") +
         " completion script\n\nUSAGE\n  " + usage + "\n\n" + kOptsFlags;
}

// Expected for bare "completion" as well as for "completion --help", both with status 0: leaving
// out the shell is not an error. The $(...) and ${...} parts are literal text of the help, not
// expanded.
const std::string kCompletionUsage =
    "Shell tab-completion scripts\n"
    "\n"
    "USAGE\n"
    "  ostrel completion <shell> [--flags] [--descs]\n"
    "\n"
    "To load completions:\n"
    "\n"
    "Bash:\n"
    "\n"
    "  $ . <( ostrel completion bash )\n"
    "\n"
    "  # To load completions for each session, execute once:\n"
    "  # Linux:\n"
    "  $ ostrel completion bash > /etc/bash_completion.d/ostrel\n"
    "  # macOS:\n"
    "  $ ostrel completion bash > $(brew --prefix)/etc/bash_completion.d/ostrel\n"
    "\n"
    "Zsh:\n"
    "\n"
    "  # If shell completion is not already enabled in your environment,\n"
    "  # you will need to enable it.  You can execute the following once:\n"
    "\n"
    "  $ echo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
    "\n"
    "  # To load completions for each session, execute once:\n"
    "  $ ostrel completion zsh > \"${fpath[1]}/_ostrel\"\n"
    "\n"
    "  # You will need to start a new shell for this setup to take effect.\n"
    "\n"
    "fish:\n"
    "\n"
    "  $ ostrel completion fish | source\n"
    "\n"
    "  # To load completions for each session, execute once:\n"
    "  $ ostrel completion fish > ~/.config/fish/completions/ostrel.fish\n"
    "\n"
    "PowerShell:\n"
    "\n"
    "  PS> ostrel completion powershell | Out-String | Invoke-Expression\n"
    "\n"
    "  # To load completions for every new session, run:\n"
    "  PS> ostrel completion powershell > ostrel.ps1\n"
    "  # and source this file from your PowerShell profile.\n"
    "\n"
    "SUBCOMMANDS\n"
    "  bash        Generate bash shell completion script\n"
    "  zsh         Generate zsh shell completion script\n"
    "  fish        Generate fish shell completion script\n"
    "  powershell  Generate powershell completion script\n";

TEST(OstrelCompletion, GoldenTable) {
  // Each row gives the arguments, the exit status and the expected text. In the --nope row the
  // same message comes twice, once ahead of the usage and once after it behind "error parsing
  // commandline arguments: ", and the status is 1.
  const std::vector<ostreltest::UsageCase> cases = {
      {{"completion"}, 0, kCompletionUsage},
      {{"completion", "--help"}, 0, kCompletionUsage},
      {{"completion", "bash", "--help"}, 0, scriptUsage("bash", ". <( ostrel completion bash )")},
      {{"completion", "zsh", "-h"}, 0, scriptUsage("zsh", ". <( ostrel completion zsh )")},
      {{"completion", "fish", "--help"}, 0, scriptUsage("fish", "ostrel completion fish | source")},
      {{"completion", "powershell", "--help"},
       0,
       scriptUsage("powershell", "ostrel completion powershell | Out-String | Invoke-Expression")},
      {{"completion", "__complete", "--help"},
       0,
       "Tab-completion suggestions for interactive shells\n\nUSAGE\n  ostrel completion "
       "__complete -- <args to complete...>\n\n" +
           kOptsFlags},
      // The completion commands' flag sets hand their errors to the frame.
      {{"completion", "zsh", "--nope"},
       1,
       "flag provided but not defined: -nope\n" +
           scriptUsage("zsh", ". <( ostrel completion zsh )") +
           "error parsing commandline arguments: flag provided but not defined: -nope\n"},
  };
  ostreltest::ExpectUsageTable(cases);
}

// The requests a script sends, answered without a daemon.
TEST(OstrelCompletion, Requests) {
  struct Case {
    std::vector<std::string> args;  // after "completion __complete"
    std::string out;
    // Rows that stop after out rely on these defaults: they demand a clean exit and nothing on
    // standard error.
    int status = 0;
    std::string err = {};
  };
  // What netcheck still offers once --verbose has been given: that flag is missing here, while the
  // row completing a lone "-" lists it too.
  const std::string netcheckFlags =
      "--bind-address\tsend and receive connectivity probes using this locally bound IP "
      "address; default: OS-assigned\n"
      "--bind-port\tsend and receive connectivity probes using this UDP port; default: "
      "OS-assigned\n"
      "--every\tif non-zero, do an incremental report with the given frequency\n"
      "--format\toutput format; empty (for human-readable), \"json\" or \"json-line\"\n";
  // The last word after "--" is the one being completed, so a trailing empty word asks for what
  // may come next. Command names match in any letter case (NETCHECK), and a boolean value follows
  // the case typed: "--verbose=" offers true and false, "--verbose=F" offers FALSE.
  const Case cases[] = {
      {{"--", "NETCHECK", "--v"}, "--verbose\tverbose logs\n:0\n"},
      {{"--", "netcheck", "--verbose", ""}, netcheckFlags + ":0\n"},
      {{"--descs=false", "--", "netcheck", "-"},
       "--bind-address\n--bind-port\n--every\n--format\n--verbose\n:0\n"},
      {{"--descs=false", "--", "dns", "status", "--"}, "--all\n--json\n:0\n"},
      {{"--", "dns", "q"}, "query\tPerform a DNS query\n:0\n"},
      {{"--flags=false", "--", "dns", ""},
       "status\tPrint the current DNS status and configuration\nquery\tPerform a DNS query\n:0\n"},
      {{"--", "ping", "--verbose="}, "true\nfalse\n:0\n"},
      {{"--", "ping", "--verbose=F"}, "FALSE\n:0\n"},
      // A dangling flag that takes a value: its value, which nothing completes.
      {{"--", "ping", "--timeout", ""}, ":0\n"},
      {{"--", "completion", "_"},
       "__complete\tTab-completion suggestions for interactive shells\n:0\n"},
      {{"--", "netcheck", "--nope=1", ""},
       ":1\n",
       1,
       "netcheck flag parsing: flag provided but not defined: -nope\n"},
      {{"--", "netcheck", "--verbose", "--verbose", ""},
       ":1\n",
       1,
       "netcheck flag parsing: invalid boolean flag verbose: flag provided multiple times\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    // The brackets keep an empty last word visible in a failure's trace, as in [--][dns][].
    for (auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    std::vector<std::string> args = {"completion", "__complete"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = ostrel("", args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }

  // No words: an empty word at the root, with its flags, every command and completion last.
  Outcome r = ostrel("", {"completion", "__complete", "--"});
  EXPECT_EQ(r.status, 0);
  // Only the two ends of the list and one hidden command are compared, so a command added in
  // between does not break the test.
  EXPECT_TRUE(
      r.out.starts_with("--json-docs\tprint JSON-encoded docs for all subcommands and "
                        "flags\n--socket\tpath to ostreld socket\nup\t"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\ncompletion\tShell tab-completion scripts\n:0\n")) << r.out;
  // Completion offers hidden commands too.
  EXPECT_NE(
      r.out.find("\nroutecheck\tPrint a reachability report for routes with multiple paths\n"),
      std::string::npos)
      << r.out;

  // ping's completer asks the daemon for the peers: without one the request fails in band.
  r = ostrel("", {"completion", "__complete", "--", "ping", ""});
  EXPECT_EQ(r.status, 1);
  // Standard output still carries a directive line, so a script that reads only that stream can
  // tell the failure from an empty list.
  EXPECT_EQ(r.out, ":1\n");
  // Only the prefix is fixed; what follows it is the text of the failed daemon call.
  EXPECT_TRUE(r.err.starts_with("completing ping args: ")) << r.err;
}

// A fresh directory that is removed with its contents when the object goes. Do not copy it: the
// copy's destructor would delete the directory under the original. The constructor uses EXPECT_NE
// because gtest's ASSERT macros return from the function, which a constructor does not allow.
class TempDir {
 public:
  TempDir() {
    ::testing::TmpName t("ostrel-complete-XXXXXX");
    EXPECT_NE(mkdtemp(t), nullptr);
    path = t;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A file that cannot be opened reads as an empty string, so a caller's search for text in it fails
// as an ordinary expectation.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stand-in daemon on the default pipe of a private stand-in root: two profiles, and two peers of
// which one offers to be an exit node.
class StandInDaemon {
 public:
  StandInDaemon() {
    // Must come before Listen, so that the pipe is made under the private root, and must stay set
    // while ostrel runs, so that it looks for the pipe in the same place.
    setenv("LK_WINAPI_ROOT", root_.path.c_str(), 1);
    // One profile has only a DomainName and the other only a DisplayName; the expected network
    // names "home.mesh.test" and "Work" thus cover both sources.
    std::vector<vav::LoginProfile> ps(2);
    ps[0].ID = vav::ProfileID("p1a");
    ps[0].Name = "alice@example.com";
    ps[0].NetworkProfile.DomainName = "home.mesh.test";
    ps[1].ID = vav::ProfileID("p2b");
    ps[1].Name = "bob@example.com";
    ps[1].NetworkProfile.DisplayName = "Work";
    vav::ipnstate::Status st;
    st.BackendState = "Running";
    // Peer starts out empty and has to hold a map before it is dereferenced below.
    st.Peer.emplace();
    auto exit = std::make_shared<vav::ipnstate::PeerStatus>();
    // The name ends in a dot here, while the completion is expected without it:
    // "exit1.home.mesh.test".
    exit->DNSName = "exit1.home.mesh.test.";
    exit->ExitNodeOption = true;
    // ExitNodeOption is left alone for this peer, so its name must not turn up among the exit
    // nodes.
    auto plain = std::make_shared<vav::ipnstate::PeerStatus>();
    plain->DNSName = "laptop.home.mesh.test.";
    // The two keys differ in their first byte, which is enough to keep the peers as separate map
    // entries.
    const uint8_t k1[32] = {1}, k2[32] = {2};
    (*st.Peer)[types::key::NodePublicFromRaw32(k1)] = exit;
    (*st.Peer)[types::key::NodePublicFromRaw32(k2)] = plain;
    // The answers are built once, before the serving thread starts, and not changed afterwards, so
    // the handler can read them without a lock.
    current_ = base::json::Marshal(ps[0]).value_or("");
    all_ = base::json::Marshal(ps).value_or("");
    status_ = base::json::Marshal(st).value_or("");
    auto l = safesocket::Listen(client::local::kDefaultPipePath);
    EXPECT_TRUE(l) << l.error().String();
    // Without a listener no thread is started; the destructor's joinable() check allows for that.
    if (!l) return;
    listener_ = std::move(*l);
    // The handler runs on the serving thread and captures this, so the object has to stay where it
    // was built until that thread is joined.
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      w.Header().Set("Content-Type", "application/json");
      const std::string path = r.URL.Path;
      // Paths are compared whole: the list of profiles is the one with the trailing slash. Any
      // other path gets a 404.
      if (path == "/localapi/v0/profiles/current")
        (void)w.WriteString(current_);
      else if (path == "/localapi/v0/profiles/")
        (void)w.WriteString(all_);
      else if (path == "/localapi/v0/status")
        (void)w.WriteString(status_);
      else
        w.WriteHeader(404);
    };
    // Serve blocks, so it gets a thread of its own, started last, when everything the handler
    // reads is in place.
    serving_ = std::thread([this] { (void)srv_.Serve(*listener_); });
  }
  // Close makes Serve return, so it has to come before join, which would otherwise wait forever.
  // The variable is cleared last so that later tests in this process do not look for a daemon
  // under a removed root.
  ~StandInDaemon() {
    (void)srv_.Close();
    if (serving_.joinable()) serving_.join();
    unsetenv("LK_WINAPI_ROOT");
  }

 private:
  // Declared first and therefore destroyed last: the directory goes only after the server and the
  // listener.
  TempDir root_;
  std::string current_, all_, status_;
  std::unique_ptr<base::net::Listener> listener_;
  base::http::Server srv_;
  std::thread serving_;
};

TEST(OstrelCompletion, SwitchOffersProfilesAndSetOffersExitNodes) {
  StandInDaemon daemon;
  const std::string kProfiles =
      "p1a\np2b\nhome.mesh.test\nWork\nalice@example.com\nbob@example.com\n:4\n";
  struct Case {
    std::vector<std::string> args;  // after "completion __complete --descs=false --"
    std::string out;
  };
  // In the "--l" row the flags are narrowed by the typed prefix while the profiles still come
  // whole. The "--exit-node=" row gets the bare value back, without the flag's name in front.
  // Completing the command name "sw" ends in directive 0, the values in 4.
  const Case cases[] = {
      {{"sw"}, "switch\n:0\n"},
      // The flags and subcommand, then IDs, network names and account names (the shell filters
      // them by the word's prefix); no file names.
      {{"switch", ""}, "--json\n--list\nremove\n" + kProfiles},
      {{"switch", "--l"}, "--list\n" + kProfiles},
      {{"set", "--exit-node="}, "exit1.home.mesh.test\n:4\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    std::vector<std::string> args = {"completion", "__complete", "--descs=false", "--"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = ostrel("", args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST(OstrelCompletion, DebugFileIsOwnerOnly) {
  TempDir d;
  const std::string file = d.path + "/debug.log";
  Outcome r = ostrel("BASH_COMP_DEBUG_FILE=" + file, {"completion", "__complete", "--", "dns", ""});
  EXPECT_EQ(r.status, 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string log = readFile(file);
  EXPECT_NE(log.find("debug: "), std::string::npos) << log;
  // The log repeats words of the user's command line, which is why its mode matters.
  EXPECT_NE(log.find("completing \"\" for \"dns\""), std::string::npos) << log;
  // The candidates are on standard output only.
  EXPECT_EQ(r.out,
            "status\tPrint the current DNS status and configuration\nquery\tPerform a DNS "
            "query\n:0\n");

  // A debug file that cannot be opened, here for want of its directory, fails the whole request
  // instead of being skipped.
  r = ostrel("BASH_COMP_DEBUG_FILE=" + d.path + "/no/such/dir", {"completion", "__complete", "--"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("opening debug file: ")) << r.err;
}

TEST(OstrelCompletion, ScriptsCarryTheRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine, holds;
  };
  // The options given when a script is generated are written into the request it will send:
  // --descs=false or --flags=false appears there, and an option left out appears as true. The zsh
  // script has to begin with "#compdef", since compinit looks for that tag on a file's first line.
  const Case cases[] = {
      {{"completion", "bash"},
       "# Licence:",
       "requestComp=\"${words[0]} completion __complete --descs=true --flags=true --\""},
      {{"completion", "zsh"}, "#compdef ostrel", "compdef _ostrel ostrel"},
      {{"completion", "fish", "--descs=false"},
       "# Licence:",
       "\"$args[1] completion __complete --descs=false --flags=true --\""},
      {{"completion", "powershell", "--flags=false"},
       "# Licence:",
       "$RequestComp = \"$Program completion __complete --descs=true --flags=false -- "
       "$Arguments\""},
      {{"completion", "powershell"},
       "# Licence:",
       "Register-ArgumentCompleter -CommandName 'ostrel' -ScriptBlock ${__ostrelCompleterBlock}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Outcome r = ostrel("", c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(c.firstLine)) << r.out.substr(0, 200);
    EXPECT_NE(r.out.find(c.holds), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("@@"), std::string::npos);  // every placeholder filled
  }
  // The PowerShell script, which no shell here runs: the escaped characters and the directive
  // bits it tests.
  Outcome ps = ostrel("", {"completion", "powershell"});
  for (const char* s : {"$_ -replace '\\s|#|@|\\$|;|,|''|\\{|\\}|\\(|\\)|\"|`|\\||<|>|&','`$&'",
                        "($Directive -band 1)", "($Directive -band 2)", "($Directive -band 4)",
                        "($Directive -band 8)", "($Directive -band 16)", "($Directive -band 32)",
                        "' `\"`\"'", "\"PSNativeCommandArgumentPassing\")", "\"MenuComplete\""})
    EXPECT_NE(ps.out.find(s), std::string::npos) << s;
}

// Runs a shell command line (sh syntax) in a clean environment with ostrel first on PATH, and
// the extra assignments.
Outcome shell(const std::string& dir, const std::string& line, const std::string& extra = "") {
  // env -i drops the caller's variables, so neither the user's settings nor LK_WINAPI_ROOT reach
  // the shell; HOME and the XDG directories point into dir. The scripts call ostrel by name, hence
  // LK_BINDIR at the front of PATH. A shell that hangs is ended after 20 s, and timeout's status
  // 124 then fails the caller's check. dir is pasted in unquoted and must hold no blanks.
  std::string env = extra + " PATH=" + std::string(LK_BINDIR) + ":/usr/bin:/bin HOME=" + dir +
                    " XDG_CONFIG_HOME=" + dir + " XDG_DATA_HOME=" + dir + " XDG_CACHE_HOME=" + dir +
                    " TERM=dumb";
  return ostreltest::run("env -i " + env + " timeout 20 " + line);
}

// command -v is built into sh, so the check itself needs no other program. The tests skip
// themselves when it fails.
bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(OstrelCompletion, Bash) {
  if (!have("bash") || !std::filesystem::exists("/usr/share/bash-completion/bash_completion"))
    GTEST_SKIP() << "needs bash and bash-completion";
  TempDir d;
  // COMP_WORDS as bash splits the line: "=" is a word of its own.
  std::ofstream(d.path + "/t.bash") << R"(
source /usr/share/bash-completion/bash_completion
source <(ostrel completion bash)
comp() {
    COMP_LINE="$1"; COMP_POINT=${#COMP_LINE}; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    __ostrel_complete
    printf '%s|' "${COMPREPLY[@]}"; echo
}
comp "ostrel netc" ostrel netc
comp "ostrel netcheck --ver" ostrel netcheck --ver
comp "ostrel ping --verbose=F" ostrel ping --verbose = F
comp "ostrel dns q" ostrel dns q
COLUMNS=200 comp "ostrel dns " ostrel dns ""
comp "ostrel netcheck --nope=1 " ostrel netcheck --nope = 1 ""
)";
  const std::string debug = d.path + "/debug.log";
  // No terminal is involved: comp fills in the COMP_ variables that bash would set, calls the
  // script's completion function and prints COMPREPLY.
  Outcome r = shell(d.path, "bash --norc --noprofile " + d.path + "/t.bash",
                    "BASH_COMP_DEBUG_FILE=" + debug);
  EXPECT_EQ(r.status, 0) << r.err;
  // Each candidate is followed by "|". A single candidate comes bare, as it would be inserted into
  // the line, while several carry padded descriptions. "--verbose=F" gives only FALSE, because "="
  // splits the word. With no candidates printf still prints its format once, so the refused --nope
  // request shows as a lone "|".
  EXPECT_EQ(r.out,
            "netcheck|\n"
            "--verbose|\n"
            "FALSE|\n"
            "query|\n"
            "status  (Print the current DNS status and configuration)|query   (Perform a DNS "
            "query)|\n"
            "|\n");
  struct stat st {};
  ASSERT_EQ(stat(debug.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The refused request leaves its directive in the log, although the user sees no candidates.
  EXPECT_NE(readFile(debug).find("directive: 1"), std::string::npos);
}

TEST(OstrelCompletion, Fish) {
  if (!have("fish")) GTEST_SKIP() << "needs fish";
  TempDir d;
  // complete -C prints what fish would offer for a line, and "==" separates the answers. The
  // unnamed stream is destroyed at the end of the statement, so the script is written out and
  // closed before fish reads it.
  std::ofstream(d.path + "/t.fish") << R"(
ostrel completion fish | source
complete -C 'ostrel netc'
echo ==
complete -C 'ostrel netcheck --ver'
echo ==
complete -C 'ostrel ping --verbose=F'
echo ==
complete -C 'ostrel dns '
echo ==
complete -C 'ostrel netcheck --nope=1 '
echo ==
)";
  Outcome r = shell(d.path, "fish --no-config " + d.path + "/t.fish");
  EXPECT_EQ(r.status, 0) << r.err;
  // fish keeps "--verbose=F" as one word, so the whole "--verbose=FALSE" is expected, unlike in
  // bash. query comes before status, although ostrel sends them the other way round. The refused
  // request yields nothing, hence two "==" in a row.
  EXPECT_EQ(
      r.out,
      "netcheck\tPrint an analysis of local network conditions\n==\n"
      "--verbose\tverbose logs\n==\n"
      "--verbose=FALSE\n==\n"
      "query\tPerform a DNS query\nstatus\tPrint the current DNS status and configuration\n==\n"
      "==\n");
}

TEST(OstrelCompletion, Zsh) {
  // zsh completes only in its interactive line editor, which needs a terminal; pexpect supplies
  // one.
  if (!have("zsh") || std::system("python3 -c 'import pexpect' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs zsh and python3-pexpect";
  TempDir d;
  // Types each line with a tab at its end and reads what zsh made of the line.
  std::ofstream(d.path + "/t.py") << R"(
import os, pexpect
z = pexpect.spawn("zsh", ["-f", "-i"], encoding="utf-8", timeout=10, dimensions=(24, 200),
                  env=dict(os.environ, TERM="xterm"))
z.sendline("PS1='> '; autoload -U compinit; compinit -u -D; source <(ostrel completion zsh); print RE''ADY")
z.expect("READY")
z.expect("> ")
def tab(line, want):
    z.send(line + "\t")
    z.expect(want)
    z.send("\x15")  # kill the line
    z.sendline("print DO''NE")
    z.expect("DONE")
    z.expect("> ")
tab("ostrel netc", "netcheck")
tab("ostrel netcheck --ver", "--verbose")
tab("ostrel ping --verbose=F", "--verbose=FALSE")
tab("ostrel dns ", r"query\s+-- Perform a DNS query")
print("ok")
)";
  // The script types RE''ADY and DO''NE so that the echo of the typed line does not match: only
  // the printed result, with the quotes gone, reads READY or DONE. It also replaces the TERM=dumb
  // that shell() sets.
  Outcome r = shell(d.path, "python3 " + d.path + "/t.py");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // expect raises an exception when the wanted text does not come within 10 s, so "ok" is printed
  // only after all four lines were completed.
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
