// More of the withheld commands through ostrel-withheld against real daemons: appc-routes on a
// connector that learned its routes from a client's DNS queries, the older serve and funnel
// syntaxes with their suggested command lines, the service listing, and set-config of a raw
// serve configuration with its warnings.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "conn25road.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// $W in script stands for ostrel-withheld, $O for ostrel.
constexpr auto& W = Withheld;

// The connector K learns its app's addresses from the answers to C's own resolver, which sends
// the app's names to K's peer API; appc-routes on K then shows them in each of its forms.
TEST(OstrelWithheldRows, AppcRoutesOfRoutesLearnedFromAClientsQueries) {
  LK_MESH_REQUIRE("curl", "jq", "dig", "dnsmasq", "nginx");
  if (conn25road::MachineNameServer().empty())
    GTEST_SKIP() << "skipped: /etc/resolv.conf names no IPv4 name server to stand in for";
  conn25road::Road w("qe1", "10.125.0");
  // A name with an IPv4 and an IPv6 address.
  w.dnsExtra = "--host-record=two.app.example,10.117.5.3,fd00:5::3";
  ASSERT_TRUE(w.Base()) << w.m.Logs();
  ASSERT_TRUE(w.m.SetCapMap(*w.k,
                            R"({"larkspire.com/app-connectors":[{"name":"web",)"
                            R"("domains":["app.example","two.app.example","six.app.example"],)"
                            R"("routes":["192.0.2.0/24"],"connectors":["tag:k"]}],)"
                            R"("store-appc-routes":null})"));
  ASSERT_TRUE(w.c->AcceptDNS(true));

  // Before any query: the policy's route alone.
  std::string got;
  EXPECT_TRUE(nt::Eventually(
      [&] {
        got = W(w.m, *w.k, "$W appc-routes -n").out;
        return got == "1\n";
      },
      20 * base::Second))
      << got << w.k->Log();
  EXPECT_EQ(W(w.m, *w.k, "$W appc-routes; $W appc-routes --map").out, "null\n");

  // C's resolver sends the app's names to K's peer API.
  const std::string url = w.PeerAPIOfK();
  ASSERT_FALSE(url.empty()) << w.c->Status(".");
  ASSERT_TRUE(w.m.Push(*w.c, base::Sprintf(R"({"DNSConfig":{"Routes":{"app.example":[)"
                                           R"({"Addr":"%s/dns-query"}]}}})",
                                           url)));
  for (auto [name, type, want] : {std::tuple{"app.example", "A", "10.117.5.2"},
                                  {"two.app.example", "A", "10.117.5.3"},
                                  {"two.app.example", "AAAA", "fd00:5::3"},
                                  {"six.app.example", "AAAA", "fd00:5::2"}}) {
    std::string ans;
    EXPECT_TRUE(nt::Eventually(
        [&] {
          ans = w.Dig(name, type);
          return ans.ends_with(std::string(" ") + want + "\n");
        },
        20 * base::Second))
        << name << " " << type << ": " << ans << w.c->Log();
  }

  // The summary: most addresses first, then by name, the names padded to the longest.
  EXPECT_TRUE(nt::Eventually(
      [&] {
        got = W(w.m, *w.k, "$W appc-routes").out;
        return got == "two.app.example 2\napp.example     1\nsix.app.example 1\n";
      },
      20 * base::Second))
      << got << w.k->Log();
  Outcome o = W(w.m, *w.k, "$W appc-routes --map; $W appc-routes --map --all");
  EXPECT_EQ(o.rc, 0) << o.err;
  const std::string map = R"({"app.example":["10.117.5.2"],"six.app.example":["fd00:5::2"],)"
                          R"("two.app.example":["10.117.5.3","fd00:5::3"]})"
                          "\n";
  EXPECT_EQ(o.out, map + map);
  o = W(w.m, *w.k, "$W appc-routes --all");
  EXPECT_EQ(o.out,
            "Learned Routes\n==============\n{\n"
            "   \"app.example\": [\n     \"10.117.5.2\"\n   ],\n"
            "   \"six.app.example\": [\n     \"fd00:5::2\"\n   ],\n"
            "   \"two.app.example\": [\n     \"10.117.5.3\",\n     \"fd00:5::3\"\n   ]\n }\n\n"
            "Routes from Policy\n==================\n[\n   \"192.0.2.0/24\"\n ]\n\n")
      << o.err;
  // -n counts the advertised routes: the policy's and one host route per learned address; it
  // goes before the other flags.
  EXPECT_EQ(W(w.m, *w.k, "$W appc-routes -n; $W appc-routes --all --map -n").out, "5\n5\n");
  EXPECT_EQ(W(w.m, *w.k, "$W appc-routes extra args").out,
            "two.app.example 2\n"
            "app.example     1\n"
            "six.app.example 1\n");

  // No longer a connector.
  int rc = 0;
  w.k->API("PATCH", "prefs", R"({"AppConnectorSet":true,"AppConnector":{"Advertise":false}})", &rc);
  ASSERT_EQ(rc, 0);
  o = W(w.m, *w.k, "$W appc-routes --all");
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.out, "not a connector\n");
}

