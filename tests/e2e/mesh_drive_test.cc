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
#include "testing/testusers.h"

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

// The packet filter: everything allowed, B (and also, when given) granted drive on A with
// grants (a JSON list), A marked a drive sharer toward B.
bool Grant(Mesh& m, Node& a, Node& b, const std::string& grants, Node* also = nullptr) {
  const std::string to = also ? b.MeshIP() + "\",\"" + also->MeshIP() : b.MeshIP();
  return m.SetPacketFilter(base::Sprintf(
      R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]},)"
      R"({"SrcIPs":["%s"],"CapGrant":[{"Dsts":["%s/32"],"CapMap":{"larkspire.com/cap/drive":%s}}]},)"
      R"({"SrcIPs":["%s"],"CapGrant":[{"Dsts":["%s/32"],"CapMap":{"larkspire.com/cap/drive-sharer":null}}]}])",
      to, a.MeshIP(), grants, a.MeshIP(), b.MeshIP()));
}

// The file server children of the daemon pid.
std::string Children(int pid) {
  return Sh(base::Sprintf("pgrep -P %d -f serve-zurovuvaz || true", pid));
}

// to's peer API URL as from sees it ("http://ip:port"), once it is known; "" after 30 s.
std::string PeerAPIURL(Node& from, Node& to) {
  std::string url;
  (void)nt::Eventually(
      [&] {
        url = from.Status(base::Sprintf(
            "[.Peer[] | select(.LarkspireIPs[0] == \"%s\")][0].PeerAPIURL[0] // empty",
            to.MeshIP()));
        return !url.empty();
      },
      30 * base::Second);
  return url;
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
  // Each share change starts the child afresh.
  ASSERT_TRUE(nt::Eventually([&] { return !Children(a.Pid()).empty(); }, 20 * base::Second))
      << a.Log();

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
  // Links: one out of the share is neither read nor written through, one inside is followed.
  a.Run(base::Sprintf(
      "mkdir -p %s/outside && printf secret > %s/outside/s.txt && ln -s %s/outside %s/docs/out "
      "&& ln -s %s/sentinel %s/docs/outfile && ln -s sub %s/docs/in && printf inner > "
      "%s/docs/sub/i.txt",
      a.Root(), a.Root(), a.Root(), a.Root(), a.Root(), a.Root(), a.Root(), a.Root()));
  for (std::string p : {"docs/out/s.txt", "docs/outfile"}) {
    auto [code, body] = Curl(b, "", at + p);
    EXPECT_NE(code, "200") << p << ": " << body;
    EXPECT_TRUE(body != "secret" && body != "outside") << p;
  }
  EXPECT_NE(Curl(b, "-X PUT --data-binary planted", at + "docs/out/planted.txt").first, "201");
  EXPECT_NE(Curl(b, "-X MKCOL", at + "docs/out/made").first, "201");
  (void)Curl(b, "-X PUT --data-binary overwritten", at + "docs/outfile");
  EXPECT_EQ(a.Run("ls " + Q(a.Root() + "/outside")).second, "s.txt\n");
  EXPECT_EQ(a.Run("cat " + Q(a.Root() + "/sentinel")).second, "outside");
  EXPECT_EQ(Curl(b, "", at + "docs/in/i.txt").second, "inner");
  // A name in decomposed form finds the file stored composed.
  a.Run("printf composed > " + Q(a.Root() + "/docs/caf\xc3\xa9.txt"));
  EXPECT_EQ(Curl(b, "", at + "docs/cafe%CC%81.txt").second, "composed");

  // A listing kept in B's cache is emptied by a write through it.
  (void)Hrefs(b, at + "docs/");
  EXPECT_EQ(Curl(b, "-X PUT --data-binary x", at + "docs/x.txt").first, "201");
  auto after = Hrefs(b, at + "docs/");
  EXPECT_NE(std::find(after.begin(), after.end(), node + "docs/x.txt"), after.end());

  // The child ended by force is started again and serves again.
  std::string child;
  ASSERT_TRUE(
      nt::Eventually([&] { return !(child = Children(a.Pid())).empty(); }, 20 * base::Second));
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

// WebDAV clients through B's local view: cadaver scripted, rclone's webdav backend both ways,
// and a davfs2 mount.
TEST(MeshDrive, ClientsThroughTheLocalView) {
  LK_MESH_REQUIRE("curl", "jq", "cadaver", "rclone");
  DriveMesh d({.Tag = "dr6", .Net = "10.103.6"});
  const std::string node = d.Setup();
  ASSERT_FALSE(node.empty());
  Node &a = *d.a, &b = *d.b;
  const std::string url = std::string(kView) + node + "docs/";
  ASSERT_TRUE(nt::Eventually([&] { return Curl(b, "", url + "a.txt").second == "alpha"; },
                             30 * base::Second));
  const std::string dir = b.Root() + "/clients";
  b.Run("mkdir -p " + Q(dir) + " && printf local > " + Q(dir + "/up.txt"));

  // cadaver, its commands on standard input.
  const std::string script =
      "ls\nput up.txt\nget a.txt got.txt\nmkcol made\ncopy up.txt "
      "made/copied.txt\nmove up.txt moved.txt\nlock moved.txt\nunlock "
      "moved.txt\nls made\nquit\n";
  auto [rc, out] = b.Run("cd " + Q(dir) + " && printf " + Q(script) + " | timeout 60 cadaver " +
                         Q(url) + " 2>&1");
  EXPECT_NE(out.find("a.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("copied.txt"), std::string::npos) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(b.Run("cat " + Q(dir + "/got.txt")).second, "alpha");
  EXPECT_EQ(a.Run("cat " + Q(a.Root() + "/docs/made/copied.txt")).second, "local");
  EXPECT_EQ(a.Run("cat " + Q(a.Root() + "/docs/moved.txt")).second, "local");
  EXPECT_NE(a.Run("test -e " + Q(a.Root() + "/docs/up.txt") + "; echo $?").second, "0\n");

  // rclone: 1,000 files up, down again, checked byte for byte both times.
  b.Run("mkdir -p " + Q(dir + "/many") + " && cd " + Q(dir + "/many") +
        " && for i in $(seq 1000); do echo \"file $i\" > f$i.txt; done");
  const std::string rclone = "RCLONE_CONFIG_V_TYPE=webdav RCLONE_CONFIG_V_URL=" + Q(url) +
                             " timeout 240 rclone --config /dev/null --transfers 8 ";
  auto run = [&](const std::string& args) {
    auto [code, text] = b.Run(rclone + args + " 2>&1");
    EXPECT_EQ(code, 0) << args << "\n" << text;
  };
  run("copy " + Q(dir + "/many") + " V:many");
  EXPECT_EQ(a.Run("ls " + Q(a.Root() + "/docs/many") + " | wc -l").second, "1000\n");
  run("copy V:many " + Q(dir + "/back"));
  run("check --download " + Q(dir + "/many") + " V:many");
  EXPECT_EQ(b.Run("diff -r " + Q(dir + "/many") + " " + Q(dir + "/back") + " && echo same").second,
            "same\n");

  // davfs2 over FUSE, its cache in the test's directory.
  const std::string mnt = b.Root() + "/mnt", conf = b.Root() + "/davfs2.conf";
  // mount.davfs drops to its own user: the cache must be open to it.
  Sh("chmod 0711 " + Q(d.m.Dir()) + " " + Q(b.Root()));
  b.Run("mkdir -p " + Q(mnt) + " " + Q(b.Root() + "/davcache") + " && chmod 0777 " +
        Q(b.Root() + "/davcache") + " && printf 'cache_dir " + b.Root() +
        "/davcache\\nuse_locks 0\\n' > " + Q(conf));
  // Each command runs in a mount namespace of its own: mount, compare and unmount in one. Files
  // are compared one by one: davfs2's directory reads fail on this machine with EINVAL, against
  // lighttpd's WebDAV as well.
  auto [mrc, mout] =
      b.Run("printf '\\n\\n' | timeout 30 mount -t davfs -o ro,conf=" + conf + " " + Q(url) + " " +
            Q(mnt) + " 2>&1 || exit 99; n=0; for i in $(seq 1000); do cmp -s " + Q(dir + "/many") +
            "/f$i.txt " + Q(mnt + "/many") + "/f$i.txt && n=$((n+1)); done; " +
            "echo same $n; umount " + Q(mnt) + " >/dev/null 2>&1");
  ASSERT_NE(mrc, 99) << "the davfs2 mount failed: " << mout;
  EXPECT_NE(mout.find("same 1000\n"), std::string::npos) << mout;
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
  // B's local view: every client is a program on B. A thread for each held connection would
  // add 300; the shared pool's growth while a loaded machine starves it stays well under 100.
  flood(b, b, "100.100.100.100:8080", "PROPFIND /", 300, 100);
  // A's peer API drive path, flooded by a third node.
  const std::string peerapi = PeerAPIURL(c, a);
  ASSERT_FALSE(peerapi.empty());
  flood(a, c, peerapi.substr(peerapi.find("//") + 2), "PROPFIND /v0/drive/docs/", 60, 80);
}

// A python3 flood of trickling PUTs, argv: host, port, connections, seconds to hold them, the
// path the files go below. Each announces a body of a million bytes and sends a byte every 5 s;
// prints "open N" once they are open, then holds them until stdin closes or the time passes.
constexpr const char* kTricklingPuts = R"PY(
import socket, sys, time, select
host, port, n, hold, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
conns = []
for i in range(n):
    try:
        s = socket.create_connection((host, port), timeout=5)
        s.sendall(("PUT %s/t%d.bin HTTP/1.1\r\nHost: peer\r\nContent-Length: 1000000\r\n\r\n"
                   % (path, i)).encode())
        conns.append(s)
    except OSError:
        pass
print("open %d" % len(conns), flush=True)
end = time.time() + hold
while time.time() < end:
    for s in conns:
        try:
            s.send(b"x")
        except OSError:
            pass
    r, _, _ = select.select([sys.stdin], [], [], 5)
    if r and not sys.stdin.read(1):
        break
)PY";

// A peer that trickles PUTs into a share and then goes away holds nothing once it has gone:
// each proxied request to the file server ends with its client, and the peer is served again
// at once. Another peer reads the share all through.
TEST(MeshDrive, TricklingPutsEndWithThePeerThatSentThem) {
  LK_MESH_REQUIRE("curl", "jq", "python3");
  DriveMesh d({.Tag = "dr7", .Net = "10.103.7"});
  const std::string node = d.Setup(/*extra=*/1);
  ASSERT_FALSE(node.empty());
  Node &a = *d.a, &b = *d.b, &c = d.m[2];
  ASSERT_TRUE(Grant(d.m, a, b, R"([{"shares":["docs"],"access":"rw"}])", &c));
  const std::string at = std::string(kView) + node;
  ASSERT_TRUE(nt::Eventually([&] { return Curl(b, "", at + "docs/a.txt").second == "alpha"; },
                             30 * base::Second));
  const std::string peerapi = PeerAPIURL(c, a);
  ASSERT_FALSE(peerapi.empty());
  // C may write: its PUT reaches the file server.
  auto put = [&] {
    return Curl(c, "-X PUT --data-binary c --max-time 5", peerapi + "/v0/drive/docs/c.txt").first;
  };
  ASSERT_TRUE(nt::Eventually([&] { return put() == "201"; }, 20 * base::Second)) << a.Log();

  const std::string script = c.Root() + "/trickle.py";
  std::ofstream(script) << kTricklingPuts;
  FloodWatch w(a, {.Innocent = [&] { return Curl(b, "", at + "docs/a.txt").second == "alpha"; },
                   .InnocentLimit = 3 * base::Second});
  w.Start();
  const std::string hp = peerapi.substr(peerapi.find("//") + 2);
  const size_t colon = hp.rfind(':');
  auto p = c.Ns().Start(base::Sprintf("/usr/bin/python3 %s %s %s 64 30 /v0/drive/docs", script,
                                      hp.substr(0, colon), hp.substr(colon + 1)));
  ASSERT_TRUE(p);
  for (int i = 0; i < 100 && p->Output().find("open ") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(p->Output().find("open 64"), std::string::npos) << p->Output();
  // Within the body's grace: the peer's going away is what ends the requests.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  w.EndFlood();
  p->Stop();
  // The peer is served again at once: its connections were given back as they closed.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(nt::Eventually([&] { return put() == "201"; }, 3 * base::Second)) << a.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  w.ExpectServed();
}

// {exit status, standard output, standard error} of a command line program run in dir against
// n's daemon, as user ("": root).
struct CmdOut {
  int rc = -1;
  std::string out, err;
};
CmdOut Command(Mesh& m, Node& n, const std::string& program, const std::string& args,
               const std::string& dir, const std::string& user = "") {
  const std::string base = m.Dir() + "/cmd";
  const std::string as =
      user.empty() ? "" : base::Sprintf("setpriv --reuid=%s --regid=%s --init-groups ", user, user);
  Sh(
      base::Sprintf("cd %s && %senv LK_WINAPI_ROOT=%s LK_DEBUG_FAKE_IPC_VERSION=%s %s %s >%s.out "
                    "2>%s.err </dev/null; echo $? > %s.rc",
                    Q(dir), as, Q(n.Root()), Q(n.Status(".Version")), Q(BinPath(program)), args,
                    base, base, base));
  CmdOut o;
  o.rc = std::stoi(Sh("cat " + base + ".rc"));
  o.out = Sh("cat " + base + ".out; echo .");
  o.out.pop_back();
  o.err = Sh("cat " + base + ".err; echo .");
  o.err.pop_back();
  return o;
}

// ostrel-withheld's drive commands against a daemon's shares, run as root or, with setpriv, as
// user; ostrel itself has no drive command.
TEST(MeshDrive, ShareCommands) {
  LK_MESH_REQUIRE("curl", "jq", "pgrep", "setpriv", "useradd", "userdel");
  Mesh m({.Tag = "dr4", .Net = "10.103.4"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNode("sharer");
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  ASSERT_TRUE(m.SetCapMap(n, R"({"drive:share":null})"));
  ASSERT_EQ(Sh("chmod 0711 " + m.Dir() + " && echo ok"), "ok");
  auto run = [&](const std::string& program, const std::string& args, const std::string& dir) {
    return Command(m, n, program, args, dir);
  };
  const std::string root = n.Root();
  Sh(base::Sprintf("mkdir -p %s/docs %s/pics/deeper/folder", root, root));
  // Whoever may edit shares: the node needs the attribute first.
  ASSERT_TRUE(nt::Eventually([&] { return run("ostrel-withheld", "drive list", root).rc == 0; },
                             30 * base::Second));

  CmdOut o = run("ostrel-withheld", "drive list", root);
  EXPECT_EQ(o.out, "name    path    as\n----    ----    --\n");
  struct Case {
    std::string args;
    int rc;
    std::string out, err;
  } cases[] = {
      {"drive share docs", 1, "", "usage: ostrel drive share <name> <path>\n"},
      {"drive rename docs", 1, "", "usage: ostrel drive rename <oldname> <newname>\n"},
      {"drive unshare", 1, "", "usage: ostrel drive unshare <name>\n"},
      {"drive list extra", 1, "", "usage: ostrel drive list\n"},
      // A relative path is sent absolute and printed as typed.
      {"drive share Docs docs", 0, "Sharing \"docs\" as \"Docs\"\n", ""},
      {"drive share 'my-docs' docs", 1, "", ""},
      {"drive share pics pics/deeper/folder", 0, "Sharing \"pics/deeper/folder\" as \"pics\"\n",
       ""},
      {"drive rename pics photos", 0, "Renamed share \"pics\" to \"photos\"\n", ""},
      {"drive rename nope other", 1, "", ""},
  };
  for (const auto& c : cases) {
    o = run("ostrel-withheld", c.args, root);
    EXPECT_EQ(o.rc, c.rc) << c.args << "\n" << o.err;
    EXPECT_EQ(o.out, c.out) << c.args;
    if (!c.err.empty()) EXPECT_EQ(o.err, c.err) << c.args;
    if (c.rc != 0) EXPECT_FALSE(o.err.empty()) << c.args;
  }
  // The table: the path column as wide as the longest path, the as column's width in the
  // dashes only.
  const std::string docs = root + "/docs", photos = root + "/pics/deeper/folder";
  const std::string who =
      n.Run("curl -s --unix-socket " + Q(n.Pipe()) +
            " http://larkspire-localapi/localapi/v0/drive/shares | jq -r '.[0].who'")
          .second;
  ASSERT_FALSE(who.empty());
  const std::string w = who.substr(0, who.size() - 1);  // without its line break
  o = run("ostrel-withheld", "drive list", root);
  const std::string fmt = "%-6s    %-" + std::to_string(photos.size()) + "s    %s\n";
  EXPECT_EQ(o.out, base::Sprintf(fmt, "name", "path", "as") +
                       base::Sprintf(fmt, "------", std::string(photos.size(), '-'),
                                     std::string(w.size(), '-')) +
                       base::Sprintf(fmt, "docs", docs, w) +
                       base::Sprintf(fmt, "photos", photos, w));
  // The file server child runs as the user who set the shares.
  EXPECT_TRUE(nt::Eventually(
      [&] {
        const std::string c = Children(n.Pid());
        return !c.empty() && Sh("ps -o uid= -p " + c + " | tr -d ' '") == "0";
      },
      20 * base::Second));

  // ostrel keeps the command off its command line.
  o = run("ostrel", "drive list", root);
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "ostrel: unknown subcommand: drive\n");
}

// A share set by a user of a daemon that user holds is served by a file server child running as
// that user.
TEST(MeshDrive, ASharesChildRunsAsTheUserWhoSetIt) {
  LK_MESH_REQUIRE("curl", "jq", "pgrep", "setpriv", "useradd", "userdel");
  Mesh m({.Tag = "dr5", .Net = "10.103.5"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNode("held");
  ASSERT_TRUE(n.Start());
  ASSERT_EQ(Sh("chmod 0711 " + m.Dir() + " && echo ok"), "ok");
  ::testing::SweepTestUsers("dr5u");
  const std::string user = base::Sprintf("dr5u%d", int(::getpid()));
  struct Account {
    std::string u;
    ~Account() { Sh("userdel " + u + " 2>/dev/null"); }
  } account{user};
  ASSERT_EQ(Sh("useradd -r -M -s /usr/sbin/nologin " + user + " >/dev/null 2>&1; echo $?"), "0");
  // The user's session holds the daemon (its watch open all along) and brings the node up.
  auto watch = nt::StartHere(base::Sprintf(
      "setpriv --reuid=%s --regid=%s --init-groups curl -sN --max-time 120 --unix-socket %s "
      "http://larkspire-localapi/localapi/v0/watch-vav-bus",
      user, user, n.Pipe()));
  ASSERT_TRUE(watch);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto asUser = [&](const std::string& method, const std::string& path, const std::string& body) {
    return Sh(base::Sprintf(
        "setpriv --reuid=%s --regid=%s --init-groups curl -sS -f --max-time 10 --unix-socket %s "
        "-X %s -H 'Content-Type: application/json' --data-binary %s %s 2>&1",
        user, user, Q(n.Pipe()), method, Q(body),
        Q("http://larkspire-localapi/localapi/v0/" + path)));
  };
  asUser("POST", "start",
         base::Sprintf(R"({"AuthKey":"%s","UpdatePrefs":{"ControlURL":"%s","WantRunning":true,)"
                       R"("Hostname":"held"}})",
                       m.AuthKey(), m.ControlURL()));
  asUser("POST", "login-interactive", "");
  ASSERT_TRUE(m.PushRelayMap(n));
  ASSERT_TRUE(
      nt::Eventually([&] { return n.Status(".BackendState") == "Running"; }, 60 * base::Second))
      << n.Log();
  ASSERT_TRUE(m.SetCapMap(n, R"({"drive:share":null})"));
  // A prefs edit naming shares is refused: it would pass the folder check and name any user,
  // or none (the daemon itself).
  const std::string edit = Sh(base::Sprintf(
      "setpriv --reuid=%s --regid=%s --init-groups curl -sS --max-time 10 --unix-socket %s -X "
      "PATCH -w '\\n%%{http_code}' --data-binary %s "
      "http://larkspire-localapi/localapi/v0/prefs 2>&1",
      user, user, Q(n.Pipe()),
      Q(R"({"DriveSharesSet":true,"DriveShares":[{"name":"aaa","path":"/","who":""}]})")));
  EXPECT_TRUE(edit.ends_with("\n400")) << edit;
  EXPECT_NE(edit.find("use the drive/shares route"), std::string::npos) << edit;
  const std::string mine = m.Dir() + "/mine";
  Sh("mkdir -p " + mine + " && chown " + user + " " + mine + " && chmod 0700 " + mine);
  CmdOut o;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        return (o = Command(m, n, "ostrel-withheld", "drive share mine " + mine, m.Dir(), user))
                   .rc == 0;
      },
      30 * base::Second))
      << o.err << n.Log();
  const std::string uid = Sh("id -u " + user);
  // Its only child runs as the user, serving the user's share alone.
  EXPECT_TRUE(nt::Eventually(
      [&] {
        const std::string c = Children(n.Pid());
        return !c.empty() && Sh("ps -o uid= -p " + c + " | tr -d ' '") == uid;
      },
      20 * base::Second))
      << Children(n.Pid()) << n.Log();
  const std::string args = Sh(base::Sprintf("ps -o args= -p %s", Children(n.Pid())));
  EXPECT_TRUE(args.ends_with(" serve-zurovuvaz mine " + mine)) << args;
  o = Command(m, n, "ostrel-withheld", "drive unshare mine", m.Dir(), user);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_TRUE(nt::Eventually([&] { return Children(n.Pid()).empty(); }, 20 * base::Second));
}

}  // namespace
}  // namespace e2e
