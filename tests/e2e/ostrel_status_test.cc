// The real ostrel's status, ip and exit-node against real daemons: two nodes logged in at the test
// coordination server, plus peers the server pushes to alpha (IDNA and hostile names, unknown
// owners, exit nodes with locations), read as a user does: the table, JSON with jq, the web page
// with curl and xmllint.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

std::string q(const std::string& s) {
  std::string o = "'";
  for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

// Runs ostrel against n's daemon through sh (so a pipe may follow the arguments); its standard
// output, trimmed; rc gets the shell's status.
std::string ostrel(const Node& n, const std::string& args, int* rc = nullptr,
                   const std::string& env = "") {
  return Sh(base::Sprintf("env LK_WINAPI_ROOT=%s LK_DEBUG_FAKE_IPC_VERSION=%s %s %s %s",
                          q(n.Root()), q(n.Status(".Version")), env, BinPath("ostrel"), args),
            rc);
}

bool waitUntil(const std::function<bool()>& pred, base::Duration limit) {
  const base::Time end = base::Now().Add(limit);
  while (!pred()) {
    if (base::Now().After(end)) return false;
    usleep(100'000);
  }
  return true;
}

// A peer the server pushes: a node record without a daemon behind it.
std::string fakePeer(int i, const std::string& name, const std::string& host, int user,
                     bool exitNode, const std::string& location) {
  const std::string ip = base::Sprintf("100.90.0.%d", i);
  return base::Sprintf(
      R"({"ID":%d,"StableID":"nfake%d","Name":%s,"User":%d,"Key":"nodekey:%064x",)"
      R"("Addresses":["%s/32"],"AllowedIPs":["%s/32"%s],"Online":true,"MachineAuthorized":true,)"
      R"(%s)"
      R"("Hostinfo":{"Hostname":%s,"OS":"linux"%s}})",
      9000 + i, i, Sh("printf %s " + q(name) + " | jq -Rs ."), user, i, ip, ip,
      exitNode ? R"(,"0.0.0.0/0","::/0")" : "",
      exitNode ? R"("CapMap":{"suggest-exit-node":null},)" : "",
      Sh("printf %s " + q(host) + " | jq -Rs ."),
      location.empty() ? "" : ",\"Location\":" + location);
}

std::string loc(const std::string& country, const std::string& cc, const std::string& city,
                const std::string& cityCode, int prio) {
  return base::Sprintf(
      R"({"Country":"%s","CountryCode":"%s","City":"%s","CityCode":"%s","Priority":%d})", country,
      cc, city, cityCode, prio);
}

TEST(OstrelStatus, TableJSONWebIPAndExitNodes) {
  LK_MESH_REQUIRE("curl", "jq", "xmllint", "idn2");
  Mesh m({.Tag = "h6a", .Net = "10.86.1"});
  ASSERT_TRUE(m.Setup());
  Node* a = m.AddNode("alpha");
  Node* b = m.AddNode("bravo");
  ASSERT_TRUE(m.UpAll());
  ASSERT_TRUE(m.WaitPeers());
  const std::string selfDNS = a->Status(".Self.DNSName");
  const std::string suffix = selfDNS.substr(selfDNS.find('.') + 1);  // "net.example." form
  ASSERT_FALSE(suffix.empty()) << selfDNS;

  const int selfUser = std::stoi(a->Status(".Self.UserID"));
  // Pushed peers: an IDNA name, a host name with markup and no DNS name, an unknown owner,
  // location-based exit nodes (two cities of one country, one city code in two countries).
  struct exitLoc {
    const char *name, *country, *cc, *city, *cityCode;
    int prio;
  };
  const exitLoc exits[] = {
      {"se-sto-1", "Sweden", "SE", "Stockholm", "STO", 10},
      {"se-sto-2", "Sweden", "SE", "Stockholm", "STO", 30},
      {"se-got-1", "Sweden", "SE", "Gothenburg", "GOT", 20},
      {"us-par-1", "USA", "US", "Paris", "PAR", 1},
      {"fr-par-1", "France", "FR", "Paris", "PAR", 1},
  };
  std::string peers = "[" + fakePeer(1, "xn--bcher-kva." + suffix, "buecher", 4242, false, "") +
                      "," + fakePeer(2, "", "<script>alert(1)</script>", selfUser, false, "");
  int i = 3;
  for (const exitLoc& e : exits) {
    peers += "," + fakePeer(i++, std::string(e.name) + ".exit.partner-loc.net.", e.name, 4242, true,
                            loc(e.country, e.cc, e.city, e.cityCode, e.prio));
  }
  peers += "]";
  ASSERT_TRUE(m.Push(*a, R"({"PeersChanged":)" + peers + "}"));
  ASSERT_TRUE(waitUntil([&] { return a->Status(".Peer | length") == "8"; }, 20 * base::Second))
      << a->Status(".Peer | length") << "\n"
      << a->Log();

  int rc = 0;
  const std::string table = ostrel(*a, "status", &rc);
  EXPECT_EQ(rc, 0) << table;
  const std::string bravoName = b->Status(".Self.DNSName");
  const std::string bravoShort = bravoName.substr(0, bravoName.find('.'));
  // Rows: self first, then peers by DNS name; the location-based exit nodes only in the hint.
  EXPECT_NE(table.find(a->MeshIP()), std::string::npos) << table;
  EXPECT_NE(table.find(bravoShort), std::string::npos) << table;
  const std::string decoded = Sh("idn2 --decode xn--bcher-kva");
  EXPECT_NE(table.find("xn--bcher-kva (" + decoded + ")"), std::string::npos) << table;
  EXPECT_NE(table.find("(\"scriptalert1script\")"), std::string::npos) << table;
  EXPECT_NE(table.find("(\"scriptalert1script\")  test@"), std::string::npos) << table;
  EXPECT_NE(table.find("userid:4242"), std::string::npos) << table;
  EXPECT_EQ(table.find("exit.partner-loc.net"), std::string::npos) << table;
  EXPECT_NE(table.find("# To see the full list of exit nodes, including location-based exit "
                       "nodes, run `ostrel exit-node list`"),
            std::string::npos)
      << table;
  EXPECT_EQ(table.find("larkspire exit-node"), std::string::npos) << table;

  // JSON: the daemon's record, two-space indent, no newline after the closing brace.
  EXPECT_EQ(ostrel(*a, "status --json | jq -r '.Peer | length'"), "8");
  EXPECT_EQ(ostrel(*a, "status --json --active | jq -r '.Peer | length'"), "0");
  EXPECT_EQ(ostrel(*a, "status --json | tail -c 2 | od -An -c | tr -d ' '"), "\\n}");
  EXPECT_EQ(ostrel(*a, "status --json --peers=false | jq -r '.Peer'"), "null");
  EXPECT_EQ(ostrel(*a, "status --json | sed -n 2p | cut -c1-3"), "  \"");

  // ip: families, one, a peer by name and by address, a pushed peer, the assertion.
  const std::string a4 = a->Status(".Self.LarkspireIPs[0]"),
                    a6 = a->Status(".Self.LarkspireIPs[1]");
  EXPECT_EQ(ostrel(*a, "ip"), a4 + "\n" + a6);
  EXPECT_EQ(ostrel(*a, "ip -4"), a4);
  EXPECT_EQ(ostrel(*a, "ip -6"), a6);
  EXPECT_EQ(ostrel(*a, "ip -1"), a4);
  EXPECT_EQ(ostrel(*a, "ip -4 " + bravoShort), b->MeshIP());
  EXPECT_EQ(ostrel(*a, "ip -4 " + bravoName), b->MeshIP());
  EXPECT_EQ(ostrel(*a, "ip 'xn--bcher-kva (" + decoded + ")'"), "100.90.0.1");
  EXPECT_EQ(ostrel(*a, "ip --assert=" + a4 + " nosuchpeer", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ostrel(*a, "ip --assert=100.90.9.9 2>&1", &rc),
            "assertion failed: IP \"100.90.9.9\" not found among [" + a4 + " " + a6 + "]");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ostrel(*a, "ip -6 100.90.0.1 2>&1", &rc), "no Ostrel IPv6 address");
  EXPECT_EQ(rc, 1);
  // A service address the node's capabilities name gives that service's addresses.
  ASSERT_TRUE(m.SetCapMap(
      *a,
      R"({"services/web":[{"Name":"svc:web","Addrs":["100.100.50.1","fd7a:115c:a1e0:ab12::50"]}]})"));
  EXPECT_TRUE(waitUntil([&] { return ostrel(*a, "ip -4 100.100.50.1 2>&1") == "100.100.50.1"; },
                        10 * base::Second))
      << ostrel(*a, "ip -4 100.100.50.1 2>&1");
  EXPECT_EQ(ostrel(*a, "ip 100.100.50.1"), "100.100.50.1\nfd7a:115c:a1e0:ab12::50");
  EXPECT_EQ(ostrel(*a, "ip -6 100.100.50.1"), "fd7a:115c:a1e0:ab12::50");
  EXPECT_EQ(ostrel(*a, "ip 100.100.50.2 2>&1", &rc),
            "no peer or service found with IP 100.100.50.2");
  EXPECT_EQ(rc, 1);

  // exit-node list: the best node per city, "Any" for a country of two cities, the Paris of two
  // countries apart; --filter shows a country whole.
  const std::string list = ostrel(*a, "exit-node list", &rc);
  EXPECT_EQ(rc, 0) << list;
  auto rowOf = [&](const std::string& text, const std::string& host) {
    size_t at = text.find(" " + host + " ");
    if (at == std::string::npos) return std::string();
    size_t start = text.rfind('\n', at) + 1;
    std::string row = text.substr(start, text.find('\n', at) - start);
    std::string squeezed;
    for (char c : row)
      if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
    while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
    return squeezed;
  };
  EXPECT_EQ(rowOf(list, "fr-par-1.exit.partner-loc.net"),
            "100.90.0.7 fr-par-1.exit.partner-loc.net France Paris -");
  EXPECT_EQ(rowOf(list, "us-par-1.exit.partner-loc.net"),
            "100.90.0.6 us-par-1.exit.partner-loc.net USA Paris -");
  EXPECT_EQ(rowOf(list, "se-sto-1.exit.partner-loc.net"), "") << list;
  const size_t any = list.find(" 100.90.0.4 ");
  EXPECT_NE(any, std::string::npos) << list;
  EXPECT_NE(list.find("Any", any), std::string::npos) << list;
  EXPECT_NE(list.find("Gothenburg"), std::string::npos) << list;
  EXPECT_NE(list.find("# To use an exit node, use `ostrel set --exit-node=` followed by the IP or "
                      "hostname."),
            std::string::npos)
      << list;
  EXPECT_TRUE(
      list.ends_with("# To have Ostrel suggest an exit node, use `ostrel exit-node suggest`."))
      << list;
  const std::string se = ostrel(*a, "exit-node list --filter=sweden");
  EXPECT_EQ(rowOf(se, "se-sto-1.exit.partner-loc.net"),
            "100.90.0.3 se-sto-1.exit.partner-loc.net Sweden Stockholm -");
  EXPECT_EQ(se.find("France"), std::string::npos);
  EXPECT_EQ(ostrel(*a, "exit-node list --filter=Mars 2>&1", &rc),
            "no exit nodes found for \"Mars\"");
  EXPECT_EQ(rc, 1);

  // Selected, a location-based exit node is a status row; its hint cause is gone.
  ASSERT_TRUE(a->UseExitNode("100.90.0.7"));
  ASSERT_TRUE(waitUntil([&] { return ostrel(*a, "status").find("fr-par-1") != std::string::npos; },
                        10 * base::Second))
      << ostrel(*a, "status");
  EXPECT_NE(rowOf(ostrel(*a, "exit-node list"), "fr-par-1.exit.partner-loc.net").find("selected"),
            std::string::npos);
  ASSERT_TRUE(a->UseExitNode(""));

  // suggest: five located candidates and no relay report naming a preferred region (the test
  // relay serves no STUN), so there is nothing to measure them against yet.
  const std::string sug = ostrel(*a, "exit-node suggest 2>&1", &rc);
  EXPECT_EQ(sug, "suggest exit node: no preferred VARU, try again later");
  EXPECT_EQ(rc, 1);

  // The web page: announced URL, served to its own names only, hostile names escaped.
  {
    const std::string out = m.Dir() + "/web.out";
    const std::string pidFile = m.Dir() + "/web.pid";
    // In alpha's namespace, whose one private address is its bridge address.
    const std::string inNs = "ip netns exec " + a->Ns().Name() + " ";
    // The browser is opened with xdg-open: a stand-in on PATH records the URL it is given.
    const std::string bin = m.Dir() + "/bin", opened = m.Dir() + "/opened";
    ASSERT_EQ(Sh(base::Sprintf("mkdir -p %s && printf '#!/bin/sh\\nprintf %%%%s \"$1\" > %s\\n' "
                               "> %s/xdg-open && chmod 0755 %s/xdg-open && echo ok",
                               bin, opened, bin, bin)),
              "ok");
    Sh(base::Sprintf(
        "(%s sh -c 'echo $$ > %s; exec timeout 20 env PATH=%s:$PATH LK_WINAPI_ROOT=%s "
        "LK_DEBUG_FAKE_IPC_VERSION=%s %s status --web --listen=0.0.0.0:0' > %s 2>&1 &)",
        inNs, pidFile, bin, a->Root(), a->Status(".Version"), BinPath("ostrel"), q(out)));
    std::string line;
    ASSERT_TRUE(waitUntil(
        [&] {
          line = Sh("cat " + q(out));
          return line.find("Serving") != std::string::npos;
        },
        10 * base::Second))
        << line;
    // "Serving Ostrel status at http://HOST:PORT/ ..."
    const size_t u = line.find("http://");
    ASSERT_NE(u, std::string::npos) << line;
    const std::string url = line.substr(u, line.find(' ', u) - u);
    const std::string hostPort = url.substr(7, url.size() - 8);
    const std::string host = hostPort.substr(0, hostPort.rfind(':'));
    const std::string port = hostPort.substr(hostPort.rfind(':') + 1);
    EXPECT_TRUE(waitUntil([&] { return Sh("cat " + q(opened) + " 2>/dev/null") == url; },
                          10 * base::Second))
        << Sh("cat " + q(opened)) << " != " << url;
    EXPECT_EQ(Sh("printf %s " + q(host) +
                 " | grep -cE '^(10\\.|172\\.(1[6-9]|2[0-9]|3[01])\\.|192\\.168\\.)'"),
              "1")
        << url;
    const std::string page = Sh(inNs + "curl -s -m 5 " + q(url));
    EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(Sh(inNs + "curl -s -m 5 " + q(url) + " | xmllint --html --noout - 2>&1; echo rc=$?"),
              "rc=0");
    EXPECT_EQ(
        Sh(inNs + "curl -s -o /dev/null -w '%{http_code}' -m 5 http://127.0.0.1:" + port + "/"),
        "403");  // not a name the server announced or listens on
    EXPECT_EQ(
        Sh(inNs + "curl -s -o /dev/null -w '%{http_code}' -m 5 http://localhost:" + port + "/"),
        "200");
    EXPECT_EQ(Sh(inNs + "curl -s -o /dev/null -w '%{http_code}' -m 5 -H 'Host: rebind.example:" +
                 port + "' " + q(url)),
              "403");
    Sh("kill $(cat " + q(pidFile) + "); true");
  }

  // Not running (a daemon never logged in): the description and exit status 1; the JSON still.
  Node* c = m.AddNode("charlie");
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(
      waitUntil([&] { return c->Status(".BackendState") == "NeedsLogin"; }, 20 * base::Second))
      << c->Status(".BackendState");
  EXPECT_EQ(ostrel(*c, "status", &rc), "Logged out.");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ostrel(*c, "status --json | jq -r .BackendState", &rc), "NeedsLogin");
  EXPECT_EQ(rc, 0);
}

// The bytes alpha sent to bravo on path (direct_ipv4, varu, ...), as ostrel metrics counts them.
int64_t sentOn(const Node& n, const std::string& path) {
  const std::string v =
      ostrel(n, "metrics | sed -n 's/^ostreld_outbound_bytes_total{path=\"" + path + "\"} //p'");
  return v.empty() ? -1 : std::stoll(v);
}

// A second login profile and a switch back: traffic to a peer of both profiles takes the direct
// path again (not the relay), and status and ping name the path the packets take.
TEST(OstrelStatus, DirectPathAfterSwitchingProfilesBack) {
  LK_MESH_REQUIRE("curl", "jq", "ping");
  Mesh m({.Tag = "h6p", .Net = "10.86.2"});
  ASSERT_TRUE(m.Setup());
  Node* a = m.AddNode("alpha");
  Node* b = m.AddNode("bravo");
  ASSERT_TRUE(m.UpAll());
  const std::string bravoIP = b->MeshIP(), first = a->API("GET", "profiles/current");
  const std::string firstID = Sh("printf %s " + q(first) + " | jq -r .ID");
  ASSERT_FALSE(firstID.empty()) << first;
  // Every map names the relay, so that the second profile comes up too.
  const std::string relay = Sh("printf '%s' " + q(m.RelayMapJSON()) + " | jq -c .VARUMap");
  ASSERT_TRUE(m.Admin("-f -X POST --data-binary " + q(relay) + " http://coord/varumap && echo ok")
                  .ends_with("ok"));
  ASSERT_TRUE(a->Ping(bravoIP));

  // The daemon keeps one profile per user and coordination URL: the trailing slash makes another.
  int rc = 0;
  const std::string login =
      ostrel(*a,
             base::Sprintf("login --login-server=%s/ --auth-key=%s --timeout=60s 2>&1",
                           m.ControlURL(), m.AuthKey()),
             &rc);
  ASSERT_EQ(rc, 0) << login << a->Log();
  ASSERT_TRUE(a->Ping(bravoIP)) << a->Log();
  const std::string back = ostrel(*a, "switch " + firstID + " 2>&1", &rc);
  ASSERT_EQ(rc, 0) << back;
  EXPECT_EQ(back, "Switching to account \"" + firstID + "\"\nSuccess.");
  ASSERT_TRUE(
      waitUntil([&] { return a->Status(".Peer[]?.HostName") == "bravo"; }, 30 * base::Second))
      << a->Log();
  ASSERT_TRUE(a->Ping(bravoIP)) << a->Log();

  // Once the path is found (a few pings), a transfer goes direct: the direct counter takes the
  // bytes, the relay's next to none.
  const std::string direct = b->LinkIP() + ":41641";
  ASSERT_TRUE(waitUntil(
      [&] {
        const int64_t before = sentOn(*a, "direct_ipv4");
        a->Run("ping -c 1 -W 1 " + bravoIP);
        return sentOn(*a, "direct_ipv4") > before;
      },
      30 * base::Second))
      << ostrel(*a, "metrics | grep outbound_bytes") << "\n"
      << ostrel(*a, "status") << a->Log();
  const int64_t direct0 = sentOn(*a, "direct_ipv4"), relay0 = sentOn(*a, "varu");
  ASSERT_GE(direct0, 0);
  auto [prc, pout] = a->Run("ping -q -c 20 -i 0.05 -s 1000 " + bravoIP);
  ASSERT_EQ(prc, 0) << pout;
  const int64_t directSent = sentOn(*a, "direct_ipv4") - direct0,
                relaySent = sentOn(*a, "varu") - relay0;
  EXPECT_GE(directSent, 20 * 1000) << "relay: " << relaySent << "\n" << a->Log();
  EXPECT_LT(relaySent, 2000) << a->Log();
  const std::string status = ostrel(*a, "status");
  EXPECT_NE(status.find("active; direct " + direct), std::string::npos) << status;
  const std::string pong = ostrel(*a, "ping -c 1 bravo");
  EXPECT_NE(pong.find(" via " + direct + " in "), std::string::npos) << pong;
}

}  // namespace
}  // namespace e2e
