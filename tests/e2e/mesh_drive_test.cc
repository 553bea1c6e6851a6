// The network drive between two daemons: A shares folders, its daemon runs the file server
// child for them; B reaches them through its local view at 100.100.100.100:8080, within the
// grants the packet filter gives it, with litmus along the whole road. The local view and the
// peer API's drive path under a flood of idle connections and oversized headers.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "base/format.h"
#include "flood_util.h"
#include "mesh_fixture.h"
#include "testing/litmus.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

std::string Q(const std::string& s) { return "'" + s + "'"; }

// A LocalAPI curl on n's pipe; the body, then the status code on a line of its own.
std::string Local(Node& n, const std::string& args, const std::string& path) {
  auto [rc, out] =
      n.Run(base::Sprintf("curl -sS --max-time 60 -w '\\n%%{http_code}' --unix-socket %s %s %s",
                          Q(n.Pipe()), args, Q("http://larkspire-localapi/localapi/v0/" + path)));
  return out;
}

constexpr const char* kView = "http://100.100.100.100:8080";

// curl in n's namespace: {status, body}.
std::pair<std::string, std::string> Curl(Node& n, const std::string& args, const std::string& url) {
  auto [rc, out] =
      n.Run("curl -s --path-as-is --max-time 20 -w '\\n%{http_code}' " + args + " " + Q(url));
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {"none", out};
  return {out.substr(nl + 1), out.substr(0, nl)};
}

// The hrefs of a depth-1 PROPFIND of url from n.
std::vector<std::string> Hrefs(Node& n, const std::string& url) {
  const std::string body = Curl(n, "-X PROPFIND -H 'Depth: 1'", url).second;
  std::vector<std::string> out;
  static const std::regex href("<D:href>([^<]*)</D:href>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), href); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1]);
  return out;
}

// The packet filter: everything allowed, B granted drive on A with grants (a JSON list), A
// marked a drive sharer toward B.
bool Grant(Mesh& m, Node& a, Node& b, const std::string& grants) {
  return m.SetPacketFilter(base::Sprintf(
      R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]},)"
      R"({"SrcIPs":["%s"],"CapGrant":[{"Dsts":["%s/32"],"CapMap":{"larkspire.com/cap/drive":%s}}]},)"
      R"({"SrcIPs":["%s"],"CapGrant":[{"Dsts":["%s/32"],"CapMap":{"larkspire.com/cap/drive-sharer":null}}]}])",
      b.MeshIP(), a.MeshIP(), grants, a.MeshIP(), b.MeshIP()));
}

// The file server children of the daemon pid.
std::string Children(int pid) {
  return Sh(base::Sprintf("pgrep -P %d -f serve-zurovuvaz || true", pid));
}

struct DriveMesh {
  explicit DriveMesh(MeshOptions o) : m(std::move(o)) {}
  // Two nodes up, A sharing docs and pics, B with drive access; the local view's folder of A
  // as B sees it ("" after a failure).
  std::string Setup(int extra = 0) {
    if (!m.Setup()) return "";
    auto nodes = m.AddNodes(2 + extra);
    a = nodes[0], b = nodes[1];
    if (!m.UpAll()) {
      ADD_FAILURE() << m.Logs();
      return "";
    }
    if (!m.SetCapMap(*a, R"({"drive:share":null})") ||
        !m.SetCapMap(*b, R"({"drive:access":null})") ||
        !Grant(m, *a, *b, R"([{"shares":["docs"],"access":"rw"}])"))
      return "";
    a->Run(
        base::Sprintf("mkdir -p %s/docs/sub %s/pics && printf alpha > %s/docs/a.txt && "
                      "printf picture > %s/pics/p.txt && printf outside > %s/sentinel",
                      a->Root(), a->Root(), a->Root(), a->Root(), a->Root()));
    for (std::string share : {"docs", "pics"}) {
      std::string out;
      if (!nt::Eventually(
              [&] {
                out = Local(*a,
                            "-X PUT -d " + Q(base::Sprintf(R"({"name":"%s","path":"%s/%s"})", share,
                                                           a->Root(), share)),
                            "drive/shares");
                return out.ends_with("201");
              },
              30 * base::Second))
        return ADD_FAILURE() << out << m.Logs(), "";
    }
    // B's view: the domain, then A's folder in it.
    std::string node;
    if (!nt::Eventually(
            [&] {
              auto top = Hrefs(*b, std::string(kView) + "/");
              if (top.size() < 2) return false;
              auto peers = Hrefs(*b, std::string(kView) + top[1]);
              if (peers.size() < 2) return false;
              node = peers[1];
              return true;
            },
            30 * base::Second))
      return ADD_FAILURE() << Hrefs(*b, std::string(kView) + "/").size() << m.Logs(), "";
    return node;
  }
  Mesh m;
  Node* a = nullptr;
  Node* b = nullptr;
};