// The older serve and funnel syntaxes against a real daemon: each prints the changed-CLI message
// with its suggested command line, ends with the usage hint, and leaves the node's serve
// configuration as it was.
TEST(OstrelWithheldRows, LegacySyntaxSuggestions) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "qe2", .Net = "10.125.1"});
  ASSERT_TRUE(m.Setup());
  Node* a = m.AddNode("alpha");
  ASSERT_TRUE(m.UpAll());
  ASSERT_TRUE(m.SetCapMap(*a, R"({"https":null,"funnel":null})"));
  ASSERT_EQ(W(m, *a, "$W serve --bg --tcp 2022 tcp://127.0.0.1:22").rc, 0);
  const std::string before = W(m, *a, "$W serve status --json").out;
  ASSERT_NE(before.find("\"2022\""), std::string::npos) << before;

  // The changed-CLI message with a suggestion, or none.
  auto changed = [](const std::string& suggestion) {
    return "Error: the CLI for serve and funnel has changed." +
           (suggestion.empty()
                ? std::string()
                : " You can run the following command instead:\n\t- " + suggestion + "\n") +
           "\nPlease see https://panel.ostrel.net/docs/cli for more information.\n";
  };
  struct Case {
    std::string args, err;  // err: what comes before the usage hint
  } cases[] = {
      {"serve https:8443 /app 3000",
       changed("ostrel serve --bg --https 8443 --set-path /app 3000")},
      {"serve https / 3000", changed("ostrel serve --bg 3000")},
      {"serve https:443 /docs/ 'text:hi there'",
       changed(R"(ostrel serve --bg --set-path /docs/ "text:hi there")")},
      {"serve http / text:x", changed("ostrel serve --bg --http 80 text:x")},
      {"serve http:80 / off", changed("ostrel serve --bg --http 80 off")},
      {"serve http:8080 /api off", changed("ostrel serve --bg --http 8080 --set-path /api off")},
      {"serve https:8443 /app 3000 off",
       changed("ostrel serve --bg --https 8443 --set-path /app 3000 off")},
      {"serve tcp:5432 tcp://localhost:5432",
       changed("ostrel serve --bg --tcp 5432 tcp://localhost:5432")},
      {"serve tls-terminated-tcp:443 tcp://localhost:8000",
       changed("ostrel serve --bg --tls-terminated-tcp 443 tcp://localhost:8000")},
      {"serve tls-terminated-tcp:443 off",
       changed("ostrel serve --bg --tls-terminated-tcp 443 off")},
      {"funnel 443 on", changed("")},
      {"funnel 8443 off", changed("")},
      // Near misses get the new grammar's errors.
      {"serve tcp 5432", "Error: invalid argument format\n"},
      {"serve https:443 /a/../b 3000", "Error: invalid number of arguments (3)\n"},
      {"serve ftp:21 x", "Error: invalid argument format\n"},
      {"funnel 70000 on", "Error: invalid argument format\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = W(m, *a, "$W " + c.args);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.out, "");
    const std::string cmd = c.args.substr(0, c.args.find(' '));
    EXPECT_EQ(o.err, c.err + "try `ostrel " + cmd + " --help` for usage info\n");
  }
  EXPECT_EQ(W(m, *a, "$W serve status --json").out, before);

  // The real ostrel has no lock command either.
  const Outcome o = Script(m, *a, "$O lock status", a->Status(".Version"), true);
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "ostrel: unknown subcommand: lock\n");
}

