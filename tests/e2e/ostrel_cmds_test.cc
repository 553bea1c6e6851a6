// The real ostrel's set, get, wait, metrics, version, whois and whoami against real daemons and
// the test coordination server: preferences read back from the daemon with jq, the get/set round
// trip through dash, wait against the TUN's addresses (ip -j addr), promtool over the metrics.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"
#include "testing/testusers.h"

namespace e2e {
namespace {

Outcome Ostrel(const Mesh& m, const Node& n, const std::string& args) {
  return Script(m, n, "$O " + args, n.Status(".Version"));
}

// jq -c expr over the daemon's preferences.
std::string Prefs(const Node& n, const std::string& expr) {
  return Sh(base::Sprintf(
      "curl -s --max-time 5 --unix-socket %s http://larkspire-localapi/localapi/v0/prefs | "
      "jq -c %s",
      q(n.Pipe()), q(expr)));
}

class OstrelCmds : public ::testing::Test {
 protected:
  void SetUp() override { LK_MESH_REQUIRE("curl", "jq", "dash", "promtool"); }
};

TEST_F(OstrelCmds, SetChangesOnlyWhatItNamesAndGetReadsItBack) {
  Mesh m({.Tag = "h7a", .Net = "10.87.1"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  ASSERT_TRUE(m.UpAll()) << m.Logs();

  // Without a preference flag: the usage, exit 0, nothing changed.
  const std::string before = Prefs(a, "del(.Config)");
  Outcome o = Ostrel(m, a, "set");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_TRUE(o.err.starts_with("Change specified preferences\n\nUSAGE\n  ostrel set [flags]\n"))
      << o.err;
  o = Ostrel(m, a, "set --accept-risk=all");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(Prefs(a, "del(.Config)"), before);

  // The exit node: an expression, cleared, and "auto:" alone read as a peer's name.
  struct ExitRow {
    std::string arg;
    int rc;
    std::string prefs;  // jq -c [.AutoExitNode, .ExitNodeIP]
  };
  const ExitRow exitRows[] = {
      {"--exit-node=auto:any", 0, R"(["any",""])"},
      {"--exit-node=", 0, R"(["",""])"},
      {"--exit-node=auto:", 1, R"(["",""])"},
  };
  for (const auto& r : exitRows) {
    o = Ostrel(m, a, "set " + r.arg);
    EXPECT_EQ(o.rc, r.rc) << r.arg << ": " << o.err;
    EXPECT_EQ(Prefs(a, "[.AutoExitNode // \"\", .ExitNodeIP // \"\"]"), r.prefs) << r.arg;
  }
  EXPECT_EQ(Ostrel(m, a, "set --exit-node=auto:").err,
            "invalid value \"auto:\" for --exit-node; must be IP or peer hostname\n");

  // Advertised routes: the exit-node offer joins and leaves a route list; a route change keeps
  // the offer.
  const struct {
    std::string args, routes;
  } routeRows[] = {
      {"--advertise-routes=10.0.0.0/8", R"(["10.0.0.0/8"])"},
      {"--advertise-exit-node", R"(["10.0.0.0/8","0.0.0.0/0","::/0"])"},
      {"--advertise-routes=10.1.0.0/16", R"(["0.0.0.0/0","::/0","10.1.0.0/16"])"},
      {"--advertise-exit-node=false", R"(["10.1.0.0/16"])"},
      {"--advertise-routes=", "null"},
  };
  for (const auto& r : routeRows) {
    o = Ostrel(m, a, "set " + r.args);
    EXPECT_EQ(o.rc, 0) << r.args << ": " << o.err;
    EXPECT_EQ(Prefs(a, ".AdvertiseRoutes"), r.routes) << r.args;
  }

  // Relay server settings: a port out of range changes nothing; endpoints lose duplicates and
  // are sorted.
  o = Ostrel(m, a, "set --relay-server-port=70000");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "failed to set relay server port: parsing \"70000\": value out of range\n");
  o = Ostrel(m, a,
             "set --relay-server-static-endpoints=192.0.2.9:7,[2001:db8::1]:40000,192.0.2.9:7");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(Prefs(a, ".RelayServerStaticEndpoints"), R"(["192.0.2.9:7","[2001:db8::1]:40000"])");
  o = Ostrel(m, a, "set --relay-server-static-endpoints=192.0.2.9");
  EXPECT_EQ(o.err,
            "failed to set relay server static endpoints: \"192.0.2.9\" is not a valid IP:port\n");
  EXPECT_EQ(Ostrel(m, a, "set --relay-server-port=4000").rc, 0);
  EXPECT_EQ(Prefs(a, ".RelayServerPort"), "4000");

  // get: the non-hidden settings of the effective OS in name order; a hidden one by name.
  o = Ostrel(m, a, "get");
  ASSERT_EQ(o.rc, 0) << o.err;
  std::vector<std::string> names;
  for (size_t p = 0; p < o.out.size();) {
    const size_t e = o.out.find('\n', p);
    names.push_back(o.out.substr(p, o.out.find(' ', p) - p));
    p = e == std::string::npos ? o.out.size() : e + 1;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "NAME", "accept-dns", "accept-routes", "advertise-connector", "advertise-exit-node",
                "advertise-routes", "auto-update", "exit-node", "exit-node-allow-lan-access",
                "hostname", "nickname", "relay-server-port", "relay-server-static-endpoints",
                "report-posture", "shields-up", "ssh", "unattended", "update-check", "webclient"}))
      << o.out;
  // Columns as wide as the longest name plus two.
  const std::string pad(std::string("relay-server-static-endpoints").size() + 2, ' ');
  EXPECT_TRUE(o.out.starts_with("NAME" + pad.substr(4) + "VALUE\n")) << o.out;
  EXPECT_NE(o.out.find("\nhostname" + pad.substr(8) + a.Name() + "\n"), std::string::npos) << o.out;
  EXPECT_EQ(Ostrel(m, a, "get sync").out, "false\n");
  EXPECT_EQ(Ostrel(m, a, "get relay-server-port").out, "4000\n");
  const struct {
    std::string args, err;
  } getErrors[] = {
      {"get a b", "too many arguments: [\"a\" \"b\"]\n"},
      {"get nope", "unknown setting \"nope\"; see \"ostrel set --help\" for valid settings\n"},
  };
  for (const auto& r : getErrors) {
    o = Ostrel(m, a, r.args);
    EXPECT_EQ(o.rc, 1) << r.args;
    EXPECT_EQ(o.err, r.err) << r.args;
  }
  // --json wins over --set-flags; keys sorted, the values typed.
  o = Ostrel(m, a, "get --set-flags --json");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(Sh("printf '%s' " + q(o.out) + " | jq -S .") + "\n", o.out);
  EXPECT_EQ(Sh("printf '%s' " + q(o.out) +
               " | jq -c '[.\"accept-dns\", .sync, .\"relay-server-port\", (keys|length)]'"),
            "[" + Prefs(a, ".CorpDNS") + ",null,\"4000\",18]");
  EXPECT_TRUE(o.out.starts_with("{\n  \"accept-dns\": ")) << o.out;