TEST(MeshDrive, SharesGrantsAndTheFileServerChild) {
  LK_MESH_REQUIRE("curl", "jq", "pgrep");
  DriveMesh d({.Tag = "dr1", .Net = "10.103.1"});
  const std::string node = d.Setup();
  ASSERT_FALSE(node.empty());
  Mesh& m = d.m;
  Node &a = *d.a, &b = *d.b;
  const std::string at = std::string(kView) + node;  // ends with "/"
  ASSERT_FALSE(Children(a.Pid()).empty()) << a.Log();

  // A node's folder lists the granted shares only; reads and writes follow the grant.
  ASSERT_TRUE(nt::Eventually([&] { return Curl(b, "", at + "docs/a.txt").second == "alpha"; },
                             30 * base::Second))
      << a.Log() << b.Log();
  auto listed = Hrefs(b, at);
  EXPECT_NE(std::find(listed.begin(), listed.end(), node + "docs/"), listed.end()) << listed.size();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), node + "pics/"), listed.end());
  struct Case {
    std::string grants, args, path, code;
  } cases[] = {
      {R"([{"shares":["docs"],"access":"rw"}])", "-X PUT --data-binary new", "docs/new.txt", "201"},
      {R"([{"shares":["docs"],"access":"rw"}])", "", "pics/p.txt", "404"},
      {R"([{"shares":["docs"],"access":"rw"}])", "-X DELETE", "pics/p.txt", "404"},
      {R"([{"shares":["*"],"access":"ro"}])", "", "pics/p.txt", "200"},
      {R"([{"shares":["*"],"access":"ro"}])", "-X PUT --data-binary no", "docs/no.txt", "403"},
      {R"([{"shares":["*"],"access":"ro"}])", "-X DELETE", "docs/a.txt", "403"},
      {R"([{"shares":["*"],"access":"ro"}])", "-X MKCOL", "pics/dir", "403"},
      {R"([{"shares":["pics"],"access":"ro"}])", "", "docs/a.txt", "404"},
  };
  std::string last;
  for (const auto& c : cases) {
    if (c.grants != last) {
      ASSERT_TRUE(Grant(m, a, b, c.grants));
      last = c.grants;
      // The new filter has reached A when the read it allows answers.
      const std::string probe =
          c.grants.find("pics") != std::string::npos || c.grants.find("*") != std::string::npos
              ? "pics/p.txt"
              : "docs/a.txt";
      EXPECT_TRUE(
          nt::Eventually([&] { return Curl(b, "", at + probe).first == "200"; }, 20 * base::Second))
          << c.grants;
    }
    EXPECT_EQ(Curl(b, c.args, at + c.path).first, c.code)
        << c.grants << " " << c.args << " " << c.path;
  }
  EXPECT_EQ(a.Run("cat " + Q(a.Root() + "/docs/new.txt")).second, "new");
  EXPECT_EQ(a.Run("cat " + Q(a.Root() + "/docs/a.txt")).second, "alpha");
  // Top levels cannot be locked.
  EXPECT_EQ(Curl(b, "-X LOCK", at).first, "405");
  EXPECT_EQ(Curl(b, "-X LOCK", std::string(kView) + "/").first, "405");

  // Names that try to climb stay inside the share.
  ASSERT_TRUE(Grant(m, a, b, R"([{"shares":["*"],"access":"rw"}])"));
  ASSERT_TRUE(nt::Eventually([&] { return Curl(b, "", at + "pics/p.txt").first == "200"; },
                             20 * base::Second));
  for (std::string p :
       {"docs/../sentinel", "docs/../../sentinel", "docs/%2e%2e/sentinel", "docs/..%2Fsentinel",
        "docs/sub/%2e%2e%2f%2e%2e%2fsentinel", "docs/sentinel%00", "docs/%2e%2e%2fsentinel"}) {
    EXPECT_NE(Curl(b, "", at + p).second, "outside") << p;
    (void)Curl(b, "-X PUT --data-binary overwritten", at + p);
    (void)Curl(b, "-X DELETE", at + p);
    EXPECT_EQ(a.Run("cat " + Q(a.Root() + "/sentinel")).second, "outside") << p;
  }
  // A name in decomposed form finds the file stored composed.
  a.Run("printf composed > " + Q(a.Root() + "/docs/caf\xc3\xa9.txt"));
  EXPECT_EQ(Curl(b, "", at + "docs/cafe%CC%81.txt").second, "composed");

  // A listing kept in B's cache is emptied by a write through it.
  (void)Hrefs(b, at + "docs/");
  EXPECT_EQ(Curl(b, "-X PUT --data-binary x", at + "docs/x.txt").first, "201");
  auto after = Hrefs(b, at + "docs/");
  EXPECT_NE(std::find(after.begin(), after.end(), node + "docs/x.txt"), after.end());

  // The child ended by force is started again and serves again.
  const std::string child = Children(a.Pid());
  ASSERT_FALSE(child.empty());
  Sh("kill -9 " + child);
  EXPECT_TRUE(nt::Eventually(
      [&] {
        const std::string now = Children(a.Pid());
        return !now.empty() && now != child && Curl(b, "", at + "docs/a.txt").second == "alpha";
      },
      30 * base::Second))
      << a.Log();
  // No shares, no child.
  for (std::string share : {"docs", "pics"})
    EXPECT_TRUE(Local(a, "-X DELETE -d " + share, "drive/shares").ends_with("204"));
  EXPECT_TRUE(nt::Eventually([&] { return Children(a.Pid()).empty(); }, 20 * base::Second));
}

