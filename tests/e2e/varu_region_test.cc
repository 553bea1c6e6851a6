// The relay-region check through a real daemon: one ostreld in its namespace, logged in to the
// test coordination server, whose VARU map names the test VARU server over TLS (a test CA the
// daemon trusts beside the system roots) with coturn for STUN, and a second region whose relay
// is down. The check is asked for over the daemon's pipe with curl, as a user would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/tmpdir.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

constexpr const char* kRelay = "10.79.1.1";  // the hub: VARU server on 443, coturn, HTTP on 80
constexpr const char* kRelay6 = "fd79::1";
constexpr const char* kDown = "10.79.1.2";  // the second region's relay: nothing listens
constexpr const char* kDown6 = "fd79::2";
constexpr const char* kNode6 = "fd79::10";

// Single quotes for sh.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `ip netns exec` binds /etc/netns/<ns>/ssl over /etc/ssl for what runs in the namespace, so the
// daemon reads a system bundle that also holds the test CA. Removed with the object.
class TrustCA {
 public:
  TrustCA(const nt::Netns& ns, const std::vector<std::string>& caFiles)
      : dir_("/etc/netns/" + ns.Name()) {
    const std::string bundle = dir_ + "/ssl/certs/ca-certificates.crt";
    std::string cas;
    for (const auto& f : caFiles) cas += " " + Quote(f);
    int rc = 0;
    // The copy's bundle is written anew, never through a link into the real one.
    std::string out = Sh(base::Sprintf("mkdir -p %s && cp -a /etc/ssl %s/ssl && rm -f %s && "
                                       "cat /etc/ssl/certs/ca-certificates.crt%s > %s",
                                       Quote(dir_), Quote(dir_), Quote(bundle), cas, Quote(bundle)),
                         &rc);
    EXPECT_EQ(rc, 0) << out;
  }
  ~TrustCA() { std::filesystem::remove_all(dir_); }
  TrustCA(const TrustCA&) = delete;
  TrustCA& operator=(const TrustCA&) = delete;

 private:
  std::string dir_;
};

struct Reply {
  std::string status, type, body;
};

// `curl --unix-socket` to the node's pipe: method on debug-varu-region?region=region.
Reply CheckRegion(const Node& n, const std::string& method, const std::string& region) {
  ::testing::TmpName tmpl("vregion-body-XXXXXX");
  const int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  const std::string meta = Sh(base::Sprintf(
      "curl -sS --max-time 40 --unix-socket %s -X %s -o %s -w '%%{http_code} %%{content_type}' %s",
      Quote(n.Pipe()), method, tmpl,
      Quote("http://larkspire-localapi/localapi/v0/debug-varu-region?region=" + region)));
  Reply r;
  std::istringstream ms(meta);
  ms >> r.status >> r.type;
  r.body = Sh(base::Sprintf("cat %s; rm -f %s", tmpl, tmpl));
  return r;
}