  // An exit node held by its ID alone reads as the peer's address; the set flags name it.
  ASSERT_TRUE(b.AdvertiseExitNode(true));
  const std::string bip = b.MeshIP();
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] { return Ostrel(m, a, "set --exit-node=" + bip).rc == 0; }, 30 * base::Second));
  EXPECT_EQ(Prefs(a, ".ExitNodeID != \"\""), "true");
  EXPECT_TRUE(testing::nettest::Eventually(
      [&] { return Prefs(a, ".ExitNodeIP // \"\"") == R"("")"; }, 10 * base::Second))
      << Prefs(a, ".");
  EXPECT_EQ(Ostrel(m, a, "get exit-node").out, bip + "\n");
  o = Ostrel(m, a, "get --set-flags");
  EXPECT_NE(o.out.find(" --exit-node=" + bip + " "), std::string::npos) << o.out;
  EXPECT_EQ(Ostrel(m, a, "set --exit-node= --accept-dns").rc, 0);
  o = Ostrel(m, a, "get --set-flags");
  EXPECT_TRUE(o.out.starts_with("--accept-dns --accept-routes=false ")) << o.out;
  EXPECT_NE(o.out.find(" --exit-node= "), std::string::npos) << o.out;

  // A host name that is no DNS name is refused, and the one set stays.
  const std::string hostBefore = Prefs(a, ".Hostname");
  EXPECT_NE(Ostrel(m, a, "set --hostname=" + q("it's a host")).rc, 0);
  EXPECT_EQ(Prefs(a, ".Hostname"), hostBefore);
  // The round trip: what get prints as set flags, given back to set through a shell, changes
  // nothing that get shows, also for a nickname with a blank and a quote.
  for (const std::string nick : {"", "it's a nickname"}) {
    if (!nick.empty()) ASSERT_EQ(Ostrel(m, a, "set --nickname=" + q(nick)).rc, 0);
    const std::string v = a.Status(".Version");
    const Outcome first = Script(m, a, "$O get; $O get --set-flags", v);
    const Outcome trip =
        Script(m, a, "dash -c \"$O set $($O get --set-flags)\" && $O get && $O get --set-flags", v);
    EXPECT_EQ(trip.rc, 0) << trip.err;
    EXPECT_EQ(trip.out, first.out) << nick;
  }
  EXPECT_EQ(Ostrel(m, a, "get nickname").out, "it's a nickname\n");
  EXPECT_EQ(Prefs(a, ".ProfileName"), R"("it's a nickname")");
}