TEST(MeshDrive, LitmusAlongTheWholeRoad) {
  LK_MESH_REQUIRE("curl", "jq", "litmus");
  DriveMesh d({.Tag = "dr2", .Net = "10.103.2"});
  const std::string node = d.Setup();
  ASSERT_FALSE(node.empty());
  Node& b = *d.b;
  const std::string url = std::string(kView) + node + "docs/";
  ASSERT_TRUE(nt::Eventually([&] { return Curl(b, "", url + "a.txt").second == "alpha"; },
                             30 * base::Second));
  for (const auto& s : ::testing::DirLitmusSuites()) {
    auto [rc, out] =
        b.Run("cd " + Q(b.Root()) + " && TESTS=" + s.name + " timeout 120 litmus " + Q(url));
    EXPECT_NE(out.find("<- summary for `" + s.name + "'"), std::string::npos) << out;
    EXPECT_TRUE(::testing::UnexpectedLitmusFailures(s, out).empty()) << s.name << ": " << out;
  }
}

TEST(MeshDrive, FloodsOfTheLocalViewAndTheDrivePathLeaveOthersServed) {
  LK_MESH_REQUIRE("curl", "jq", "python3");
  DriveMesh d({.Tag = "dr3", .Net = "10.103.3"});
  const std::string node = d.Setup(/*extra=*/1);
  ASSERT_FALSE(node.empty());
  Node &a = *d.a, &b = *d.b, &c = d.m[2];
  const std::string at = std::string(kView) + node;
  ASSERT_TRUE(nt::Eventually([&] { return Curl(b, "", at + "docs/a.txt").second == "alpha"; },
                             30 * base::Second));
  auto innocent = [&] { return Curl(b, "", at + "docs/a.txt").second == "alpha"; };
  // Floods target's listener at host:port from flooder while B keeps reading through its local
  // view: the oversized headers are refused, the threads stay within threadSlack of rest.
  auto flood = [&](Node& target, Node& flooder, const std::string& hostPort,
                   const std::string& request, int idle, int threadSlack) {
    const std::string script = flooder.Root() + "/flood.py";
    std::ofstream(script) << kHeaderFlood;
    FloodWatch w(target, {.Innocent = innocent, .InnocentLimit = 3 * base::Second});
    w.Start();
    const size_t colon = hostPort.rfind(':');
    auto p = flooder.Ns().Start(base::Sprintf("/usr/bin/python3 %s %s %s %d 20 %s", script,
                                              hostPort.substr(0, colon), hostPort.substr(colon + 1),
                                              idle, Q(request)));
    ASSERT_TRUE(p);
    for (int i = 0; i < 200 && p->Output().find("idle ") == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_NE(p->Output().find("431"), std::string::npos) << p->Output();
    EXPECT_LE(w.Peak().threads, w.Rest().threads + threadSlack) << w.Report();
    w.EndFlood();
    p->Stop();
    w.ExpectServed();
  };
  // B's local view: every client is a program on B.
  flood(b, b, "100.100.100.100:8080", "PROPFIND /", 300, 40);
  // A's peer API drive path, flooded by a third node.
  std::string peerapi;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        peerapi = c.Status(base::Sprintf(
            "[.Peer[] | select(.LarkspireIPs[0] == \"%s\")][0].PeerAPIURL[0] // empty",
            a.MeshIP()));
        return !peerapi.empty();
      },
      30 * base::Second));
  flood(a, c, peerapi.substr(peerapi.find("//") + 2), "PROPFIND /v0/drive/docs/", 60, 80);
}

}  // namespace
}  // namespace e2e