// service list from the services the coordination server describes to the node, as a table and
// as JSON; set-config of the raw serve configuration that serve status --json printed: both
// warnings, and only its services applied and advertised; get-config then set-config: the same
// configuration.
TEST(OstrelWithheldRows, ServiceListAndServicesFiles) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "qe3", .Net = "10.125.2"});
  ASSERT_TRUE(m.Setup());
  Node* a = m.AddNode("alpha");
  ASSERT_TRUE(m.UpAll());

  Outcome o = W(m, *a, "$W service list; $W service list --json");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "No Ostrel Services are available to this node.\n[]\n");

  ASSERT_TRUE(m.SetCapMap(
      *a,
      R"({"https":null,)"
      R"("services/web":[{"Name":"svc:web","DisplayName":"Web site","Addrs":["100.100.50.1"],)"
      R"("Ports":["tcp:22","tcp:80","tcp:443"]}],)"
      R"("services/db":[{"Name":"svc:db","Ports":["tcp:5432","tcp:3306","tcp:27017","tcp:6443"]}],)"
      R"("services/app":[{"Name":"svc:app","Addrs":["100.100.50.3","fd7a:115c:a1e0::3"],)"
      R"("Ports":["udp:22","tcp:80-443"],"Actions":[{"Type":"custom","Port":8080}]}],)"
      R"("services/bad":["not a service"]})"));
  const std::string suffix = a->Status(".CurrentLarknet.RurerUZOSuffix");
  ASSERT_FALSE(suffix.empty());
  EXPECT_TRUE(nt::Eventually(
      [&] {
        o = W(m, *a, "$W service list");
        return o.out.find(" web." + suffix + " ") != std::string::npos;
      },
      20 * base::Second))
      << o.out << o.err;
  // Sorted by name; a column is its widest cell and five blanks; actions decide the type alone,
  // else the well-known single TCP ports, two named and the rest counted.
  ASSERT_EQ(suffix, "test.example");
  EXPECT_EQ(
      o.out,
      "\n IP               HOSTNAME             DISPLAY NAME     ENDPOINTS                    "
      "               TYPE                            "
      "\n 100.100.50.3     app.test.example     -                udp:22, tcp:80-443           "
      "               custom                          "
      "\n -                db.test.example      -                tcp:5432, tcp:3306, "
      "tcp:27017, tcp:6443     postgresql, mysql, 2 others     "
      "\n 100.100.50.1     web.test.example     Web site         tcp:22, tcp:80, tcp:443      "
      "               ssh, http                       \n");
  o = W(m, *a, "$W service list --json");
  EXPECT_EQ(o.out, R"([
  {
    "Name": "svc:app",
    "Addrs": [
      "100.100.50.3",
      "fd7a:115c:a1e0::3"
    ],
    "Ports": [
      "udp:22",
      "tcp:80-443"
    ],
    "Actions": [
      {
        "Type": "custom",
        "Port": 8080
      }
    ],
    "Hostname": "app.test.example"
  },
  {
    "Name": "svc:db",
    "Ports": [
      "tcp:5432",
      "tcp:3306",
      "tcp:27017",
      "tcp:6443"
    ],
    "Hostname": "db.test.example"
  },
  {
    "Name": "svc:web",
    "DisplayName": "Web site",
    "Addrs": [
      "100.100.50.1"
    ],
    "Ports": [
      "tcp:22",
      "tcp:80",
      "tcp:443"
    ],
    "Hostname": "web.test.example"
  }
]
)");
  o = W(m, *a, "$W service list x");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "usage: ostrel service list\n");

  // The raw form of a configuration with node-level entries and a service.
  const std::string name = DNSName(*a);
  o = W(
      m, *a,
      "$W serve set-raw < " +
          q(m.WriteFile("raw-in.json",
                        base::Sprintf(R"({"TCP": {"2022": {"TCPForward": "127.0.0.1:22"}},)"
                                      R"( "Web": {"%s:443": {"Handlers": {"/": {"Text": "hi"}}}},)"
                                      R"( "Services": {"svc:db": {"TCP": {"5432":)"
                                      R"( {"TCPForward": "127.0.0.1:5432"}}}}})",
                                      name))));
  ASSERT_EQ(o.rc, 0) << o.err;
  const std::string raw = m.Dir() + "/raw.json";
  ASSERT_EQ(W(m, *a, "$W serve status --json > " + q(raw)).rc, 0);
  ASSERT_EQ(W(m, *a, "$W serve reset && $W serve --bg --tcp 2200 tcp://127.0.0.1:7000").rc, 0);
  o = W(m, *a, "$W serve set-config --all " + q(raw));
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.err,
            "Warning: \"" + raw +
                "\" is in the legacy raw serve config format (as emitted by `ostrel serve "
                "status --json`), which is deprecated for set-config. Applying its services "
                "only. To migrate, run `ostrel serve get-config` to save your configuration "
                "in the supported format; see https://panel.ostrel.net/docs/cli\n"
                "Warning: ignoring node-level fields not supported by set-config: TCP, Web\n");
  // The node's own entry stays; the file's node-level entries are not applied.
  EXPECT_EQ(
      W(m, *a, "$W serve status --json | jq -c '[(.TCP | keys), (.Services | keys), .Web]'").out,
      "[[\"2200\"],[\"svc:db\"],null]\n");
  int rc = 0;
  EXPECT_EQ(Sh("echo " + q(a->API("GET", "prefs", "", &rc)) + " | jq -c .AdvertiseServices"),
            "[\"svc:db\"]");

  // get-config, then set-config of what it wrote, gives the same configuration back.
  const std::string www = m.Dir() + "/www";
  ASSERT_EQ(Sh("mkdir -p " + q(www) + " && echo ok"), "ok");
  const std::string file =
      m.WriteFile("services.json", base::Sprintf(R"({"version": "0.0.1", "services": {
        "svc:db": {"endpoints": {"tcp:8000-8001": "tcp://127.0.0.1:9000-9001",
                                 "tcp:6000": "tls-terminated-tcp://127.0.0.1:6001"}},
        "svc:site": {"endpoints": {"tcp:443": "https+insecure://localhost:8443",
                                   "tcp:8443": "file://%s", "tcp:80": "http://127.0.0.1:3000"}},
        "svc:vpn": {"endpoints": {"*": "TUN"}, "advertised": false}}})",
                                                 www));
  ASSERT_EQ(W(m, *a, "$W serve reset && $W serve set-config --all " + q(file)).rc, 0);
  const std::string state =
      "$W serve status --json | jq -S . && curl -s --unix-socket " + q(a->Pipe()) +
      " http://larkspire-localapi/localapi/v0/prefs | jq -c '.AdvertiseServices'";
  const Outcome first = W(m, *a, state);
  ASSERT_EQ(first.rc, 0) << first.err;
  EXPECT_NE(first.out.find("\"svc:vpn\""), std::string::npos) << first.out;
  const std::string got = m.Dir() + "/got.json";
  o = W(m, *a,
        "$W serve get-config --all > " + q(got) +
            " && $W serve reset && $W serve set-config --all " + q(got));
  ASSERT_EQ(o.rc, 0) << o.err << Sh("cat " + q(got));
  EXPECT_EQ(Sh("jq -c '[.services[] | .endpoints | keys[]] | sort' " + q(got)),
            R"(["*","tcp:443","tcp:6000","tcp:80","tcp:8000","tcp:8001","tcp:8443"])");
  EXPECT_EQ(W(m, *a, state).out, first.out) << Sh("cat " + q(got));
}

