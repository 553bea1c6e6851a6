// The real ostrel program: usage texts byte for byte, exit statuses, flag errors and key masking.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Outcome {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs ostrel with args (each single-quoted for sh) and the given environment assignments.
Outcome ostrel(const std::string& env, const std::vector<std::string>& args) {
  std::string cmd = "env " + env + " " + std::string(LK_BINDIR) + "/ostrel";
  for (const auto& a : args) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + q + "'";
  }
  char errPath[] = "/tmp/ostrel_errXXXXXX";
  int fd = mkstemp(errPath);
  close(fd);
  cmd += " 2>" + std::string(errPath);
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  FILE* e = fopen(errPath, "r");
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), e)) > 0;) r.err.append(buf.data(), n);
  fclose(e);
  unlink(errPath);
  return r;
}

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
    "  netcheck  Print an analysis of local network conditions\n"
    "  dns       Diagnose the internal DNS forwarder\n"
    "  ping      Ping a host at the Ostrel layer, see how it routed\n"
    "  nc        Connect to a port on a host, connected to stdin/stdout\n"
    "  ssh       SSH to a Ostrel machine\n"
    "\n"
    "FLAGS\n"
    "  --socket value\n"
    "    \tpath to ostreld socket\n";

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
    "The 'ostrel dns' subcommand diagnoses the internal DNS forwarder (100.100.100.100)\n"
    "of this node.\n"
    "\n"
    "For more information about the DNS functionality of Ostrel, visit\n"
    "https://panel.ostrel.net/docs/cli\n"
    "\n"
    "SUBCOMMANDS\n"
    "  status  Print the current DNS status and configuration\n"
    "  query   Perform a DNS query\n";

TEST(Ostrel, GoldenTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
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
  for (const char* goos : {"windows", "linux"}) {
    for (const Case& c : cases) {
      std::string label = std::string(goos);
      for (auto& a : c.args) label += " " + a;
      SCOPED_TRACE(label);
      Outcome r = ostrel(std::string("LK_DEBUG_UP_FLAG_GOOS=") + goos, c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Ostrel, DumpHelpWalksTheTreeOnStandardOutput) {
  Outcome r = ostrel("LK_DUMP_HELP=1", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("===\n" + kRootUsage + "===\n" + kNetcheckUsage + "===\n" +
                                kDNSUsage + "===\nPrint the current DNS status"))
      << r.out;
  // The dns subcommands come before ping: depth first.
  EXPECT_LT(r.out.find("ostrel dns query [--json]"), r.out.find("USAGE\n  ostrel ping"));
}

TEST(Ostrel, LegacyFlagNamesAreRewrittenBeforeParsing) {
  // The rewritten name reaches the parser (which then names it, the key masked).
  Outcome r = ostrel("", {"netcheck", "--authkey=lkauth-abc"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -auth-key\n")) << r.err;
  r = ostrel("", {"netcheck", "-posture-checking=true"});
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -report-posture\n")) << r.err;
  r = ostrel("", {"netcheck", "--authkeys"});
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -authkeys\n")) << r.err;
}

}  // namespace