// The lines of one list of a report (none for JSON null).
std::vector<std::string> Lines(const std::string& report, const std::string& list) {
  const std::string out =
      Sh(base::Sprintf("printf %%s %s | jq -r '.%s // [] | .[]'", Quote(report), list));
  std::vector<std::string> lines;
  std::istringstream ss(out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}

// Whether the list is written as JSON null.
bool IsNull(const std::string& report, const std::string& list) {
  return Sh(base::Sprintf("printf %%s %s | jq -c '.%s'", Quote(report), list)) == "null";
}

TEST(VARURegionDaemon, ChecksTheTestRelayAndCoturnAndReportsARelayThatIsDown) {
  LK_MESH_REQUIRE("curl", "jq", "openssl", "turnserver", "turnutils_stunclient");
  Mesh m({.Tag = "vrg", .Net = "10.79.1", .Relay = false, .VARUOverHTTP = false});
  ASSERT_TRUE(m.Setup());
  const nt::Netns& hub = m.Hub();
  hub.MustRun(
      base::Sprintf("sysctl -qw net.ipv6.conf.all.accept_dad=0 && ip addr add %s/32 dev br0 && "
                    "ip -6 addr add %s/64 dev br0 nodad && ip -6 addr add %s/64 dev br0 nodad",
                    kDown, kRelay6, kDown6));

  // The relay over TLS on both families, coturn for STUN and a plain HTTP server on port 80.
  // One server per family, on the relay's own addresses only, sharing one node key; each makes
  // its own test CA, and the daemon trusts both.
  std::vector<std::unique_ptr<nt::Proc>> relays;
  std::vector<std::string> cas;
  for (std::string listen : {std::string(kRelay) + ":443", base::Sprintf("[%s]:443", kRelay6)}) {
    const std::string certs = m.Dir() + "/relay-certs" + std::to_string(relays.size());
    std::filesystem::create_directories(certs);
    relays.push_back(hub.Start(
        base::Sprintf("exec %s --gen-certs %s --name %s --key-file %s/relay.key --listen %s",
                      BinPath("ostrel-testvaru"), certs, kRelay, m.Dir(), listen)));
    ASSERT_TRUE(relays.back());
    cas.push_back(certs + "/ca.pem");
    // The first writes the key file the second reads.
    ASSERT_TRUE(nt::Eventually(
        [&] { return relays.back()->Output().find("ca-file ") != std::string::npos; },
        10 * base::Second))
        << relays.back()->Output();
  }
  auto turn = hub.Start(
      base::Sprintf("exec turnserver -n --stun-only --no-cli --no-tls --no-dtls --log-file=stdout "
                    "--pidfile=%s/turn.pid -L %s",
                    m.Dir(), kRelay));
  auto http = hub.Start(base::Sprintf("exec /usr/bin/python3 -m http.server 80 --bind %s", kRelay));
  ASSERT_TRUE(turn && http);
  ASSERT_TRUE(nt::Eventually(
      [&] {
        return hub.Run(base::Sprintf("timeout 1 turnutils_stunclient %s", kRelay)).first == 0 &&
               hub.Run(base::Sprintf("curl -s -o /dev/null http://%s/", kRelay)).first == 0;
      },
      10 * base::Second))
      << turn->Output() << http->Output();

  Node& n = *m.AddNode("vr");
  n.Run(base::Sprintf("ip -6 addr add %s/64 dev eth0 nodad", kNode6));
  TrustCA trust(n.Ns(), cas);
  // Logged in, but the node waits in Starting until a VARU map names its home relay.
  ASSERT_TRUE(n.Start());
  ASSERT_TRUE(n.Up(m.AuthKey()));
  std::string mk;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        mk = n.MachineKey();
        return mk.starts_with("mkey:") && !n.Status(".Self.LarkspireIPs[0] // empty").empty();
      },
      30 * base::Second))
      << n.Log();

  {
    SCOPED_TRACE("method and a node without a VARU map");
    Reply r = CheckRegion(n, "GET", "1");
    EXPECT_EQ(r.status, "405");
    EXPECT_EQ(r.body, "POST required");
    r = CheckRegion(n, "POST", "1");
    EXPECT_EQ(r.status, "200");
    EXPECT_EQ(r.type, "application/json");
    EXPECT_EQ(r.body,
              R"js({"Info":null,"Warnings":null,"Errors":["no VARU map (not connected?)"]})js");
  }

  // Region 1 ("e2e") is the live relay, region 2 ("down") one nobody serves.
  const std::string node1 = base::Sprintf(
      R"({"Name":"1a","RegionID":1,"HostName":"%s","IPv4":"%s","IPv6":"%s","VARUPort":443})",
      kRelay, kRelay, kRelay6);
  const std::string node2 = base::Sprintf(
      R"({"Name":"2a","RegionID":2,"HostName":"%s","IPv4":"%s","IPv6":"%s","VARUPort":443,)"
      R"("STUNPort":-1})",
      kDown, kDown, kDown6);
  const std::string mapMsg = base::Sprintf(
      R"({"VARUMap":{"Regions":{"1":{"RegionID":1,"RegionCode":"e2e","RegionName":"Live",)"
      R"("Nodes":[%s]},"2":{"RegionID":2,"RegionCode":"down","RegionName":"Down",)"
      R"("Nodes":[%s]}}}})",
      node1, node2);
  const std::string pushed = m.Admin(base::Sprintf(
      "-f -X POST --data-binary %s 'http://coord/push?machine=%s'", Quote(mapMsg), mk));
  Reply live;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        live = CheckRegion(n, "POST", "e2e");
        return live.status == "200" && live.body.find("no VARU map") == std::string::npos;
      },
      20 * base::Second))
      << pushed << "\n"
      << live.body << "\n"
      << n.Log();
  // The daemon's own relay connection goes over the same TLS and trust.
  EXPECT_TRUE(
      nt::Eventually([&] { return n.Status(".BackendState") == "Running"; }, 20 * base::Second))
      << n.Log();

  {
    SCOPED_TRACE("the live region, named by its code");
    EXPECT_EQ(live.type, "application/json");
    const std::string host = base::Sprintf("\"%s\"", kRelay);
    const auto info = Lines(live.body, "Info");
    ASSERT_EQ(info.size(), 4u) << live.body;
    EXPECT_EQ(info[0], "Region 1 == \"e2e\"");
    EXPECT_EQ(info[1], "Node " + host + " has working IPv4 and IPv6 connectivity");
    // Once for the node, however many of the five logins succeed; a failed one is an error.
    EXPECT_EQ(info[2], "Successfully established a VARU connection with node " + host);
    EXPECT_TRUE(
        info[3].starts_with("Node " + host + " returned IPv4 STUN response: " + n.LinkIP() + ":"))
        << info[3];
    EXPECT_TRUE(IsNull(live.body, "Warnings")) << live.body;
    EXPECT_TRUE(IsNull(live.body, "Errors")) << live.body;
    EXPECT_NE(live.body.back(), '\n');
  }
  {
    SCOPED_TRACE("the region whose relay is down, named by its ID");
    Reply r = CheckRegion(n, "POST", "2");
    EXPECT_EQ(r.status, "200");
    EXPECT_EQ(r.type, "application/json");
    const std::string host = base::Sprintf("\"%s\"", kDown);
    EXPECT_EQ(Lines(r.body, "Info"), std::vector<std::string>{"Region 2 == \"down\""}) << r.body;
    const auto warnings = Lines(r.body, "Warnings");
    ASSERT_EQ(warnings.size(), 1u) << r.body;
    EXPECT_TRUE(
        warnings[0].starts_with(base::Sprintf("Error making request to the captive portal check "
                                              "\"http://%s/generate_204?t=",
                                              kDown)))
        << warnings[0];
    const auto errors = Lines(r.body, "Errors");
    ASSERT_EQ(errors.size(), 2u) << r.body;
    EXPECT_TRUE(errors[0].starts_with("Error connecting to node " + host + " @ \"" + kDown +
                                      ":443\" over IPv4: "))
        << errors[0];
    EXPECT_TRUE(errors[1].starts_with("Error connecting to node " + host + " @ \"[" + kDown6 +
                                      "]:443\" over IPv6: "))
        << errors[1];
  }
  {
    SCOPED_TRACE("a region the map does not hold");
    Reply r = CheckRegion(n, "POST", "999");
    EXPECT_EQ(
        r.body,
        R"js({"Info":null,"Warnings":null,"Errors":["no such region \"999\" in VARU map"]})js");
  }
}

}  // namespace
}  // namespace e2e