// n's lock status from the LocalAPI, through jq.
std::string LockStatus(const Node& n, const std::string& jq) {
  return Sh("curl -s -m 5 --unix-socket " + q(n.Pipe()) +
            " http://larkspire-localapi/localapi/v0/lka/status | jq -r " + q(jq));
}

// The text after marker up to the end of its line.
std::string LineAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return text.substr(from, text.find('\n', from) - from);
}

// Under a lock of A's, B's and C's keys: C's key is revoked in separate generate, co-sign and
// finish steps; a node that joins unsigned is locked out and says how to sign it; B's signature
// lets A reach it; removing B's key re-signs it with A's, so it stays reachable; status and log
// read as text.
TEST(OstrelWithheldRows, LockSignRemoveAndTheTextForms) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "qe4", .Net = "10.125.3"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(3);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  Node &a = *nodes[0], &b = *nodes[1], &c = *nodes[2];
  auto grant = [&](const Node& n) {
    return m.SetCapMap(n, R"({"https://larkspire.com/cap/larknet-lock":null})");
  };
  const std::string ka = LockStatus(a, ".PublicKey"), kb = LockStatus(b, ".PublicKey"),
                    kc = LockStatus(c, ".PublicKey");
  const std::string keys = ka + " " + kb + " " + kc;
  // Refused before the map grants the lock: the plan, but no secret.
  Outcome o = W(m, a, "$W lock init --confirm --gen-disablements 1 " + keys);
  EXPECT_EQ(o.rc, 1);
  EXPECT_TRUE(o.out.starts_with(
      "You are initializing larknet lock with the following trusted signing keys:\n - llpub:"))
      << o.out;
  EXPECT_EQ(o.out.find("disablement"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "error: Access denied: Network lock is not allowed for this node's Network\n");
  for (Node* n : nodes) ASSERT_TRUE(grant(*n));
  ASSERT_TRUE(nt::Eventually(
      [&] {
        o = W(m, a, "$W lock init --confirm --gen-disablements 1 " + keys);
        EXPECT_TRUE(o.rc == 0 || o.out.find("disablement") == std::string::npos) << o.out;
        return o.rc == 0;
      },
      30 * base::Second))
      << o.out << o.err;
  const std::string secret = LineAfter(o.out, "\tdisablement-secret:");
  ASSERT_EQ(secret.size(), 64u) << o.out;
  auto oneHead = [&] {
    return nt::Eventually(
        [&] {
          const std::string h = LockStatus(a, ".Head");
          return h != "null" && !h.empty() && LockStatus(b, ".Head") == h &&
                 LockStatus(c, ".Head") == h;
        },
        30 * base::Second);
  };
  ASSERT_TRUE(oneHead()) << m.Logs();

  // C's key is revoked in three steps on two nodes: generated on A, co-signed on B, finished
  // on A with B's blob. The recovery starts from the current state: the key C added stays.
  o = W(m, c, "$W lock add nlpub:" + std::string(64, '7'));
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  ASSERT_TRUE(oneHead()) << m.Logs();
  o = W(m, a, "$W lock revoke-keys " + kc);
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  const std::string blob = LineAfter(o.out, " lock revoke-keys --cosign ");
  ASSERT_FALSE(blob.empty()) << o.out;
  o = W(m, b, "$W lock revoke-keys --cosign " + blob);
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.starts_with("Co-signing completed successfully.\n")) << o.out;
  const std::string cosigned = LineAfter(o.out, " lock revoke-keys --finish ");
  EXPECT_EQ(LineAfter(o.out, " lock revoke-keys --cosign "), cosigned) << o.out;
  ASSERT_FALSE(cosigned.empty()) << o.out;
  EXPECT_NE(cosigned, blob);
  o = W(m, a, "$W lock revoke-keys --finish " + cosigned);
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Recovery completed."), std::string::npos) << o.out;
  const std::string cHex = kc.substr(kc.find(':') + 1);
  for (Node* n : {&a, &b}) {
    EXPECT_TRUE(nt::Eventually(
        [&] {
          return LockStatus(*n, "[.TrustedKeys[].Key | select(endswith(\"" + cHex +
                                    "\"))] | length") == "0" &&
                 LockStatus(*n, ".TrustedKeys | length") == "3";
        },
        30 * base::Second))
        << n->Name() << ": " << LockStatus(*n, ".TrustedKeys");
  }

  // D joins unsigned: locked out, with the command that signs it.
  Node& d = *m.AddNode("delta");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.Up(m.AuthKey())) << d.Log();
  ASSERT_TRUE(m.PushRelayMap(d));
  ASSERT_TRUE(grant(d));
  ASSERT_TRUE(
      nt::Eventually([&] { return LockStatus(d, ".Enabled") == "true"; }, 30 * base::Second))
      << d.Log();
  const std::string dKey = d.NodeKey(), dLock = LockStatus(d, ".PublicKey");
  o = W(m, d, "$W lock status");
  EXPECT_EQ(o.rc, 0) << o.err;
  const std::string llpub = [&](std::string k) {
    return "llpub:" + k.substr(k.find(':') + 1);
  }(dLock);
  EXPECT_TRUE(o.out.starts_with(
      "Network Lock is ENABLED.\n\n"
      "This node is LOCKED OUT by Network Lock, and action is required to establish "
      "connectivity.\nRun the following command on a node with a trusted key:\n\tostrel lock "
      "sign " +
      dKey + " " + llpub + "\n\nThis node's Network-lock key: " + llpub + "\n\n"))
      << o.out;
  const std::string sign = LineAfter(o.out, "\tostrel lock sign ");
  ASSERT_FALSE(sign.empty()) << o.out;
  const std::string dIP = d.MeshIP();
  EXPECT_FALSE(a.Ping(dIP, 3 * base::Second));
  EXPECT_TRUE(nt::Eventually(
      [&] {
        o = W(m, a, "$W lock status");
        return o.out.find(
                   "The following nodes are locked out by Network lock and cannot "
                   "connect to other nodes:\n\t") != std::string::npos;
      },
      20 * base::Second))
      << o.out;
  EXPECT_NE(o.out.find("\t" + dKey + "\n"), std::string::npos) << o.out;

  // B signs D as D's status told; A then reaches D.
  o = W(m, b, "$W lock sign " + sign);
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  ASSERT_TRUE(
      nt::Eventually([&] { return LockStatus(d, ".NodeKeySigned") == "true"; }, 30 * base::Second))
      << d.Log();
  EXPECT_TRUE(a.Ping(dIP, 30 * base::Second)) << m.Logs();
  const std::string bySigner = LockStatus(d, ".NodeKeySignature.KeyID");

  // A removes B's key: D's signature by B is renewed by A's key, and D stays reachable.
  o = W(m, a, "$W lock remove " + kb);
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        return LockStatus(d, ".TrustedKeys | length") == "2" &&
               LockStatus(d, ".NodeKeySigned") == "true" &&
               LockStatus(d, ".NodeKeySignature.KeyID") != bySigner;
      },
      30 * base::Second))
      << LockStatus(d, ".") << d.Log();
  EXPECT_TRUE(a.Ping(dIP, 30 * base::Second)) << m.Logs();

  // The text forms on A: signed, its key, the one trusted key; the log newest first.
  o = W(m, a, "$W lock status");
  const std::string la = "llpub:" + ka.substr(ka.find(':') + 1);
  EXPECT_TRUE(o.out.starts_with(
      "Network Lock is ENABLED.\n\nThis node is accessible under Network Lock. Node signature:\n"))
      << o.out;
  EXPECT_TRUE(o.out.ends_with("\nThis node's Network-lock key: " + la +
                              "\n\nTrusted signing keys:\n\t" + la +
                              "\t1\t(self)\n\tllpub:" + std::string(64, '7') + "\t1\t\n"))
      << o.out;
  o = W(m, a, "$W lock log");
  EXPECT_EQ(o.rc, 0) << o.err;
  const std::string lb = "llpub:" + kb.substr(kb.find(':') + 1);
  EXPECT_TRUE(o.out.starts_with("update ")) << o.out;
  EXPECT_NE(o.out.find(" (remove-key)\nKeyID: " + lb + "\n\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" (checkpoint)\nDisablement values:\n - "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Keys:\n  Type: 25519\n  KeyID: " + la + "\n  Type: 25519\n  KeyID: " + lb),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("\033["), std::string::npos) << "colour on a file";

  // No text form of the disablement secret, of a lock or node private key or of the auth key
  // in the lock's JSON documents, serve status --json, a diagnosing bug report or A's log.
  const std::string docs = m.Dir() + "/lock-docs";
  ASSERT_EQ(
      W(m, a,
        "$W lock status --json > " + q(docs) + " && $W lock log --json >> " + q(docs) +
            " && $W lock log --json --limit 1 >> " + q(docs) + " && $W serve status --json >> " +
            q(docs) + " && $W bugreport --diagnose 'qe4 marker' >> " + q(docs))
          .rc,
      0);
  EXPECT_EQ(Sh("grep -c SchemaVersion " + q(docs)), "3");
  EXPECT_TRUE(nt::Eventually(
      [&] { return Sh("grep -ac 'user bugreport note: qe4 marker' " + a.LogPath()) == "1"; },
      10 * base::Second));
  const std::string forms = m.Dir() + "/lock-forms";
  int rc = 0;
  const std::string found = Sh(base::Sprintf("/usr/bin/python3 %s/secret_forms.py %s %s 2>&1 >%s",
                                             LK_TESTDATA, a.StateFile(), m.AuthKey(), forms),
                               &rc);
  ASSERT_EQ(rc, 0) << found;
  Sh("/usr/bin/python3 -c 'import base64, sys; b = bytes.fromhex(sys.argv[1]); "
     "s = base64.b64encode(b).decode(); u = base64.urlsafe_b64encode(b).decode(); "
     "print(\"\\n\".join([b.hex(), b.hex().upper(), s, s.rstrip(\"=\"), u, u.rstrip(\"=\")]))' " +
     secret + " >> " + forms);
  EXPECT_EQ(Sh("grep -c . " + forms + " | awk '$1 >= 10 {print \"ok\"}'"), "ok");
  EXPECT_EQ(
      Sh("grep -aoF -f " + forms + " " + q(docs) + " " + a.LogPath() + " | cut -c1-100 | head -5"),
      "");
}

}  // namespace
}  // namespace e2e