// wait: against no daemon it gives up at its timeout; with a TUN it returns only once the
// node's address is on the interface; in userspace mode at Running with an address.
TEST_F(OstrelCmds, WaitForTheAddressOrTheTimeout) {
  Mesh m({.Tag = "h7b", .Net = "10.87.2"});
  ASSERT_TRUE(m.Setup());
  Node& t = *m.AddNode("tun");
  Node& u = *m.AddNode("user");

  const base::Time t0 = base::Now();
  const Outcome none = Script(m, t, "$O wait --timeout=5s", "");
  const base::Duration took = base::Now().Sub(t0);
  EXPECT_EQ(none.rc, 1);
  EXPECT_EQ(none.err, "context deadline exceeded\n");
  EXPECT_GE(took, 4500 * base::Millisecond);
  EXPECT_LT(took, 9 * base::Second);

  // Started before the login; at its end the address must already be on the TUN.
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(u.Start("--tun=userspace-networking"));
  Outcome tunWait, userWait;
  std::thread tw([&] {
    tunWait = Script(m, t, "$O wait --timeout=90s && ip -j addr show dev " + t.Tun(),
                     t.Status(".Version"));
  });
  std::thread uw([&] {
    userWait = Script(m, u, "$O wait --timeout=90s && echo waited", u.Status(".Version"));
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const bool upT = m.UpWith(t, "");
  const bool upU = m.UpWith(u, "--tun=userspace-networking");
  tw.join();
  uw.join();
  ASSERT_TRUE(upT && upU) << m.Logs();
  EXPECT_EQ(tunWait.rc, 0) << tunWait.err;
  const std::string ip = t.MeshIP();
  EXPECT_EQ(Sh("printf '%s' " + q(tunWait.out) + " | jq -r '.[].addr_info[] | select(.local == \"" +
               ip + "\") | .local'"),
            ip)
      << tunWait.out;
  EXPECT_EQ(userWait.rc, 0) << userWait.err;
  EXPECT_EQ(userWait.out, "waited\n");
  EXPECT_EQ(u.Status(".TUN"), "false");
}

// metrics, version, whois and whoami against a signed-in node and its peer.
TEST_F(OstrelCmds, MetricsVersionWhoisWhoami) {
  Mesh m({.Tag = "h7c", .Net = "10.87.3"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string version = a.Status(".Version");

  // print passes promtool and shows the product's prefix; write keeps the daemon's text, and
  // replaces the file whole (a new inode, mode 0644, nothing of the old content left).
  Outcome o = Ostrel(m, a, "metrics print");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(Sh("printf '%s' " + q(o.out) + " | promtool check metrics >/dev/null 2>&1; echo $?"),
            "0")
      << o.out;
  EXPECT_EQ(Ostrel(m, a, "metrics").out, o.out);
  const std::string prom = m.Dir() + "/node.prom";
  Sh("head -c 100000 /dev/zero | tr '\\0' x >" + prom + " && chmod 0600 " + prom);
  struct stat old {};
  ASSERT_EQ(stat(prom.c_str(), &old), 0);
  o = Ostrel(m, a, "metrics write " + q(prom));
  ASSERT_EQ(o.rc, 0) << o.err;
  struct stat now {};
  ASSERT_EQ(stat(prom.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old.st_ino);
  EXPECT_EQ(now.st_mode & 07777, 0644u);
  const std::string direct = Sh(base::Sprintf(
      "curl -s --max-time 5 --unix-socket %s http://larkspire-localapi/localapi/v0/usermetrics",
      q(a.Pipe())));
  const std::string written = Sh("cat " + q(prom));
  EXPECT_EQ(written.find('x'), std::string::npos);
  EXPECT_EQ(Sh("promtool check metrics <" + q(prom) + " >/dev/null 2>&1; echo $?"), "0");
  if (direct.find("larkspired_") != std::string::npos) {
    // The file names the metrics as metrics print shows them.
    EXPECT_EQ(written.find("larkspired_"), std::string::npos);
    EXPECT_EQ(Ostrel(m, a, "metrics print").out.find("larkspired_"), std::string::npos);
  }

  o = Ostrel(m, a, "version --daemon");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Client: 1.")) << o.out;
  EXPECT_TRUE(o.out.ends_with("\nDaemon: " + version + "\n")) << o.out;
  o = Ostrel(m, a, "version --daemon --json");
  EXPECT_EQ(Sh("printf '%s' " + q(o.out) + " | jq -r .daemonLong"), version);
  EXPECT_TRUE(o.out.find("\n\t\"daemonLong\": ") != std::string::npos) << o.out;

  // whoami: this node, with the current network; whois: the peer, without it.
  o = Ostrel(m, a, "whoami --json");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(Sh("printf '%s' " + q(o.out) + " | jq -c '[keys_unsorted, .Node.StableID]'"),
            "[[\"Node\",\"UserProfile\",\"CapMap\",\"CurrentLarknet\"]," +
                a.Status(".Self.ID | tojson") + "]");
  o = Ostrel(m, a, "whois --json " + b.MeshIP());
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(Sh("printf '%s' " + q(o.out) + " | jq -c '[keys_unsorted, .Node.StableID]'"),
            "[[\"Node\",\"UserProfile\",\"CapMap\"]," + b.Status(".Self.ID | tojson") + "]");
  o = Ostrel(m, a, "whois " + b.MeshIP());
  ASSERT_EQ(o.rc, 0) << o.err;
  const std::string bName = b.Status(".Self.DNSName | rtrimstr(\".\")");
  EXPECT_TRUE(o.out.starts_with("Machine:\n  Name:          " + bName + "\n  ID:            " +
                                b.Status(".Self.ID") + "\n  Addresses:     [" + b.MeshIP() + "/32"))
      << o.out;
  // A line without a cell ends a column block: the user's block is aligned by itself.
  EXPECT_NE(o.out.find("\nUser:\n  Name:     test@example.com\n  ID:       "), std::string::npos)
      << o.out;
  o = Ostrel(m, a, "whoami");
  EXPECT_TRUE(o.out.ends_with(
      "\nNetwork:\n  Name:                " + a.Status(".CurrentLarknet.Name") +
      "\n  RurerUZO Suffix:     " + a.Status(".CurrentLarknet.RurerUZOSuffix") + "\n"))
      << o.out;
  // An address with a port goes to the daemon as typed.
  o = Ostrel(m, a, "whois 100.64.0.99:22");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "peer not found\n");

  // Not signed in: no address to ask about.
  Node& idle = *m.AddNode("idle");
  ASSERT_TRUE(idle.Start());
  o = Ostrel(m, idle, "whoami");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "no current Ostrel IP address; state: NeedsLogin\n");
}

// jq -r expr over a LocalAPI answer of n.
std::string APIJQ(const Node& n, const std::string& path, const std::string& expr) {
  return Sh(base::Sprintf(
      "curl -s --max-time 5 --unix-socket %s http://larkspire-localapi/localapi/v0/%s | jq -r %s",
      q(n.Pipe()), path, q(expr)));
}

// Two profiles on one daemon: list, switch by ID and by name, remove one; down; device and
// logout on a device that never signed in to a Panel.
TEST_F(OstrelCmds, SwitchDownLogoutAndDevice) {
  Mesh m({.Tag = "h7d", .Net = "10.87.4"});
  ASSERT_TRUE(m.Setup());
  Node& a = *m.AddNode("alpha");
  // Both profiles come from ostrel, so that they belong to the user that runs it; the
  // coordination server hands every node the relay map.
  const std::string relay = Sh("printf '%s' " + q(m.RelayMapJSON()) + " | jq -c .VARUMap");
  ASSERT_TRUE(m.Admin("-f -X POST --data-binary " + q(relay) + " http://coord/varumap && echo ok")
                  .ends_with("ok"));
  ASSERT_TRUE(a.Start());
  ASSERT_EQ(
      Script(m, a, "$O up --login-server=" + q(m.ControlURL()) + " --auth-key=" + q(m.AuthKey()),
             a.Status(".Version"))
          .rc,
      0)
      << a.Log();
  const std::string firstID = APIJQ(a, "profiles/current", ".ID");
  const std::string firstName = APIJQ(a, "profiles/current", ".Name");

  // The argument errors end the command with status 1, the texts on standard output.
  const struct {
    std::string args;
    int rc;
    std::string out, err;
  } rows[] = {
      {"switch", 1, "usage: ostrel switch NAME\n", ""},
      {"switch a b", 1, "usage: ostrel switch NAME\n", ""},
      // An argument holds "json": standard output keeps the engine's words.
      {"switch --json", 1, "--json argument cannot be used with larkspire switch NAME\n", ""},
      {"switch nope", 1, "", "No profile named \"nope\"\n"},
      {"switch " + firstID, 0, "Already on account \"" + firstID + "\"\n", ""},
      {"device", 1, "", "this Device is not signed in: run 'sudo ostrel up'\n"},
      {"switch remove", 1, "", "usage: ostrel switch remove <id>\n"},
      {"switch remove nope", 1, "", "no Network \"nope\": see 'ostrel switch --list'\n"},
  };
  for (const auto& r : rows) {
    const Outcome o = Ostrel(m, a, r.args);
    EXPECT_EQ(o.rc, r.rc) << r.args << "\n" << o.err;
    EXPECT_EQ(o.out, r.out) << r.args;
    EXPECT_EQ(o.err, r.err) << r.args;
  }

  // A second profile (the same user at the same server named with a trailing slash).
  Outcome o = Ostrel(m, a,
                     "login --login-server=" + q(m.ControlURL() + "/") +
                         " --auth-key=" + q(m.AuthKey()) + " --nickname=second");
  ASSERT_EQ(o.rc, 0) << o.err;
  const std::string secondID = APIJQ(a, "profiles/current", ".ID");
  ASSERT_NE(secondID, firstID);
  const std::string larknet = APIJQ(a, "profiles/current", ".NetworkProfile.DomainName");

  o = Ostrel(m, a, "switch --list ignored");
  ASSERT_EQ(o.rc, 0) << o.err;
  const size_t w = std::max(firstID.size(), secondID.size()) + 2;
  const size_t wn = std::max<size_t>(larknet.size(), std::string("Network").size()) + 2;
  auto row = [&](const std::string& id, const std::string& net, const std::string& acct) {
    return id + std::string(w - id.size(), ' ') + net + std::string(wn - net.size(), ' ') + acct +
           "\n";
  };
  EXPECT_EQ(o.out, row("ID", "Network", "Account") + row(firstID, larknet, firstName) +
                       row(secondID, larknet, "second*"));
  o = Ostrel(m, a, "switch --list --json");
  EXPECT_EQ(
      Sh("printf '%s' " + q(o.out) + " | jq -c '[.[] | [keys_unsorted, .nickname, .selected]]'"),
      "[[[\"id\",\"nickname\",\"larknet\",\"account\",\"selected\"],\"" + firstName +
          "\",false],[[\"id\",\"nickname\",\"larknet\",\"account\",\"selected\"],"
          "\"second\",true]]")
      << o.out;
  EXPECT_TRUE(o.out.find("\"larknet\": ") != std::string::npos) << o.out;  // engine words kept

  // By ID, and back by name; the poll ends at Running.
  o = Ostrel(m, a, "switch " + firstID);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "Switching to account \"" + firstID + "\"\nSuccess.\n");
  EXPECT_EQ(APIJQ(a, "profiles/current", ".ID"), firstID);
  o = Ostrel(m, a, "switch second");
  EXPECT_EQ(o.out, "Switching to account \"second\"\nSuccess.\n") << o.err;
  EXPECT_EQ(APIJQ(a, "profiles/current", ".ID"), secondID);
  ASSERT_EQ(Ostrel(m, a, "switch " + firstID).rc, 0);

  o = Ostrel(m, a, "down x");
  EXPECT_EQ(o.err, "too many non-flag arguments: [\"x\"]\n");
  o = Ostrel(m, a, "logout x");
  EXPECT_EQ(o.err, "too many non-flag arguments: [\"x\"]\n");
  // down turns only WantRunning off; on a stopped node it says so and edits nothing.
  o = Ostrel(m, a, "down");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_EQ(Prefs(a, ".WantRunning"), "false");
  EXPECT_EQ(a.Status(".BackendState"), "Stopped");
  o = Ostrel(m, a, "down");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Ostrel was already stopped.\n");
  // Removing the other profile through the Panel route: it was never signed in to a Panel, so
  // nothing is printed.
  o = Ostrel(m, a, "switch remove " + secondID);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(APIJQ(a, "profiles/", "length"), "1") << APIJQ(a, "profiles/", ".");
  EXPECT_EQ(APIJQ(a, "profiles/", ".[0].ID"), firstID);

  // logout of a running node that never signed in to a Panel: the profile goes, nothing is
  // printed, and the node needs a log-in again.
  o = Ostrel(m, a, "up --login-server=" + q(m.ControlURL()));
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  ASSERT_TRUE(testing::nettest::Eventually([&] { return a.Status(".BackendState") == "Running"; },
                                           20 * base::Second))
      << a.Log();
  o = Ostrel(m, a, "logout");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_EQ(APIJQ(a, "profiles/", "length"), "0") << APIJQ(a, "profiles/", ".");
  EXPECT_EQ(a.Status(".BackendState"), "NeedsLogin");
}

// A device signed in through the test Panel: device prints who it is; switch remove of its
// profile removes it on the Panel, and says so; a Panel that refuses is reported.
TEST_F(OstrelCmds, DeviceAndSwitchRemoveWithThePanel) {
  Mesh m({.Tag = "h7e", .Net = "10.87.5"});
  ASSERT_TRUE(m.Setup());
  const std::string relay = Sh("printf '%s' " + q(m.RelayMapJSON()) + " | jq -c .VARUMap");
  ASSERT_TRUE(m.Admin("-f -X POST --data-binary " + q(relay) + " http://coord/varumap && echo ok")
                  .ends_with("ok"));
  TestPanel panel(m, 18057);
  panel.SetCredentials(m.ControlURL(), m.AuthKey());
  Node& n = *m.AddNode("pdev");
  n.SetEnv("OSTREL_PANEL_ALLOW=" + panel.URL());
  ASSERT_TRUE(n.Start());
  const std::string v = n.Status(".Version");

  // Sign in at the Panel and approve (bounded: the up ends by itself or by its timeout).
  Outcome up;
  std::thread t([&] {
    up = Script(m, n, "timeout 60 $O up --panel=" + q(panel.URL()) + " --hostname=pdev", v);
  });
  for (int i = 0; i < 120 && n.Status(".BackendState") != "Running"; i++) {
    panel.Admin("POST", "/sign-ins/approve");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  t.join();
  ASSERT_EQ(up.rc, 0) << up.err << n.Log();
  const std::string firstID = APIJQ(n, "profiles/current", ".ID");
  const std::string deviceID = APIJQ(n, "ostrel/device", ".device_id");
  ASSERT_FALSE(deviceID.empty());

  Outcome o = Ostrel(m, n, "device --json");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "{\"device_id\":\"" + deviceID + "\",\"address\":\"" + n.MeshIP() +
                       "\",\"name\":\"pdev\",\"panel\":\"" + panel.URL() + "\"}\n");
  o = Ostrel(m, n, "device");
  EXPECT_EQ(o.out, "Device ID  " + deviceID + "\nAddress    " + n.MeshIP() +
                       "\nName       pdev\nPanel      " + panel.URL() + "\n");
  EXPECT_EQ(Ostrel(m, n, "device extra").err, "too many non-flag arguments: [\"extra\"]\n");

  // A second profile, then the first removed by its ID: the Panel removes the device.
  o = Ostrel(m, n,
             "login --login-server=" + q(m.ControlURL() + "/") + " --auth-key=" + q(m.AuthKey()) +
                 " --nickname=second");
  ASSERT_EQ(o.rc, 0) << o.err;
  o = Ostrel(m, n, "switch remove " + firstID);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "Removed this Device from that Network.\n");
  EXPECT_EQ(panel.Admin("GET", "/devices").find(deviceID), std::string::npos)
      << panel.Admin("GET", "/devices");
  EXPECT_EQ(APIJQ(n, "profiles/", "length"), "1");
  // The second profile never signed in to the Panel: device says so.
  o = Ostrel(m, n, "device");
  EXPECT_EQ(o.err, "this Device is not signed in: run 'sudo ostrel up'\n");

  // A third profile signed in at the Panel, removed (it is the current one) while the Panel
  // refuses: forgotten here, the Panel's reason reported.
  Outcome login;
  std::thread lt([&] {
    login = Script(m, n, "timeout 60 $O login --panel=" + q(panel.URL()) + " --nickname=third", v);
  });
  for (int i = 0; i < 120 && APIJQ(n, "profiles/current", ".Name") != "third"; i++) {
    panel.Admin("POST", "/sign-ins/approve");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  lt.join();
  ASSERT_EQ(login.rc, 0) << login.err << n.Log();
  const std::string thirdID = APIJQ(n, "profiles/current", ".ID");
  panel.Admin("POST", "/override",
              R"({"method":"DELETE","path":"/api/v1/engine/device","status":503,"times":0})");
  o = Ostrel(m, n, "switch remove " + thirdID);
  EXPECT_EQ(o.rc, 1);
  EXPECT_TRUE(
      o.err.starts_with("forgot the Network here, but its Panel did not remove this "
                        "Device ("))
      << o.err;
  EXPECT_TRUE(o.err.ends_with("): remove it in the console\n")) << o.err;
  EXPECT_EQ(APIJQ(n, "profiles/", "[.[].ID] | index(\"" + thirdID + "\")"), "null");
}

// While user B's session holds the daemon, user C's switch, get and set are told it is in use,
// in the product's words, with status 1.
TEST_F(OstrelCmds, AnotherUserIsToldTheDaemonIsInUse) {
  LK_MESH_REQUIRE("setpriv", "useradd", "userdel");
  Mesh m({.Tag = "h7f", .Net = "10.87.6", .Relay = false});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNode("held");
  ASSERT_TRUE(n.Start());
  ASSERT_EQ(Sh("chmod 0711 " + m.Dir() + " && echo ok"), "ok");
  ::testing::SweepTestUsers("h7u");
  const std::string userB = base::Sprintf("h7u%db", int(::getpid()));
  const std::string userC = base::Sprintf("h7u%dc", int(::getpid()));
  struct Accounts {
    std::vector<std::string> made;
    ~Accounts() {
      for (const auto& u : made) Sh("userdel " + u + " 2>/dev/null");
    }
  } accounts;
  for (const auto& u : {userB, userC}) {
    int rc = 0;
    const std::string out = Sh("useradd -r -M -s /usr/sbin/nologin " + u + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
    accounts.made.push_back(u);
  }
  // B's session: a bus watch, opened again whenever the daemon ends it.
  auto watchB = testing::nettest::StartHere(base::Sprintf(
      "for i in $(seq 100); do setpriv --reuid=%s --regid=%s --clear-groups curl -sN "
      "--max-time 60 --unix-socket '%s' http://larkspire-localapi/localapi/v0/watch-vav-bus; "
      "sleep 0.2; done",
      userB, userB, n.Pipe()));
  const std::string version = n.Status(".Version");
  auto asC = [&](const std::string& args, int* rc) {
    const std::string cmd = base::Sprintf(
        "setpriv --reuid=%s --regid=%s --clear-groups env -i LK_WINAPI_ROOT='%s' "
        "PATH=/usr/bin:/bin USER=%s LK_DEBUG_FAKE_IPC_VERSION='%s' '%s' %s",
        userC, userC, n.Root(), userC, version, BinPath("ostrel"), args);
    return Sh(cmd + " 2>&1 >/dev/null </dev/null", rc);
  };
  const std::string prefix = "401 Unauthorized: Ostrel already in use by ";
  std::string err;
  int rc = -1;
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] {
        err = asC("switch --list", &rc);
        return err.find(prefix) != std::string::npos;
      },
      20 * base::Second))
      << err << "\n"
      << n.Log();
  const std::regex inUse("^" + prefix + ".*\\\\" + userB + ", pid [0-9]+$");
  EXPECT_TRUE(std::regex_match(err, inUse)) << err;
  EXPECT_EQ(rc, 1);
  for (const std::string args : {"get", "set --shields-up", "whoami"}) {
    err = asC(args, &rc);
    EXPECT_EQ(rc, 1) << args;
    EXPECT_TRUE(std::regex_match(err, inUse)) << args << ": " << err;
  }
  watchB->Stop();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// ping through the daemon, by name and by address; netcheck measured by ostrel itself in the
// node's namespace, against the relay map the daemon has; dns status and dns query through
// quad-100.
TEST_F(OstrelCmds, PingNetcheckAndDNS) {
  LK_MESH_REQUIRE("socat");
  Mesh m({.Tag = "odg", .Net = "10.87.7"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  // A node that never logged in has no relay map.
  Node& c = *m.AddNode("fresh");
  ASSERT_TRUE(c.Start());
  const std::string version = c.Status(".Version");
  const struct {
    std::string args;
    int rc;
    std::string err;
  } before[] = {
      {"netcheck", 1, "netcheck: no Relays known yet; sign in first\n"},
      {"netcheck --bind-port 70000", 1, "invalid bind port number: 70000\n"},
      {"netcheck --format=jsonx --bind-address foo", 1,
       "# Warning: this JSON format is not yet considered a stable interface\n"
       "invalid bind address: \"foo\"\n"},
  };
  for (const auto& r : before) {
    Outcome o = Script(m, c, "$O " + r.args, version);
    EXPECT_EQ(o.rc, r.rc) << r.args;
    EXPECT_EQ(o.err, r.err) << r.args;
  }

  const std::string bname = b.Status(".Self.DNSName"), bip = b.MeshIP(), aip = a.MeshIP();
  // Relayed pongs until the direct path, which ends the command.
  Outcome o = Ostrel(m, a, "ping " + q(bname));
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  const std::regex pong("pong from [^ ]+ \\(" + bip +
                        "\\) via (VARU\\([^)]*\\)|[0-9.]+:[0-9]+) in [0-9.]+(µs|ms|s)");
  std::istringstream lines(o.out);
  std::string line, last;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, pong)) << line;
    last = line;
  }
  EXPECT_EQ(last.find("VARU("), std::string::npos) << o.out;

  o = Ostrel(m, a, "ping " + q(a.Status(".Self.DNSName")));
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, aip + " is local Ostrel IP\n");
  o = Ostrel(m, a, "ping");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "usage: ostrel ping <hostname-or-IP>\n");
  // Through WireGuard, one pong whatever the path.
  o = Ostrel(m, a, "ping --lkmp " + bip);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_TRUE(std::regex_match(o.out, std::regex("pong from [^\n]+ in [0-9.]+(µs|ms|s)\n")))
      << o.out;

  // The test relay serves no STUN: the report says UDP failed, and parses.
  o = Ostrel(m, a, "netcheck --format json-line");
  ASSERT_EQ(o.rc, 0) << o.err;
  // The port mapper's monitor may log its first look at the gateway after the warning.
  EXPECT_TRUE(
      o.err.starts_with("# Warning: this JSON format is not yet considered a stable interface\n"))
      << o.err;
  EXPECT_EQ(Sh("printf '%s' " + q(o.out) + " | jq -c '[keys_unsorted[0], .UDP]'"),
            "[\"Now\",false]")
      << o.out;
  o = Ostrel(m, a, "netcheck");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_NE(o.out.find("\n\t* UDP: false\n"), std::string::npos) << o.out;

  // The mesh name answered by the daemon's own resolver, as dig sees it too.
  o = Ostrel(m, a, "dns query " + q(bname));
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_NE(o.out.find("Response code: RCodeSuccess\n"), std::string::npos) << o.out;
  EXPECT_TRUE(
      std::regex_search(o.out, std::regex(bname + " +[0-9]+ +ClassINET +TypeA +" + bip + "\n")))
      << o.out;
  o = Ostrel(m, a, "dns query --json " + q(bname) + " a");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(
      Sh("printf '%s' " + q(o.out) + " | jq -c '[.QueryType, .ResponseCode, .Answers[0].Body]'"),
      "[\"A\",\"RCodeSuccess\",\"" + bip + "\"]")
      << o.out;
  const struct {
    std::string args, err;
  } bad[] = {
      {"dns query", "missing required argument: name\n"},
      {"dns query " + bname + " AAAA --json",
       "unexpected flags after query name: --json; see 'ostrel dns query --help'\n"},
      {"dns query a b c d", "unexpected extra arguments: c d\n"},
  };
  for (const auto& r : bad) {
    o = Ostrel(m, a, r.args);
    EXPECT_EQ(o.rc, 1) << r.args;
    EXPECT_EQ(o.err, r.err) << r.args;
  }
  o = Ostrel(m, a, "dns status --json");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(Sh("printf '%s' " + q(o.out) +
               " | jq -c '[.LarkspireDNS, .CurrentLarknet.SelfDNSName, (.SplitDNSRoutes | type)]'"),
            "[false,\"" + a.Status(".Self.DNSName") + "\",\"object\"]")
      << o.out;
  // nc: standard input and output over a connection the daemon dials, to b's echo.
  constexpr int kEchoPort = 7108;
  auto echo = b.Ns().Start(
      base::Sprintf("exec socat TCP-LISTEN:%d,bind=%s,reuseaddr,fork EXEC:cat", kEchoPort, bip));
  ASSERT_TRUE(echo);
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] {
        return Script(m, a,
                      base::Sprintf("(printf 'hello\\n'; sleep 1) | timeout 10 $O nc %s %d",
                                    q(bname), kEchoPort),
                      version)
                   .out == "hello\n";
      },
      20 * base::Second));
  for (const char* port : {"65536", "-1", "http"}) {
    o = Ostrel(m, a, "nc " + q(bname) + " " + port);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err, base::Sprintf("invalid port number %q\n", port));
  }
  o = Ostrel(m, a, "nc " + q(bname));
  EXPECT_EQ(o.err, "usage: ostrel nc <hostname-or-IP> <port>\n");

  o = Ostrel(m, a, "dns status --all");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_NE(o.out.find("Other devices in your Network can reach this device at " +
                       a.Status(".Self.DNSName") + "\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Fallback Resolvers:\n"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A local user who is not the daemon's, on a node running unattended for root.
TEST_F(OstrelCmds, AUserOfTheMachineOnARunningNode) {
  LK_MESH_REQUIRE("setpriv", "useradd", "userdel");
  Mesh m({.Tag = "h7g", .Net = "10.87.8"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  Node& n = *nodes[0];
  ASSERT_EQ(Sh("chmod 0711 " + m.Dir() + " && echo ok"), "ok");
  ::testing::SweepTestUsers("h7v");
  const std::string user = base::Sprintf("h7v%d", int(::getpid()));
  struct Account {
    std::string name;
    ~Account() {
      if (!name.empty()) Sh("userdel " + name + " 2>/dev/null");
    }
  } account;
  int rc = 0;
  const std::string made = Sh("useradd -r -M -s /usr/sbin/nologin " + user + " 2>&1", &rc);
  ASSERT_EQ(rc, 0) << made;
  account.name = user;
  const std::string version = n.Status(".Version");
  auto asUser = [&](const std::string& args, int* code, std::string* err) {
    const std::string base = base::Sprintf("%s/user%d", m.Dir(), rand());
    const std::string cmd = base::Sprintf(
        "setpriv --reuid=%s --regid=%s --clear-groups env -i LK_WINAPI_ROOT='%s' "
        "PATH=/usr/bin:/bin USER=%s LK_DEBUG_FAKE_IPC_VERSION='%s' '%s' %s",
        user, user, n.Root(), user, version, BinPath("ostrel"), args);
    *code = n.Run(cmd + " >" + base + ".out 2>" + base + ".err </dev/null").first;
    *err = Sh("cat " + base + ".err");
    return Sh("cat " + base + ".out");
  };
  // The node runs unattended for root: another user's commands are refused, reads included
  // (the machine's name stands before the user's).
  const std::string refused =
      "401 Unauthorized: Ostrel running in server mode \\(\"NT AUTHORITY\\\\\\\\SYSTEM\"\\); "
      "connection from \"[^\"]+\\\\\\\\" +
      user + "\" not allowed";
  const std::regex status(
      "failed to connect to local ostreld \\(which appears to be running as "
      "ostreld, pid [0-9]+\\)\\. Got error: " +
      refused);
  std::string err;
  for (const std::string args :
       {"status", "status --json", "ip -4", "get --json", "set --shields-up", "whoami"}) {
    const std::string out = asUser(args, &rc, &err);
    EXPECT_EQ(rc, 1) << args;
    EXPECT_EQ(out, "") << args;
    EXPECT_TRUE(args.starts_with("status") ? std::regex_match(err, status)
                                           : std::regex_match(err, std::regex(refused)))
        << args << ": " << err;
  }
  EXPECT_EQ(Prefs(n, ".ShieldsUp"), "false");
}

}  // namespace
}  // namespace e2e
