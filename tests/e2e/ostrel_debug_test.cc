// The real ostrel's debug tree against a real daemon: hidden from help and the JSON docs, each
// action's effect seen in the daemon, the live views' output read by jq, the bus graph's DOT,
// no secret in any output; and the local-creds proxy: only its token, its own Host and its uid,
// with one local process's flood leaving another served.
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/net/net.h"
#include "flood_util.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"
#include "testing/testusers.h"

namespace e2e {
namespace {

// Runs shell snippets through Script() against one node's daemon and compares the exit code,
// stdout and stderr in the returned Outcome with expected text. The first test brings up two
// nodes, walks a table of commands on node a, then asks node b whether a key rotation reached it,
// and ends by searching the table's collected output for secrets. The second starts the proxy in
// the background, reads the address and token it prints, probes it through ProxyGet() with varied
// credentials, then floods it. Each test owns its mesh, with its own tag and address range, and
// UpAll() comes before any snippet.
std::string ostrelEnv(const Node& n) { return e2e::ostrelEnv(n, n.Status(".Version")); }

// Runs script against n's daemon, every ostrel in it bounded.
Outcome Script(const Mesh& m, const Node& n, const std::string& script) {
  // The qualified name picks the function declared directly in e2e, not this wrapper. The version
  // is asked of the node on each call, so the node must already be up.
  return e2e::Script(m, n, script, n.Status(".Version"), true);
}

class OstrelDebug : public ::testing::Test {
 protected:
  void SetUp() override { LK_MESH_REQUIRE("curl", "jq"); }
};

TEST_F(OstrelDebug, HiddenTreeActionsAndViews) {
  Mesh m({.Tag = "da", .Net = "10.97.0"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  // Fed by the table loop, stdout and stderr alike, for the secret search at the end of the test.
  std::string everything;

  // Hidden: neither the root's help nor the JSON docs name it; its own help lists the tree.
  Outcome help = Script(m, a, "$O --help");
  EXPECT_EQ(help.err.find("debug"), std::string::npos) << help.err;
  // The filter walks every value in the JSON; .name? ignores values that are not objects, and
  // empty drops nulls.
  Outcome docs = Script(m, a, "$O --json-docs | jq -c '[.. | .name? // empty]'");
  EXPECT_EQ(docs.rc, 0) << docs.err;
  // Shows that the list holds real command names, so that the absence of debug below means
  // something.
  EXPECT_NE(docs.out.find("\"status\""), std::string::npos) << docs.out;
  EXPECT_EQ(docs.out.find("\"debug\""), std::string::npos) << docs.out;
  Outcome dhelp = Script(m, a, "$O debug --help");
  EXPECT_NE(dhelp.err.find("clear-netmap-cache"), std::string::npos) << dhelp.err;
  EXPECT_NE(dhelp.err.find("\"ostrel debug\" contains misc debug"), std::string::npos);

  const std::string state = a.StateFile();
  // An empty want matches any output, since find("") returns 0; such rows test the exit code
  // alone. A check runs after the script, through Sh() rather than Script().
  struct Case {
    std::string script;
    int rc;
    std::string want;        // in standard output or error
    std::string check = "";  // run afterwards; its output must hold checkWant
    std::string checkWant = "";
  };
  const Case cases[] = {
      {"$O debug", 1, "ostrel debug: subcommand or flag required"},
      {"$O debug foo", 1, "ostrel debug: unknown subcommand: foo"},
      {"$O debug restun x", 1, "unexpected arguments"},
      {"$O debug restun", 0, ""},
      {"$O debug rebind", 0, ""},
      {"$O debug varu-set-on-demand && $O debug varu-unset-on-demand", 0, ""},
      {"$O debug force-prefer-varu 1 && $O debug force-prefer-varu 0", 0, ""},
      {"$O debug force-prefer-varu x", 1, "expected exactly one integer argument: "},
      {"$O debug component-logs --for 90s magicsock", 0,
       "Enabled debug logs for component \"magicsock\" for 1m30s\n"},
      {"$O debug component-logs --for 0 magicsock", 0,
       "Disabled debug logs for component \"magicsock\"\n"},
      {"$O debug dev-store-set _dbgkey v", 1, "use --danger to proceed"},
      {"$O debug dev-store-set --danger _dbgkey dbgvalue1", 0, "", "grep -c _dbgkey " + q(state),
       "1"},
      {"d=$($O debug statedir) && test -d \"$d\" && echo isdir", 0, "isdir"},
      {"$O debug reload-config", 1, "config mode not in use\n"},
      {"$O debug daemon-logs", 1, "404 Not Found"},
      {"$O debug localapi nope", 1, "# Response status 404 Not Found"},
      {"$O debug localapi status | jq -r .BackendState", 0, "Running"},
      {"$O debug watch-vav --initial --count 1 | jq -r .State", 0, "6"},
      {"$O debug netmap | jq -e '.Peers | length == 1'", 0, "true"},
      {"$O debug prefs | jq -r .WantRunning", 0, "true"},
      {"$O debug prefs --pretty", 0, "Prefs{"},
      {"$O debug metrics", 0, "# TYPE"},
      {"$O debug varu-map | jq -e '.Regions | length > 0'", 0, "true"},
      {"$O debug control-knobs | jq -e 'type == \"object\"'", 0, "true"},
      {"$O debug peer-relay-servers | jq -e 'type == \"array\"'", 0, "true"},
      {"$O debug daemon-bus-graph | jq -e '.Topics | length > 0'", 0, "true"},
      {"$O debug daemon-bus-graph --format dot", 0, "digraph event_bus {\n\t\""},
      {"$O debug daemon-bus-graph --format xml", 1, "unrecognized output format \"xml\""},
      {"$O debug daemon-bus-queues | jq -e 'type == \"object\"'", 0, "true"},
      {"$O debug hostinfo | jq -r .OS", 0, "windows"},
      {"OSTREL_JOIN_KEY=joinsecret1 BRACKWOOD_JOIN_KEY=joinsecret2 $O debug env", 0,
       "OSTREL_JOIN_KEY=[redacted]\n"},
      {"$O debug stat /etc", 0, "/etc: drwx"},
      {"$O debug test-risk --accept-risk=test-risk", 0, "did-test-risky-action\n"},
      {"$O debug lk2021", 1, "--host is required"},
      {"$O debug via 1 10.1.2.0/24", 0, "fd7a:115c:a1e0:b1a:0:1:a01:200/120\n"},
      {"$O debug via fd7a:115c:a1e0:b1a:0:1:a01:200/120", 0, "site 1 (0x1), 10.1.2.0/24\n"},
      {"$O debug peer-relay-sessions", 0, "Server port: not configured"},
      {"$O debug dial-types n1 70000", 1, "invalid port \"70000\": value out of range"},
      {"$O debug dial-types " + b.MeshIP() + " 80", 0, ""},
      {"$O debug peer-endpoint-changes " + b.MeshIP() + " | jq -e 'type'", 0, ""},
      {"$O debug peer-endpoint-changes " + a.Name(), 0, " is local Ostrel IP\n"},
      // The daemon's refusal is the command's failure, not output.
      {"$O debug peer-endpoint-changes 100.64.99.99", 1, "500 Internal Server Error"},
      {"$O debug set-expire", 1, "usage: ostrel debug set-expire --in=<duration>"},
      {"$O debug clear-netmap-cache", 0, ""},
      {"$O debug force-netmap-update", 0, ""},
  };
  for (const Case& c : cases) {
    // The checks below are EXPECTs, so one failing row does not keep later rows from running.
    Outcome o = Script(m, a, c.script);
    everything += o.out + o.err;
    EXPECT_EQ(o.rc, c.rc) << c.script << "\n" << o.out << o.err;
    EXPECT_NE((o.out + o.err).find(c.want), std::string::npos) << c.script << "\n"
                                                               << o.out << o.err;
    if (!c.check.empty()) {
      EXPECT_NE(Sh(c.check).find(c.checkWant), std::string::npos) << c.check;
    }
  }

  // rotate-disco-key: the peer learns the node's new discovery key.
  const std::string keysOnB =
      "$O debug localapi POST 'debug?action=peer-disco-keys' | jq -r 'to_entries[0].value'";
  const std::string before = Script(m, b, keysOnB).out;
  // With an empty starting value, the first key read later would pass for a rotation.
  ASSERT_NE(before, "");
  Outcome rot = Script(m, a, "$O debug rotate-disco-key");
  EXPECT_EQ(rot.rc, 0) << rot.err;
  std::string after = before;
  // Polls because the new key reaches b through the network: up to 50 reads, 200 ms apart, so at
  // least 10 seconds before giving up, and it stops at the first change.
  for (int i = 0; i < 50 && after == before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = Script(m, b, keysOnB).out;
  }
  EXPECT_NE(after, before) << "the peer never saw a new discovery key";

  // The DOT text is accepted by Graphviz where it is installed.
  if (!MissingTools({"dot"}).empty()) {
    std::cerr << "dot not installed: the bus graph's DOT is checked by its form only\n";
  } else {
    Outcome svg = Script(m, a, "$O debug daemon-bus-graph --format dot | dot -Tsvg");
    EXPECT_EQ(svg.rc, 0) << svg.err;
    EXPECT_NE(svg.out.find("<svg"), std::string::npos);
  }

  // These are prefixes: joinsecret catches both joinsecret1 and joinsecret2 from the env row.
  for (const char* secret : {"joinsecret", "privkey:", "lkauth-", "nodekey-priv"})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

// curl against the proxy: the status code (000 when the connection was refused or closed).
std::string ProxyGet(const std::string& prefix, const std::string& addr, const std::string& args) {
  // The prefix goes straight before curl, so it must end in a space when not empty. Sprintf turns
  // %% into %, leaving curl its own %{http_code}. The time limit turns a proxy that never answers
  // into a result instead of a hang.
  return Sh(
      base::Sprintf("%scurl -s -o /dev/null --max-time 5 -w '%%{http_code}' %s http://%s"
                    "/localapi/v0/status",
                    prefix, args, addr));
}

TEST_F(OstrelDebug, LocalCredsProxyOnlyForItsTokenHostAndUserAndBounded) {
  LK_MESH_REQUIRE("curl", "setpriv", "useradd");
  Mesh m({.Tag = "db", .Net = "10.97.1"});
  ASSERT_TRUE(m.Setup());
  Node& a = *m.AddNodes(1)[0];
  ASSERT_TRUE(m.UpAll()) << m.Logs();

  // The proxy runs beside the test, on this namespace's loopback, reaching a's pipe.
  const std::string out = m.Dir() + "/creds.out";
  // The redirections keep the background process off the shell's output, which carries just the
  // pid from $!; echo -n leaves no newline, so the pid can go into kill and stoi as it is.
  const std::string pid = Sh(ostrelEnv(a) + "setsid $O debug local-creds >" + out + " 2>" +
                             m.Dir() + "/creds.err </dev/null & echo -n $!");
  // Runs on an early return from a failed ASSERT too. Declared after m, it is destroyed first, so
  // the proxy is stopped before the mesh goes away.
  struct killer {
    std::string pid;
    ~killer() { Sh("kill " + pid + " 2>/dev/null; true"); }
  } atEnd{pid};
  // The match holds iterators into text, so it is stale once text is reassigned; the loop
  // condition searches again after each read.
  std::smatch mt;
  std::string text;
  const std::regex line(
      R"(curl\.exe -u :([0-9a-f]{48}) http://(127\.0\.0\.1:\d+)/localapi/v0/status)");
  for (int i = 0; i < 100 && !std::regex_search(text, mt, line); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = Sh("cat " + out);
  }
  // Searches once more because the loop can end on its count with the last text read but not yet
  // searched.
  ASSERT_TRUE(std::regex_search(text, mt, line)) << text << Sh("cat " + m.Dir() + "/creds.err");
  const std::string token = mt[1], addr = mt[2];
  EXPECT_NE(text.find("Serving LocalAPI proxy on http://" + addr + "\n"), std::string::npos);

  // The accepted case comes first, so that the refusals after it can be put down to what each
  // request changes.
  EXPECT_EQ(ProxyGet("", addr, "-u :" + token), "200");
  EXPECT_EQ(ProxyGet("", addr, ""), "401") << Sh("cat " + m.Dir() + "/creds.err");
  // Shifting by one digit keeps 48 hex digits, as abc1 would become bc10, so the value is wrong
  // but the length is right.
  EXPECT_EQ(ProxyGet("", addr, "-u :" + token.substr(1) + "0"), "401");
  // A page that reached the port through a name of its own.
  EXPECT_EQ(ProxyGet("", addr, "-u :" + token + " -H 'Host: rebound.example'"), "401");
  // Another local user, even with the token.
  testing::SweepTestUsers("lkdbg");
  // The pid keeps the names of concurrent runs apart.
  const std::string user = "lkdbg" + std::to_string(::getpid());
  Sh("useradd -M -s /usr/sbin/nologin " + user + " 2>&1");
  struct delUser {
    std::string name;
    ~delUser() { Sh("userdel " + name + " >/dev/null 2>&1; true"); }
  } userAtEnd{user};
  // The exit status of useradd is not looked at; a nonempty uid is the proof that the account
  // exists.
  const std::string uid = Sh("id -u " + user + " | tr -d '\\n'");
  ASSERT_NE(uid, "");
  // Here no HTTP answer is expected at all, unlike the 401 for bad credentials.
  EXPECT_EQ(ProxyGet(base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups ", uid, uid), addr,
                     "-u :" + token),
            "000");

  // The flood: one process holds idle, slow and oversized connections; another is served.
  const int ostrelPid = std::stoi(pid);
  // Baseline taken before the flood; the thread limit below is relative to it.
  const ProcUsage rest = Usage(ostrelPid);
  // The innocent client is a full authorised request that must return 200, with a limit of 2
  // seconds.
  FloodWatch watch(a, {.Innocent = [&] { return ProxyGet("", addr, "-u :" + token) == "200"; },
                       .InnocentLimit = 2 * base::Second});
  watch.Start();
  std::vector<std::unique_ptr<base::net::Conn>> held;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The remainder of i / 3 picks the kind: 0 sends nothing, 1 leaves its headers unfinished, 2
  // sends a 65536-byte header value. Failed dials are skipped, and write results are ignored
  // because the proxy may close the connection first.
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; i++) {
    auto c = base::net::Dial(base::Background(), "tcp", addr);
    if (!c) continue;
    if (i % 3 == 1) (void)(*c)->WriteString("GET /localapi/v0/status HTTP/1.1\r\nX: ");
    if (i % 3 == 2) {
      const std::string big = "GET /localapi/v0/status HTTP/1.1\r\nHost: " + addr +
                              "\r\nX: " + std::string(64 << 10, 'a') + "\r\n\r\n";
      (void)(*c)->WriteString(big);
    }
    // Ownership moves to held so that the connections outlast the loop iteration and are still
    // held when the peak is measured.
    held.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const ProcUsage peak = Usage(ostrelPid);
  // With 10 threads at rest the limit would be 80, far below one thread for each of 300
  // connections.
  EXPECT_LE(peak.threads, rest.threads + 70) << "rest " << rest.threads;
  held.clear();
  watch.EndFlood();
  watch.ExpectServed();
  EXPECT_EQ(ProxyGet("", addr, "-u :" + token), "200");
}

}  // namespace
}  // namespace e2e
