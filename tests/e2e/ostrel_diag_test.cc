// ostrel's peer and network diagnostics end to end: ping over a relayed path, through each
// layer, and to a peer that answers nothing; dns query through quad-100 to unbound, record by
// record as dig sees the same names; netcheck behind an nftables masquerade with two STUN
// servers and a port-mapping gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"
#include "testing/nettest/natlan.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// A duration as the commands print it (23ms, 1.204s, 850µs).
const std::string kDur = "[0-9.]+(ns|µs|ms|s)";

Outcome Ostrel(const Mesh& m, const Node& n, const std::string& args) {
  return Script(m, n, "$O " + args, n.Status(".Version"));
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- ping ----

// A's namespace lets UDP through only to and from the hub (the VARU server's host), so the pair
// stays relayed; then B drops everything.
TEST(OstrelDiag, PingRelayedThroughEachLayerAndUnanswered) {
  LK_MESH_REQUIRE("curl", "jq", "nft");
  Mesh m({.Tag = "qb1", .Net = "10.122.1"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  a.Nft(
      base::Sprintf("add rule inet @T out meta l4proto udp ip daddr != %s drop\n"
                    "add rule inet @T in meta l4proto udp ip saddr != %s drop",
                    m.HubIP(), m.HubIP()));
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string bip = b.MeshIP(), bname = b.Status(".Self.DNSName");
  ASSERT_TRUE(a.Ping(bip, 30 * base::Second)) << m.Logs();
  const std::string from = "pong from [^ ]+ \\(" + bip;
  const std::string relayed = from + "\\) via VARU\\(e2e\\) in " + kDur;

  // Every pong relayed: the count ends without a direct path.
  Outcome o = Ostrel(m, a, "ping -c 3 " + q(bname));
  EXPECT_EQ(o.rc, 1) << o.out << o.err;
  EXPECT_EQ(o.err, "direct connection not established\n");
  auto lines = Lines(o.out);
  EXPECT_EQ(lines.size(), 3u) << o.out;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, std::regex(relayed))) << l;
  // Not waiting for a direct path, the same pongs succeed.
  o = Ostrel(m, a, "ping --until-direct=false -c 2 " + bip);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_TRUE(std::regex_match(o.out, std::regex("(" + relayed + "\n){2}"))) << o.out;

  // Through WireGuard and B's stack, and B's peer API: one answer each, whatever the path.
  const struct {
    std::string flag, line;
  } layers[] = {
      {"--lkmp", from + ", [0-9]+\\) via LKMP in " + kDur},
      {"--icmp", from + "\\) via ICMP in " + kDur},
      {"--peerapi",
       "hit peerapi of " + bip + " \\([^ ]+\\) at http://" + bip + ":[0-9]+ in " + kDur},
      // The first type flag wins.
      {"--peerapi --icmp --lkmp", from + ", [0-9]+\\) via LKMP in " + kDur},
  };
  for (const auto& r : layers) {
    o = Ostrel(m, a, "ping " + r.flag + " -c 5 " + bip);
    EXPECT_EQ(o.rc, 0) << r.flag << ": " << o.err;
    EXPECT_TRUE(std::regex_match(o.out, std::regex(r.line + "\n"))) << r.flag << ": " << o.out;
  }

  // Relayed pongs, then B goes silent: the count ends on time-outs, still without a direct path.
  const std::string out = m.Dir() + "/late.out", err = m.Dir() + "/late.err";
  auto late = a.Ns().Start(ostrelEnv(a, a.Status(".Version")) + "$O ping -c 6 --timeout 1s " + bip +
                           " >" + out + " 2>" + err);
  ASSERT_TRUE(late);
  ASSERT_TRUE(
      nt::Eventually([&] { return Sh("cat " + out).starts_with("pong from "); }, 20 * base::Second))
      << Sh("cat " + out + " " + err);
  b.Nft("add rule inet @T in iifname != \"lo\" drop\nadd rule inet @T out oifname != \"lo\" drop");
  ASSERT_TRUE(nt::Eventually([&] { return !late->Running(); }, 30 * base::Second));
  lines = Lines(Sh("cat " + out));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ping \"" + bip + "\" timed out") << Sh("cat " + out);
  EXPECT_EQ(Sh("cat " + err), "direct connection not established");

  // Nothing answers at all.
  o = Ostrel(m, a, "ping -c 2 --timeout 1s " + bip);
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.out, base::Sprintf("ping %q timed out\nping %q timed out\n", bip, bip));
  EXPECT_EQ(o.err, "no reply\n");
}

