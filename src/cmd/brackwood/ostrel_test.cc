// The real ostrel program: usage texts byte for byte, exit statuses, flag errors and key masking.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/brackwood/ostrel_run.h"

namespace {

using ostreltest::ostrel;
using ostreltest::Outcome;

// Runs the built ostrel program through sh, a new process per call, and compares its exit status,
// standard output and standard error with expected texts. Those texts come from three places:
// constants like this one, upUsage, which assembles the flag lists of up and login for one OS, and
// golden files read by readGolden. Help and errors are expected on standard error, while the
// version text and the LK_DUMP_HELP walk go to standard output. The expected statuses follow one
// pattern: 0 for help, 1 for a wrong command or argument, 2 for a flag the parser refuses. The
// tests do not depend on each other's order; they share only constants and the cache in
// upFlagEntries.
const std::string kRootUsage =
    "Ostrel: your Devices on one private Network.\n"
    "\n"
    "USAGE\n"
    "  ostrel [flags] <subcommand> [command flags]\n"
    "\n"
    "For help on subcommands, add --help after: \"ostrel status --help\". Reference: "
    "https://panel.ostrel.net/docs/cli\n"
    "\n"
    "SUBCOMMANDS\n"
    "  up          Sign this Device in to its Network and connect\n"
    "  down        Disconnect from Ostrel\n"
    "  set         Change specified preferences\n"
    "  get         Show current preference values\n"
    "  login       Sign in to another Network and switch to it\n"
    "  logout      Sign this Device out and remove it from its Network\n"
    "  switch      Switch to another Network this machine is signed in to\n"
    "  netcheck    Print an analysis of local network conditions\n"
    "  ip          Show Ostrel IP addresses\n"
    "  device      Print this Device's ID, address, name and Panel\n"
    "  dns         Diagnose the internal DNS forwarder\n"
    "  status      Show state of ostreld and its connections\n"
    "  metrics     Show Ostrel metrics\n"
    "  ping        Ping a host at the Ostrel layer, see how it routed\n"
    "  nc          Connect to a port on a host, connected to stdin/stdout\n"
    "  ssh         SSH to an Ostrel machine\n"
    "  version     Print Ostrel version\n"
    "  file        Send or receive files\n"
    "  exit-node   Show machines on your Network configured as exit nodes\n"
    "  whois       Show the machine and user associated with an Ostrel IP (v4 or v6)\n"
    "  whoami      Show the machine and user identity of the current machine\n"
    "  wait        Wait for Ostrel interface/IPs to be ready for binding\n"
    "  completion  Shell tab-completion scripts\n"
    "\n"
    "FLAGS\n"
    "  --socket value\n"
    "    \tpath to ostreld socket\n";

// GoldenTable appends this text to each netcheck flag error, and the dump test searches for it
// whole, so a changed flag or default shows up in many rows at once. A flag with an empty default,
// such as --format, has no "(default ...)" part, while a zero value such as 0 or 0s is still
// printed.
const std::string kNetcheckUsage =
    "Print an analysis of local network conditions\n"
    "\n"
    "USAGE\n"
    "  ostrel netcheck\n"
    "\n"
    "FLAGS\n"
    "  --bind-address value\n"
    "    \tsend and receive connectivity probes using this locally bound IP address; default: "
    "OS-assigned\n"
    "  --bind-port value\n"
    "    \tsend and receive connectivity probes using this UDP port; default: OS-assigned "
    "(default 0)\n"
    "  --every value\n"
    "    \tif non-zero, do an incremental report with the given frequency (default 0s)\n"
    "  --format value\n"
    "    \toutput format; empty (for human-readable), \"json\" or \"json-line\"\n"
    "  --verbose, --verbose=false\n"
    "    \tverbose logs (default false)\n";

// The usage of dns: several short-usage lines, no defaults, and a link replaced.
const std::string kDNSUsage =
    "Diagnose the internal DNS forwarder\n"
    "\n"
    "USAGE\n"
    "  ostrel dns status [--all] [--json]\n"
    "  ostrel dns query [--json] <name> [type]\n"
    "\n"
    "The 'ostrel dns' subcommand provides tools for diagnosing the internal DNS\n"
    "forwarder (100.100.100.100).\n"
    "\n"
    "For more information about the DNS functionality built into Ostrel, refer to\n"
    "https://panel.ostrel.net/docs/cli\n"
    "\n"
    "SUBCOMMANDS\n"
    "  status  Print the current DNS status and configuration\n"
    "  query   Perform a DNS query\n";

// The flag entries of up and login, by name; each command's usage lists its own in name order.
const std::map<std::string, std::string>& upFlagEntries(const std::string& goos) {
  // The entries are built once per OS and kept for the life of the process. The first call for
  // "linux" finds an empty map and fills it; later calls return the filled one at the next check.
  static std::map<std::string, std::map<std::string, std::string>> byOS;
  auto& m = byOS[goos];
  if (!m.empty()) return m;
  // Adds a boolean flag, whose heading shows both ways to write it. b("qr", "show QR code for
  // login URLs", "false") gives "  --qr, --qr=false", then a line of four spaces, a tab, the usage
  // and " (default false)". The default is printed even when it is false.
  auto b = [&](const std::string& name, const std::string& usage, const std::string& def) {
    m[name] = "  --" + name + ", --" + name + "=false\n    \t" + usage + " (default " + def + ")\n";
  };
  // Adds a flag that takes a value. An empty def leaves the default part out, so "nickname" ends
  // right after its usage text, while "qr-format" ends with " (default auto)".
  auto t = [&](const std::string& name, const std::string& usage, const std::string& def = "") {
    m[name] = "  --" + name + " value\n    \t" + usage +
              (def.empty() ? "" : " (default " + def + ")") + "\n";
  };
  b("accept-dns", "accept DNS configuration from the admin panel", "true");
  t("accept-risk",
    "accept risk and skip confirmation for risk types: lose-ssh,mac-app-connector,all");
  // Outside the block at the end, this is the one entry that depends on the OS: the default is
  // true for windows and false otherwise.
  b("accept-routes", "accept routes advertised by other Ostrel nodes",
    goos == "windows" ? "true" : "false");
  b("advertise-connector", "advertise this node as an app connector", "false");
  b("advertise-exit-node", "offer to be an exit node for internet traffic for the Network",
    "false");
  t("advertise-routes",
    "routes to advertise to other nodes (comma-separated, e.g. \"10.0.0.0/8,192.168.0.0/24\") or "
    "empty string to not advertise routes");
  t("advertise-tags",
    "comma-separated ACL tags to request (e.g. \"tag:eng,tag:montreal,tag:ssh\"); the \"tag:\" "
    "prefix is optional and added automatically when omitted (e.g. \"eng,montreal,ssh\")");
  // The usage text lists audience, client-id, client-secret and id-token, although the JSON
  // reference must leave them out, as the docs test checks. The two lists therefore cannot be
  // generated from each other.
  t("audience",
    "Audience used when requesting an ID token from an identity provider for auth keys via "
    "workload identity federation");
  t("auth-key",
    "node authorization key; if it begins with \"file:\", then it's a path to a file containing "
    "the authkey");
  // The default is part of the usage sentence here, as it is for join-key and panel, so def stays
  // empty. Passing it as def too would add a second "(default ...)" to the expected text.
  t("client",
    "sign in as a user of another product: \"greywharf\" signs in with a Greywharf account; "
    "default $OSTREL_CLIENT");
  t("client-id", "Client ID used to generate authkeys via workload identity federation");
  t("client-secret",
    "Client Secret used to generate authkeys via OAuth; if it begins with \"file:\", then it's a "
    "path to a file containing the secret");
  t("exit-node",
    "Ostrel exit node (IP, base name, or auto:any) for internet traffic, or empty string to not "
    "use an exit node");
  b("exit-node-allow-lan-access",
    "allow direct access to the local network when routing traffic via an exit node", "false");
  b("force-reauth",
    "force reauthentication (WARNING: this may bring down the Ostrel connection and thus should "
    "not be done remotely over SSH or RDP)",
    "false");
  t("hostname", "hostname to use instead of the one provided by the OS");
  t("id-token",
    "ID token from the identity provider to exchange with the control server for workload "
    "identity federation; if it begins with \"file:\", then it's a path to a file containing the "
    "token");
  t("join-key",
    "add this Server with a Join key (ojoin-…), without a browser; \"file:PATH\" reads it from a "
    "file; default $OSTREL_JOIN_KEY");
  b("json", "output in JSON format (WARNING: format subject to change)", "false");
  t("login-server", "Coordinator URL, only to sign in without the Panel (the Panel sets it)");
  t("nickname", "short name for the account");
  t("panel", "Panel URL (default $OSTREL_PANEL, else https://panel.ostrel.net)");
  b("qr", "show QR code for login URLs", "false");
  t("qr-format", "QR code formatting (auto, ascii, large, small)", "auto");
  b("report-posture", "allow management plane to gather device posture information", "false");
  b("reset", "reset unspecified settings to their default values", "false");
  b("shields-up", "don't allow incoming connections", "false");
  b("ssh", "run an SSH server, permitting access per Network admin's declared policy", "false");
  // The default appears twice in the expected line, once inside the usage sentence and once as the
  // " (default 0s)" that def adds. Both belong to the text compared byte for byte.
  t("timeout",
    "maximum amount of time to wait for ostreld to enter a Running state; default (0s) blocks "
    "forever",
    "0s");
  // These entries exist for one side only: unattended for windows, the other four for any other
  // OS. Adding them last does not put them last in the usage, because the map sorts by name:
  // operator lands between nickname and panel.
  if (goos == "windows") {
    b("unattended",
      "run in \"Unattended Mode\" where Ostrel keeps running even after the current GUI user logs "
      "out (Windows-only)",
      "false");
  } else {
    t("operator", "Unix username to allow to operate on ostreld without sudo");
    b("snat-subnet-routes", "source NAT traffic to local routes advertised with --advertise-routes",
      "true");
    b("stateful-filtering",
      "apply stateful filtering to forwarded packets (subnet routers, exit nodes, and so on)",
      "false");
    t("netfilter-mode", "netfilter mode (one of on, nodivert, off)", "on");
  }
  // The reference stays valid after the call: byOS is static, and a std::map does not move its
  // elements when another OS is added.
  return m;
}

// Builds the whole expected usage of up, or of login when login is true, for the given OS: a fixed
// head ending in "FLAGS", then the entries of upFlagEntries that the command has. Both commands
// share one set of entries, so a flag text changed there changes both usages.
std::string upUsage(const std::string& goos, bool login) {
  std::string u =
      login ? "Sign in to another Network and switch to it\n\nUSAGE\n  ostrel login [flags]\n\n"
              "\"ostrel login\" signs this Device in to one more Network, as \"ostrel up\" does\n"
              "for the first one, and switches to it. The Networks signed in before stay\n"
              "signed in: list them and switch back with \"ostrel switch\". This machine is\n"
              "connected to one Network at a time.\n\nFLAGS\n"
            : "Sign this Device in to its Network and connect\n\nUSAGE\n  ostrel up [flags]\n\n"
              "\"ostrel up\" signs this Device in through the Panel. It prints a link and a\n"
              "QR code: open it, sign in and approve the Device. A Server joins without a\n"
              "browser: \"ostrel up --join-key ojoin-…\". A Greywharf user signs in with\n"
              "\"ostrel up --client greywharf\": the link then opens on Greywharf.\n\n"
              "Once signed in, \"ostrel up\" only reconnects after \"ostrel down\"; change\n"
              "settings with \"ostrel set\". Sign in to another Network with \"ostrel login\".\n\n"
              "FLAGS\n";
  for (const auto& [name, entry] : upFlagEntries(goos)) {
    // Flags that up has and login does not. The --reset row of the next test relies on this: login
    // must refuse the flag as not defined.
    const bool upOnly =
        name == "json" || name == "reset" || name == "force-reauth" || name == "accept-risk";
    // Each command skips what belongs to the other: login drops the four names above, up drops
    // nickname. Everything else appears in both.
    if ((login && upOnly) || (!login && name == "nickname")) continue;
    u += entry;
  }
  return u;
}

// Checks help and flag errors of up and login for both effective OSes. The expected text itself
// changes with the OS, so the rows are built inside the OS loop; ExpectUsageTable takes one table
// and uses it for both.
TEST(Ostrel, UpAndLoginUsageAndFlagErrors) {
  for (const std::string goos : {"windows", "linux"}) {
    const std::string up = upUsage(goos, false), login = upUsage(goos, true);
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string err;
    };
    // A refused flag gives one error line, then the full usage, with status 2. The --host-routes
    // row shows that a flag can be known to the parser yet absent from the usage. In the last row
    // --authkey counts as a second --auth-key, because the old name is rewritten first, and the
    // key is masked: the seven characters of "second2" become seven X.
    const Case cases[] = {
        {{"up", "--help"}, 0, up},
        {{"login", "-h"}, 0, login},
        // Flags the product layer adds may be repeated; the last value wins.
        {{"up", "--join-key=a", "--join-key=b", "--help"}, 0, up},
        {{"up", "--nope"}, 2, "flag provided but not defined: -nope\n" + up},
        {{"login", "--reset"}, 2, "flag provided but not defined: -reset\n" + login},
        {{"up", "--hostname=a", "--hostname", "b"},
         2,
         "invalid value \"b\" for flag -hostname: flag provided multiple times\n" + up},
        {{"up", "--host-routes=false"},
         2,
         "invalid boolean value \"false\" for -host-routes: unsupported value; only 'true' is "
         "allowed\n" +
             up},
        {{"up", "--timeout=soon"},
         2,
         "invalid value \"soon\" for flag -timeout: parse error\n" + up},
        {{"login", "--auth-key=lkauth-first1", "--authkey=lkauth-second2"},
         2,
         "invalid value \"lkauth-XXXXXXX\" for flag -auth-key: flag provided multiple times\n" +
             login},
    };
    for (const Case& c : cases) {
      std::string label = goos;
      for (auto& a : c.args) label += " " + a;
      SCOPED_TRACE(label);
      // Sets the OS whose flags the program shows, so both usages can be checked on one machine.
      // It must be the same goos that built the expected texts above.
      Outcome r = ostrel("LK_DEBUG_UP_FLAG_GOOS=" + goos, c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Ostrel, GoldenTable) {
  // These texts are the same for both OSes, so one table serves. Some neighbouring rows differ on
  // purpose: plain "help" prints the root usage but "help dns" is an unknown subcommand, and
  // ostrel without words exits 0 with its usage while dns without words exits 1 with one line.
  // Command names match in any case (NETCHECK), and flags take one or two dashes but not three.
  // Masking stops at an underscore: "k3y-Z_9" becomes "XXXXX_9", five characters hidden, the
  // hyphen among them.
  const std::vector<ostreltest::UsageCase> cases = {
      {{}, 0, kRootUsage},
      {{"--help"}, 0, kRootUsage},
      {{"-h"}, 0, kRootUsage},
      {{"help"}, 0, kRootUsage},
      {{"netcheck", "--help"}, 0, kNetcheckUsage},
      {{"NETCHECK", "-help"}, 0, kNetcheckUsage},
      {{"dns", "--help"}, 0, kDNSUsage},
      {{"dns"}, 1, "ostrel dns: missing subcommand: status, query\n"},
      {{"dns", "nope"}, 1, "ostrel dns: unknown subcommand: nope\n"},
      {{"serve"}, 1, "ostrel: unknown subcommand: serve\n"},
      {{"lock", "status"}, 1, "ostrel: unknown subcommand: lock\n"},
      {{"help", "dns"}, 1, "ostrel: unknown subcommand: help\n"},
      {{"netcheck", "--nope"}, 2, "flag provided but not defined: -nope\n" + kNetcheckUsage},
      {{"netcheck", "--every=soon"},
       2,
       "invalid value \"soon\" for flag -every: parse error\n" + kNetcheckUsage},
      {{"netcheck", "--verbose=maybe"},
       2,
       "invalid boolean value \"maybe\" for -verbose: parse error\n" + kNetcheckUsage},
      {{"netcheck", "--format"}, 2, "flag needs an argument: -format\n" + kNetcheckUsage},
      {{"netcheck", "---x"}, 2, "bad flag syntax: ---x\n" + kNetcheckUsage},
      {{"netcheck", "--format=json", "--format", "x"},
       2,
       "invalid value \"x\" for flag -format: flag provided multiple times\n" + kNetcheckUsage},
      {{"netcheck", "--verbose", "--verbose"},
       2,
       "invalid boolean flag verbose: flag provided multiple times\n" + kNetcheckUsage},
      {{"--socket=/a", "--socket=/b"},
       2,
       "invalid value \"/b\" for flag -socket: flag provided multiple times\n" + kRootUsage},
      // Commands defined at start print their flag errors unrebranded; the usage text is the
      // rebranded tree's.
      {{"netcheck", "--every=larkspire"},
       2,
       "invalid value \"larkspire\" for flag -every: parse error\n" + kNetcheckUsage},
      // An auth key quoted back by the parser or in an error line is masked.
      {{"netcheck", "--bind-port", "lkauth-k3y-Z_9"},
       2,
       "invalid value \"lkauth-XXXXX_9\" for flag -bind-port: parse error\n" + kNetcheckUsage},
      {{"lkauth-0123abc"}, 1, "ostrel: unknown subcommand: lkauth-XXXXXXX\n"},
  };
  // Runs every row twice, once per OS, and also requires standard output to be empty, for help as
  // well as for errors.
  ostreltest::ExpectUsageTable(cases);
}

// The commands the product withholds are built into the tree but cannot be named.
TEST(Ostrel, WithheldCommandsAreUnknown) {
  for (const char* name :
       {"appc-routes", "bugreport", "cert", "configure", "drive", "funnel", "id-token", "licenses",
        "lock", "serve", "service", "syspolicy", "systray"}) {
    // The --help shows that the name is looked up first: a withheld command must answer with the
    // unknown-subcommand line and status 1, not with its usage and 0.
    Outcome r = ostrel("", {name, "--help"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, std::string("ostrel: unknown subcommand: ") + name + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// With LK_DUMP_HELP=1 and no arguments the program prints the usage of the whole tree, each text
// after a "===" line. This is the case where usage goes to standard output and standard error
// stays empty.
TEST(Ostrel, DumpHelpWalksTheTreeOnStandardOutput) {
  Outcome r = ostrel("LK_DUMP_HELP=1", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Pins the start of the walk: root, then up, then down, the order of the SUBCOMMANDS list in
  // kRootUsage. No OS is set for this run, and the up text expected is the windows one, with
  // --unattended.
  EXPECT_TRUE(r.out.starts_with("===\n" + kRootUsage + "===\n" + upUsage("windows", false) +
                                "===\nDisconnect from Ostrel\n"))
      << r.out;
  // Each command's usage in the tree's order.
  size_t at = 0;
  // Searches for the three usages in tree order, each from where the one before was found. The
  // pattern includes the "===" line on both sides, so a usage with extra text at its end does not
  // match.
  for (const std::string& usage : {upUsage("windows", true), kNetcheckUsage, kDNSUsage}) {
    const size_t next = r.out.find("===\n" + usage + "===\n", at);
    EXPECT_NE(next, std::string::npos) << usage;
    // Keeps the start of the match, not its end, because the closing "===" line is also the
    // opening one of the next usage; skipping it would lose a usage that follows directly. After a
    // failed search the old position stays, so the remaining usages are still checked.
    at = next == std::string::npos ? at : next;
  }
  // The dns subcommands come before ping: depth first.
  EXPECT_LT(r.out.find("ostrel dns query [--json]"), r.out.find("USAGE\n  ostrel ping"));
}

// Netcheck has neither of the flags tried here, so the parser refuses them and its error line
// shows the name it was given. That makes the rewriting visible without starting a sign-in.
TEST(Ostrel, LegacyFlagNamesAreRewrittenBeforeParsing) {
  // The rewritten name reaches the parser (which then names it, the key masked).
  Outcome r = ostrel("", {"netcheck", "--authkey=lkauth-abc"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -auth-key\n")) << r.err;
  // The rewriting also applies to a name with a single dash and with a value after "=".
  r = ostrel("", {"netcheck", "-posture-checking=true"});
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -report-posture\n")) << r.err;
  // Only a whole name is rewritten: "authkeys" begins with the old name "authkey" but reaches the
  // parser unchanged.
  r = ostrel("", {"netcheck", "--authkeys"});
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -authkeys\n")) << r.err;
}

}  // namespace

namespace {

// The lone version flags run the version command: its text on standard output, exit 0; its JSON
// is the version record, one tab per level, "daemonLong" only with --daemon.
TEST(Ostrel, VersionFlagsAndJSON) {
  // This output is the reference for the flag runs below, so the test stops here if the command
  // fails; comparing against a failed run would prove nothing.
  const Outcome plain = ostrel("", {"version"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The leading line break and two spaces require the label to start an indented line after the
  // first one. The values are not compared, since they change with the build.
  EXPECT_NE(plain.out.find("\n  long version: "), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\n  ostrel commit: "), std::string::npos) << plain.out;
  for (const char* flag : {"--version", "-V"}) {
    const Outcome r = ostrel("", {flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, plain.out) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  const Outcome js = ostrel("", {"version", "--json"});
  ASSERT_EQ(js.status, 0) << js.err;
  // The start and end of the JSON fix its layout: majorMinorPatch comes first, cap comes last
  // without a comma, and one line break follows the brace. The cap number is part of the check, so
  // raising it in the program means changing it here.
  EXPECT_TRUE(js.out.starts_with("{\n\t\"majorMinorPatch\": \"")) << js.out;
  EXPECT_TRUE(js.out.ends_with("\t\"cap\": 148\n}\n")) << js.out;
  EXPECT_EQ(js.out.find("daemonLong"), std::string::npos);
  EXPECT_EQ(js.out.find("upstream"), std::string::npos);

  // The flag is accepted by the parser, so this is a failure of the command itself: status 1 and a
  // single line, without the usage text that follows a flag error.
  const Outcome up = ostrel("", {"version", "--upstream"});
  EXPECT_EQ(up.status, 1);
  EXPECT_EQ(up.err, "fetching latest version not supported in this build\n");
  const Outcome extra = ostrel("", {"version", "x"});
  EXPECT_EQ(extra.err, "too many non-flag arguments: [\"x\"]\n");
}

// Argument errors of the small commands come before any daemon call (none runs here).
TEST(Ostrel, SmallCommandArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Each row breaks the argument count or subcommand of one command; whois is tried with none and
  // with two, since it takes exactly one peer. These errors give status 1 and one line. Leftover
  // words are quoted as a list, so x is shown as ["x"].
  const Case cases[] = {
      {{"whois"}, 1, "missing argument, expected one peer\n"},
      {{"whois", "100.64.0.1", "100.64.0.2"}, 1, "too many arguments, expected at most one peer\n"},
      {{"whoami", "x"}, 1, "too many arguments, expected none\n"},
      {{"wait", "x"}, 1, "unexpected arguments: [\"x\"]\n"},
      {{"metrics", "nope"}, 1, "ostrel metrics: unknown subcommand: nope\n"},
      {{"metrics", "write"}, 1, "usage: ostrel metrics write <path>\n"},
      {{"set", "extra"}, 1, "too many non-flag arguments: [\"extra\"]\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = ostrel("", c.args);
    // The first word labels a failure, so a row must have at least one argument. The two whois
    // rows share a label and are told apart by the expected text.
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

}  // namespace

namespace {

// Returns the whole golden file as a string. If it cannot be opened, the result is "missing " and
// the path, so the comparison in the test below fails and names the file instead of the test
// crashing.
std::string readGolden(const std::string& name) {
  std::string path = std::string(LK_TESTDATA) + "/cmds/" + name, s;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return "missing " + path;
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), f)) > 0;) s.append(buf.data(), n);
  fclose(f);
  return s;
}

// The usage of the settings, profile, device and small commands, byte for byte, for both
// effective OSes (testdata/cmds/<os>-<command>.txt); help exits 0 with the text on standard
// error.
TEST(Ostrel, GoldenUsageOfTheCommands) {
  // Each entry is the list of words that names one command, two words for a subcommand. A new
  // entry needs a golden file for windows and one for linux. The usages of up and login are not
  // here; upUsage builds them.
  const std::vector<std::string> cmds[] = {{"set"},
                                           {"get"},
                                           {"down"},
                                           {"logout"},
                                           {"switch"},
                                           {"switch", "remove"},
                                           {"device"},
                                           {"whois"},
                                           {"whoami"},
                                           {"wait"},
                                           {"version"},
                                           {"metrics"},
                                           {"metrics", "print"},
                                           {"metrics", "write"}};
  for (const char* goos : {"windows", "linux"}) {
    for (const auto& c : cmds) {
      std::string file = std::string(goos) + "-";
      // A hyphen follows the OS and underscores join the words: {"switch", "remove"} on linux
      // gives linux-switch_remove.txt, and {"set"} on windows gives windows-set.txt.
      for (size_t i = 0; i < c.size(); i++) file += (i ? "_" : "") + c[i];
      file += ".txt";
      // Copies the words because cmds is used again for the second OS, and --help must not end up
      // in the file name.
      std::vector<std::string> args = c;
      args.push_back("--help");
      Outcome r = ostrel(std::string("LK_DEBUG_UP_FLAG_GOOS=") + goos, args);
      EXPECT_EQ(r.status, 0) << file;
      EXPECT_EQ(r.err, readGolden(file)) << file;
    }
  }
}

}  // namespace