// ---- dns query ----

// A TXT string list as ostrel writes it (["a\"b" "c\x01"]): the strings' bytes.
std::vector<std::string> ParseOstrelTXT(const std::string& body) {
  std::vector<std::string> out;
  size_t i = 1;
  if (body.empty() || body.front() != '[' || body.back() != ']') return {"<bad: " + body + ">"};
  while (i < body.size() - 1) {
    if (body[i] == ' ') {
      i++;
      continue;
    }
    if (body[i] != '"') return {"<bad: " + body + ">"};
    std::string s;
    for (i++; i < body.size() && body[i] != '"'; i++) {
      if (body[i] != '\\') {
        s += body[i];
        continue;
      }
      const char e = body[++i];
      static const std::string from = "abfnrtv\\\"", to = "\a\b\f\n\r\t\v\\\"";
      if (auto k = from.find(e); k != std::string::npos) {
        s += to[k];
      } else if (e == 'x') {
        s += char(std::stoi(body.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        return {"<bad escape in " + body + ">"};
      }
    }
    out.push_back(s);
    i++;
  }
  return out;
}

// A TXT record's data as dig writes it ("a\"b" "c\001"): the strings' bytes.
std::vector<std::string> ParseDigTXT(const std::string& rdata) {
  std::vector<std::string> out;
  for (size_t i = 0; i < rdata.size(); i++) {
    if (rdata[i] != '"') continue;
    std::string s;
    for (i++; i < rdata.size() && rdata[i] != '"'; i++) {
      if (rdata[i] != '\\') {
        s += rdata[i];
      } else if (std::isdigit(static_cast<unsigned char>(rdata[i + 1]))) {
        s += char(std::stoi(rdata.substr(i + 1, 3)));
        i += 3;
      } else {
        s += rdata[++i];
      }
    }
    out.push_back(s);
  }
  return out;
}

// One answer line of dig (name TTL IN TYPE rdata) in ostrel's form: name, TTL, class and type
// names, and the body as ostrel writes it (TXT bodies compared apart, by their bytes).
std::string DigAsOstrel(const std::string& line) {
  std::istringstream in(line);
  std::string name, ttl, cls, type;
  in >> name >> ttl >> cls >> type;
  std::string rdata;
  std::getline(in, rdata);
  rdata.erase(0, rdata.find_first_not_of(" \t"));
  std::istringstream f(rdata);
  std::string body = rdata;
  if (type == "MX") {
    std::string pref, host;
    f >> pref >> host;
    body = host + " (Priority=" + pref + ")";
  } else if (type == "SRV") {
    std::string prio, weight, port, target;
    f >> prio >> weight >> port >> target;
    body = "Target=" + target + ", Port=" + port + ", Priority=" + prio + ", Weight=" + weight;
  } else if (type == "SOA") {
    std::string ns, mbox, serial, refresh, retry, expire, minttl;
    f >> ns >> mbox >> serial >> refresh >> retry >> expire >> minttl;
    body = "dnsmessage.SOAResource{NS: " + ns + ", MBox: " + mbox + ", Serial: " + serial +
           ", Refresh: " + refresh + ", Retry: " + retry + ", Expire: " + expire +
           ", MinTTL: " + minttl + "}";
  } else if (type == "TXT") {
    body = "TXT";
  }
  return name + "\t" + ttl + "\t" + (cls == "IN" ? "ClassINET" : cls) + "\tType" + type + "\t" +
         body;
}

// unbound in B's namespace serves qb.example from local data; A's daemon routes the zone to it.
// Each query through ostrel dns query equals dig @100.100.100.100 of the same name and type.
TEST(OstrelDiag, DNSQueryThroughQuad100EqualsDig) {
  LK_MESH_REQUIRE("curl", "jq", "dig");
  if (MissingTools({"unbound"}) != "") GTEST_SKIP() << "skipped: needs unbound (Debian unbound)";
  Mesh m({.Tag = "qb2", .Net = "10.122.2"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  const std::string up = b.LinkIP();
  std::string conf = base::Sprintf(
      "server:\n  interface: %s@53\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
      "  chroot: \"\"\n  username: \"\"\n  directory: \"%s\"\n  pidfile: \"\"\n  do-ip6: no\n"
      "  module-config: \"iterator\"\n  access-control: 0.0.0.0/0 allow\n"
      "  local-zone: \".\" refuse\n  local-zone: \"qb.example.\" static\n",
      up, m.Dir());
  for (const char* rr : {
           "qb.example. 60 IN SOA ns.qb.example. admin.qb.example. 2026123101 3600 600 86400 60",
           "www.qb.example. 60 IN A 192.0.2.41",
           "www.qb.example. 60 IN AAAA 2001:db8::41",
           "qb.example. 60 IN MX 10 mail.qb.example.",
           "qb.example. 60 IN MX 20 backup.qb.example.",
           "txt.qb.example. 60 IN TXT \"say \\\"hi\\\"\" \"back\\\\slash\" \"tab\\009end\" "
           "\"\\255\\001\" \"\"",
           "_sip._tcp.qb.example. 60 IN SRV 5 20 5060 sip.qb.example.",
           "alias.qb.example. 60 IN CNAME www.qb.example.",
       }) {
    conf += base::Sprintf("  local-data: '%s'\n", rr);
  }
  const std::string confPath = m.WriteFile("unbound.conf", conf);
  auto unbound = b.Ns().Start("exec unbound -d -c " + confPath);
  ASSERT_TRUE(unbound);
  ASSERT_TRUE(nt::Eventually(
      [&] {
        return b.Run("dig +short +time=1 +tries=1 @" + up + " www.qb.example").second ==
               "192.0.2.41\n";
      },
      10 * base::Second))
      << unbound->Output();
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  ASSERT_TRUE(a.AcceptDNS(true));
  ASSERT_TRUE(m.SetCapMap(a, R"({"disable-local-dns-override-via-nrpt":null})"));
  ASSERT_TRUE(m.Push(
      a, base::Sprintf(R"({"DNSConfig":{"Proxied":true,"Routes":{"qb.example":[{"Addr":"%s"}]}}})",
                       up)));
  auto dig = [&](const std::string& name, const std::string& type) {
    return a
        .Run("dig +noall +comments +answer +time=3 +tries=1 @100.100.100.100 " + name + " " + type)
        .second;
  };
  ASSERT_TRUE(nt::Eventually(
      [&] { return dig("www.qb.example", "A").find("192.0.2.41") != std::string::npos; },
      20 * base::Second))
      << dig("www.qb.example", "A") << a.Log();

  const struct {
    std::string name, type, rcode;
    size_t answers;
  } rows[] = {
      {"www.qb.example", "A", "NOERROR", 1},
      {"www.qb.example", "AAAA", "NOERROR", 1},
      {"qb.example", "MX", "NOERROR", 2},
      {"txt.qb.example", "TXT", "NOERROR", 1},
      {"_sip._tcp.qb.example", "SRV", "NOERROR", 1},
      {"alias.qb.example", "CNAME", "NOERROR", 1},
      {"qb.example", "SOA", "NOERROR", 1},
      {"nope.qb.example", "A", "NXDOMAIN", 0},
      {"www.qb.example", "MX", "NOERROR", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + " " + r.type);
    const std::string d = dig(r.name, r.type);
    std::smatch sm;
    ASSERT_TRUE(std::regex_search(d, sm, std::regex("status: ([A-Z]+)"))) << d;
    EXPECT_EQ(sm[1].str(), r.rcode) << d;
    std::vector<std::string> digAnswers;
    for (const auto& l : Lines(d))
      if (!l.empty() && l[0] != ';') digAnswers.push_back(DigAsOstrel(l));

    Outcome o = Ostrel(m, a, "dns query --json " + r.name + " " + r.type);
    ASSERT_EQ(o.rc, 0) << o.err;
    const std::string rcode = Sh("printf '%s' " + q(o.out) + " | jq -r .ResponseCode");
    EXPECT_EQ(rcode, r.rcode == "NXDOMAIN" ? "RCodeNameError" : "RCodeSuccess");
    EXPECT_EQ(Sh("printf '%s' " + q(o.out) + " | jq -r '[.Name, .QueryType] | join(\" \")'"),
              r.name + " " + r.type);
    // No answer list on a name error; a present (maybe empty) one on success.
    EXPECT_EQ(Sh("printf '%s' " + q(o.out) + " | jq -r '.Answers | type'"),
              r.rcode == "NXDOMAIN" ? "null" : "array");
    std::vector<std::string> ours = Lines(
        Sh("printf '%s' " + q(o.out) +
           " | jq -r '.Answers // [] | .[] | [.Name, (.TTL | tostring), .Class, .Type, .Body] | "
           "join(\"\\t\")'"));
    ASSERT_EQ(ours.size(), r.answers) << o.out;
    ASSERT_EQ(digAnswers.size(), r.answers) << d;
    std::sort(ours.begin(), ours.end());
    std::sort(digAnswers.begin(), digAnswers.end());
    for (size_t i = 0; i < ours.size(); i++) {
      if (r.type != "TXT") {
        EXPECT_EQ(ours[i], digAnswers[i]);
        continue;
      }
      const std::string body = ours[i].substr(ours[i].rfind('\t') + 1);
      EXPECT_EQ(ours[i].substr(0, ours[i].size() - body.size()) + "TXT", digAnswers[i]);
      EXPECT_EQ(body, R"(["say \"hi\"" "back\\slash" "tab\tend" "\xff\x01" ""])");
      std::string digLine;
      for (const auto& l : Lines(d))
        if (!l.empty() && l[0] != ';') digLine = l;
      EXPECT_EQ(ParseOstrelTXT(body), ParseDigTXT(digLine.substr(digLine.find('"'))));
    }
  }

  // The text form, whole, for the two MX answers (in unbound's order) and for a name error.
  auto head = [&](const std::string& name, const std::string& type) {
    return "DNS query for \"" + name + "\" (" + type +
           ") using internal resolver:\n\nForwarding to resolver: " + up + "\n\nResponse code: ";
  };
  const std::string table =
      "Name         TTL  Class      Type    Body\n"
      "----         ---  -----      ----    ----\n";
  const std::string mail = "qb.example.  60   ClassINET  TypeMX  mail.qb.example. (Priority=10)\n",
                    backup =
                        "qb.example.  60   ClassINET  TypeMX  backup.qb.example. (Priority=20)\n";
  Outcome o = Ostrel(m, a, "dns query qb.example mx");
  ASSERT_EQ(o.rc, 0) << o.err;
  const std::string success = head("qb.example", "MX") + "RCodeSuccess\n\n" + table;
  EXPECT_TRUE(o.out == success + mail + backup + "\n" || o.out == success + backup + mail + "\n")
      << o.out;
  o = Ostrel(m, a, "dns query nope.qb.example");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, head("nope.qb.example", "A") + "RCodeNameError\n\nNo answers were returned.\n");
  o = Ostrel(m, a, "dns query www.qb.example mx");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, head("www.qb.example", "MX") +
                       "RCodeSuccess\n\n  (no answers found)\nName  TTL  Class  Type  Body\n"
                       "----  ---  -----  ----  ----\n\n");
  unbound->Stop();
}

// ---- netcheck ----

// The report's line that starts with prefix (after "\t* "), or "".
std::string ReportLine(const std::string& report, const std::string& prefix) {
  for (const auto& l : Lines(report))
    if (l.starts_with("\t* " + prefix)) return l.substr(3);
  return "";
}

// ostrel netcheck runs in a LAN namespace whose gateway is node A's namespace, which masquerades
// what leaves by its link to the hub; two STUN servers (one coturn on two hub addresses) and the
// test port-mapping gateway on A's LAN side. The relay map comes from A's daemon.
TEST(OstrelDiag, NetcheckBehindMasqueradeWithTwoSTUNServersAndPortMapping) {
  LK_MESH_REQUIRE("curl", "jq", "nft", "turnserver", "turnutils_stunclient");
  Mesh m({.Tag = "qb3", .Net = "10.122.3"});
  ASSERT_TRUE(m.Setup());
  Node& a = *m.AddNode();
  const std::string stun1 = m.HubIP(), stun2 = "10.122.3.2";
  m.Hub().MustRun("ip addr add " + stun2 + "/32 dev br0");
  auto turn = m.Hub().Start(
      base::Sprintf("exec turnserver -n --stun-only --no-cli --no-tls --no-dtls --log-file=stdout "
                    "--pidfile=%s/turn.pid -L %s -L %s",
                    m.Dir(), stun1, stun2));
  ASSERT_TRUE(turn);
  ASSERT_TRUE(nt::Eventually(
      [&] {
        return m.Hub().Run("timeout 1 turnutils_stunclient " + stun1).first == 0 &&
               m.Hub().Run("timeout 1 turnutils_stunclient " + stun2).first == 0;
      },
      10 * base::Second))
      << turn->Output();
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  // Two regions, one STUN server each.
  ASSERT_TRUE(m.Push(
      a, base::Sprintf(
             R"({"VARUMap":{"Regions":{)"
             R"("1":{"RegionID":1,"RegionCode":"e2e","RegionName":"First","Nodes":[{"Name":"1a",)"
             R"("RegionID":1,"HostName":"%s","IPv4":"%s","IPv6":"none","STUNPort":3478,)"
             R"("VARUPort":%d}]},)"
             R"("2":{"RegionID":2,"RegionCode":"sec","RegionName":"Second","Nodes":[{"Name":"2a",)"
             R"("RegionID":2,"HostName":"%s","IPv4":"%s","IPv6":"none","STUNPort":3478,)"
             R"("VARUPort":%d}]}}}})",
             stun1, stun1, Mesh::kRelayPort, stun2, stun2, Mesh::kRelayPort)));
  ASSERT_TRUE(
      nt::Eventually([&] { return a.API("GET", "varumap").find("\"sec\"") != std::string::npos; },
                     10 * base::Second));

  auto lan = nt::Netns::New("qb3l");
  ASSERT_TRUE(lan);
  const std::string gwLan = "10.122.4.1";
  nt::Veth(lan.get(), "lan0", "10.122.4.2/24", &a.Ns(), "lan0", gwLan + "/24");
  lan->MustRun("ip route add default via " + gwLan);
  a.Ns().MustRun("sysctl -qw net.ipv4.ip_forward=1");
  auto gw = nt::StartPortmapGateway(a.Ns(), BinPath("ostrel-testportmapgw"), gwLan, a.LinkIP(),
                                    "--serve pmp,pcp,upnp");
  ASSERT_TRUE(gw);
  const std::string version = a.Status(".Version");
  auto netcheck = [&](const std::string& masquerade) {
    a.Ns().Run("nft delete table ip qb3nat");
    a.Ns().MustRun(base::Sprintf(
        "nft -f - <<'EOF'\ntable ip qb3nat {\n  chain post { type nat hook postrouting priority "
        "srcnat; policy accept; oifname \"eth0\" masquerade %s; }\n}\nEOF",
        masquerade));
    const std::string base = m.Dir() + "/netcheck" + masquerade;
    Outcome o;
    o.rc =
        lan->Run(ostrelEnv(a, version) + "$O netcheck >" + base + ".out 2>" + base + ".err").first;
    o.out = Sh("cat " + base + ".out");
    o.err = Sh("cat " + base + ".err");
    return o;
  };
  for (const auto& [masquerade, varies] :
       {std::pair<std::string, std::string>{"", "false"}, {"random", "true"}}) {
    SCOPED_TRACE("masquerade " + masquerade);
    Outcome o = netcheck(masquerade);
    ASSERT_EQ(o.rc, 0) << o.out << o.err;
    EXPECT_EQ(ReportLine(o.out, "UDP:"), "UDP: true") << o.out;
    // The public address is the masquerade's.
    EXPECT_TRUE(ReportLine(o.out, "IPv4:").starts_with("IPv4: yes, " + a.LinkIP() + ":")) << o.out;
    EXPECT_EQ(ReportLine(o.out, "MappingVariesByDestIP:"), "MappingVariesByDestIP: " + varies)
        << o.out;
    EXPECT_EQ(ReportLine(o.out, "PortMapping:"), "PortMapping: UPnP, NAT-PMP, PCP") << o.out;
    EXPECT_NE(o.out.find("\t\t- e2e: "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\t\t- sec: "), std::string::npos) << o.out;
  }
}

}  // namespace
}  // namespace e2e
