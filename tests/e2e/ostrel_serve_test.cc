// serve, funnel and the services subcommands run by ostrel-withheld (the command tree without
// the root hook) against real daemons: A serves, B reaches it over the tunnel. HTTPS with
// pebble's certificate, plain HTTP, text and directory handlers, TCP and TLS-terminated
// forwards, a foreground entry that ends with its command, status text and JSON, the services
// file round trip, advertising as the coordination server sees it, the ingress block of the real
// ostrel's status, and the real ostrel refusing the withheld commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/format.h"
#include "certmesh.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"

namespace e2e {
namespace {

// Runs ostrel-withheld ($W) or the real ostrel ($O) in n's namespace.
Outcome W(const Mesh& m, const Node& n, const std::string& args) {
  return Script(m, n, "W=" + q(BinPath("ostrel-withheld")) + "; timeout 60 $W " + args,
                n.Status(".Version"));
}

// B's curl of url, resolving name to A's mesh address, trusting root; "ERR" on failure.
std::string Fetch(const Node& b, const std::string& url, const std::string& name,
                  const std::string& ip, int port, const std::string& root) {
  const std::string ca = root.empty() ? "" : "--cacert " + root;
  auto [rc, out] =
      b.Run(base::Sprintf("curl -sS -m 15 %s --resolve %s:%d:%s '%s'", ca, name, port, ip, url));
  return rc == 0 ? out : "ERR";
}

// Polls fetch until it gives want or 20 s pass; the last answer.
template <class F>
std::string Until(const std::string& want, F fetch) {
  std::string got;
  for (int i = 0; i < 40; i++) {
    got = fetch();
    if (got == want) break;
    usleep(500 * 1000);
  }
  return got;
}

TEST(OstrelServe, ServeAndServicesThroughRealDaemons) {
  LK_MESH_REQUIRE("curl", "jq", "openssl", "pebble", "pebble-challtestsrv", "socat", "python3");
  CertMesh cm({.Tag = "sv1", .Net = "10.106.1"});
  ASSERT_TRUE(cm.Start({}, R"({"https":null})"));
  Mesh& m = cm.m;
  Node *a = cm.a, *b = cm.b;
  const std::string &rootFile = cm.rootFile, &name = cm.name;
  const std::string aIP = a->MeshIP();

  // The real ostrel has no serve, funnel or service.
  for (const char* c : {"serve", "funnel", "service"}) {
    Outcome o = Script(m, *a, std::string("$O ") + c + " status", a->Status(".Version"));
    EXPECT_EQ(o.rc, 1) << c;
    EXPECT_NE(o.err.find("unknown subcommand"), std::string::npos) << c << ": " << o.err;
  }

  // HTTPS on 443 to a local web server, with pebble's certificate.
  const std::string www = m.Dir() + "/www";
  ASSERT_EQ(Sh("mkdir -p " + www + "/docs && echo index > " + www + "/index.html && echo doc > " +
               www + "/docs/a.txt"),
            "");
  auto backend = a->Ns().Start("exec python3 -m http.server 3000 --bind 127.0.0.1 --directory " +
                               www + " >/dev/null 2>&1");
  ASSERT_TRUE(backend);
  Outcome o = W(m, *a, "serve --bg 3000");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, base::Sprintf("Available within your Network:\n\nhttps://%s/\n"
                                 "|-- proxy http://127.0.0.1:3000\n\n"
                                 "Serve started and running in the background.\n"
                                 "To disable the proxy, run: ostrel serve --https=443 off\n",
                                 name));
  EXPECT_EQ(Until("index\n",
                  [&] { return Fetch(*b, "https://" + name + "/", name, aIP, 443, rootFile); }),
            "index\n")
      << a->Log();

  // Plain HTTP on 80 with a text root and a directory under /docs.
  ASSERT_EQ(W(m, *a, "serve --bg --http 80 text:plain-hello").rc, 0);
  o = W(m, *a, "serve --bg --http 80 --set-path /docs " + www + "/docs");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_NE(o.out.find("http://" + name + "/docs/\n|-- path  " + www + "/docs\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(
      Until("plain-hello", [&] { return Fetch(*b, "http://" + name + "/", name, aIP, 80, ""); }),
      "plain-hello");
  EXPECT_EQ(Fetch(*b, "http://" + name + "/docs/a.txt", name, aIP, 80, ""), "doc\n");

  // A raw TCP forward to a socat echo, and a TLS-terminated one.
  auto echo = a->Ns().Start("exec socat TCP-LISTEN:7000,bind=127.0.0.1,reuseaddr,fork EXEC:cat");
  ASSERT_TRUE(echo);
  ASSERT_EQ(W(m, *a, "serve --bg --tcp 2222 tcp://localhost:7000").rc, 0);
  ASSERT_EQ(W(m, *a, "serve --bg --tls-terminated-tcp 8443 tcp://localhost:7000").rc, 0);
  EXPECT_EQ(
      Until("ping\n",
            [&] {
              return b->Run("echo ping | timeout 10 socat -t 2 - TCP:" + aIP + ":2222").second;
            }),
      "ping\n");
  EXPECT_EQ(b->Run(base::Sprintf("echo tls-ping | timeout 20 openssl s_client -quiet "
                                 "-verify_return_error -CAfile %s -connect %s:8443 -servername %s "
                                 "2>/dev/null",
                                 rootFile, aIP, name))
                .second,
            "tls-ping\n");

  // Status as trees and as JSON.
  o = W(m, *a, "serve status");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_NE(o.out.find("|-- tcp://" + name + ":2222 (Network only)\n|-- tcp://" + aIP + ":2222\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("https://" + name + " (Network only)\n|-- / proxy http://127.0.0.1:3000\n"),
            std::string::npos)
      << o.out;
  o = W(m, *a, "serve status --json | jq -c '.TCP | keys'");
  EXPECT_EQ(o.out, "[\"2222\",\"443\",\"80\",\"8443\"]\n");

  // A foreground entry lives while its command runs and goes with Ctrl+C.
  auto fg = a->Ns().Start("export LK_WINAPI_ROOT=" + q(a->Root()) +
                          " LK_DEBUG_FAKE_IPC_VERSION=" + q(a->Status(".Version")) + "; exec " +
                          q(BinPath("ostrel-withheld")) + " serve --http 8080 text:foreground");
  ASSERT_TRUE(fg);
  EXPECT_EQ(Until("foreground",
                  [&] { return Fetch(*b, "http://" + name + ":8080/", name, aIP, 8080, ""); }),
            "foreground")
      << fg->Output();
  EXPECT_EQ(W(m, *a, "serve status --json | jq -c '.Foreground | length'").out, "1\n");
  ASSERT_EQ(kill(fg->Pid(), SIGINT), 0);
  for (int i = 0; i < 100 && fg->Running(); i++) usleep(200 * 1000);
  EXPECT_FALSE(fg->Running());
  EXPECT_NE(fg->Output().find("Press Ctrl+C to exit."), std::string::npos) << fg->Output();
  EXPECT_EQ(fg->Output().find("error"), std::string::npos) << fg->Output();
  EXPECT_EQ(
      Until("ERR", [&] { return Fetch(*b, "http://" + name + ":8080/", name, aIP, 8080, ""); }),
      "ERR");
  EXPECT_EQ(W(m, *a, "serve status --json | jq -c '.Foreground // {} | length'").out, "0\n");

  // Turning one entry off, then reset.
  ASSERT_EQ(W(m, *a, "serve --tcp 2222 off").rc, 0);
  EXPECT_EQ(W(m, *a, "serve status --json | jq -c '.TCP | keys'").out,
            "[\"443\",\"80\",\"8443\"]\n");
  ASSERT_EQ(W(m, *a, "serve reset").rc, 0);
  EXPECT_EQ(W(m, *a, "serve status").out, "No serve config\n");

  // Services: advertise and drain reach the coordination server's view of the node.
  // The node's active services as the coordination server's query gets them, and whether the
  // server's record of the node carries the same services hash.
  auto vip = [&] {
    const std::string req =
        m.WriteFile("c2n-vip", "GET /vip-services HTTP/1.1\r\nHost: local\r\n\r\n");
    const std::string answer = m.WriteFile(
        "c2n-vip.json",
        m.Admin(base::Sprintf("-X POST --data-binary @%s 'http://coord/c2n?machine=%s&timeout=20s' "
                              "| sed -n '/^{/,$p'",
                              req, a->MachineKey())));
    const std::string names =
        Sh("jq -c '[.VIPServices[]? | select(.Active) | .Name]' " + q(answer));
    const std::string hash = Sh("jq -r .ServicesHash " + q(answer));
    const std::string server =
        m.Admin(base::Sprintf("http://coord/nodes | jq -r '.[] | select(.Node.Machine == \"%s\") | "
                              ".Node.Hostinfo.ServicesHash // \"\"'",
                              a->MachineKey()));
    return names + (hash == server ? " synced" : " stale");
  };
  ASSERT_EQ(W(m, *a, "serve advertise svc:web").rc, 0);
  EXPECT_EQ(Until("[\"svc:web\"] synced", vip), "[\"svc:web\"] synced");
  ASSERT_EQ(W(m, *a, "serve drain svc:web").rc, 0);
  EXPECT_EQ(Until("[] synced", vip), "[] synced");

  // set-config then get-config gives the same file.
  const std::string file = m.WriteFile("services.json", base::Sprintf(R"({
    // the file's comments and trailing commas
    "version": "0.0.1",
    "services": {
      "svc:db": {"endpoints": {"tcp:8000-8002": "tcp://127.0.0.1:9000-9002",}},
      "svc:site": {"endpoints": {"tcp:80": "file://%s", "tcp:443": "https+insecure://localhost:8443"}},
      "svc:vpn": {"endpoints": {"*": "TUN"}, "advertised": false},
    },
  })",
                                                                      www));
  ASSERT_TRUE(m.SetCapMap(*a, R"({"https":null})"));
  o = W(m, *a, "serve set-config --all " + q(file));
  ASSERT_EQ(o.rc, 0) << o.err;
  o = W(m, *a, "serve get-config --all | jq -S .");
  ASSERT_EQ(o.rc, 0) << o.err;
  const std::string want =
      m.WriteFile("want.json", base::Sprintf(R"({"version": "0.0.1", "services": {
      "svc:db": {"endpoints": {"tcp:8000": "tcp://127.0.0.1:9000", "tcp:8001": "tcp://127.0.0.1:9001",
                               "tcp:8002": "tcp://127.0.0.1:9002"}},
      "svc:site": {"endpoints": {"tcp:80": "file://%s", "tcp:443": "https+insecure://localhost:8443"}},
      "svc:vpn": {"endpoints": {"*": "TUN"}, "advertised": false}}})",
                                             www));
  EXPECT_EQ(o.out, Sh("jq -S . " + q(want)) + "\n");
  EXPECT_EQ(Until("[\"svc:db\",\"svc:site\"] synced", vip), "[\"svc:db\",\"svc:site\"] synced");
  ASSERT_EQ(W(m, *a, "serve clear svc:db").rc, 0);
  EXPECT_EQ(W(m, *a, "serve get-config --service=svc:db").out, "{}\n");
  EXPECT_EQ(Until("[\"svc:site\"] synced", vip), "[\"svc:site\"] synced");
}

TEST(OstrelServe, FunnelPortsAndTheStatusBlock) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "sv2", .Net = "10.106.2"});
  ASSERT_TRUE(m.Setup());
  Node* a = m.AddNode("alpha");
  ASSERT_TRUE(m.UpAll());
  const std::string name = DNSName(*a);
  ASSERT_TRUE(m.SetCapMap(
      *a, R"({"https":null,"funnel":null,)"
          R"("https://larkspire.com/cap/funnel-ports?ports=443,8443,10000-10010":null})"));
  Outcome o;
  for (int i = 0; i < 20; i++) {
    o = W(m, *a, "funnel --bg --https 10005 text:public");
    if (o.rc == 0) break;
    usleep(500 * 1000);  // the capability map may not have arrived yet
  }
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.starts_with("Available on the internet:\n\nhttps://" + name + ":10005/\n"))
      << o.out;
  // The real ostrel's status shows the block.
  Outcome st = Script(m, *a, "$O status", a->Status(".Version"));
  EXPECT_NE(st.out.find("\n# Rurazo on:\n#     - https://" + name + ":10005\n"), std::string::npos)
      << st.out;
  // funnel checks port 443 whatever port it serves.
  ASSERT_TRUE(m.SetCapMap(*a, R"({"https":null,"funnel":null,)"
                              R"("https://larkspire.com/cap/funnel-ports?ports=8443":null})"));
  for (int i = 0; i < 20; i++) {
    o = W(m, *a, "funnel --bg --https 8443 text:no");
    if (o.rc != 0) break;
    usleep(500 * 1000);
  }
  EXPECT_EQ(o.rc, 1);
  EXPECT_NE(o.err.find("port 443 is not allowed for funnel; allowed ports are: 8443"),
            std::string::npos)
      << o.err;
  ASSERT_EQ(W(m, *a, "funnel reset").rc, 0);

  // set-raw sends standard input as the whole configuration.
  o = W(m, *a,
        "serve set-raw < " +
            q(m.WriteFile("raw.json", R"({"TCP": {"2022": {"TCPForward": "127.0.0.1:22"}}})")));
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(W(m, *a, "serve status --json | jq -c .").out,
            "{\"TCP\":{\"2022\":{\"TCPForward\":\"127.0.0.1:22\"}}}\n");
  o = W(m, *a, "serve set-raw < " + q(m.WriteFile("bad.json", R"({"TCP": [)")));
  EXPECT_EQ(o.rc, 1);
  EXPECT_TRUE(o.err.starts_with("invalid JSON: ")) << o.err;

  // Writers at once: each either lands or is refused with the version-tag message; none is lost.
  bool refused = false;
  for (int round = 0; round < 10 && !refused; round++) {
    ASSERT_EQ(W(m, *a, "serve reset").rc, 0);
    const std::string dir = base::Sprintf("%s/race%d", m.Dir(), round);
    Outcome r = Script(m, *a,
                       "W=" + q(BinPath("ostrel-withheld")) + "; mkdir -p " + q(dir) +
                           "; for i in 1 2 3 4 5 6; do ( timeout 60 $W serve --bg --tcp 900$i "
                           "tcp://localhost:7000 >" +
                           q(dir) + "/out$i 2>" + q(dir) + "/err$i; echo $? >" + q(dir) +
                           "/rc$i ) & done; wait",
                       a->Status(".Version"));
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string ports = W(m, *a, "serve status --json | jq -c '.TCP // {} | keys'").out;
    for (int i = 1; i <= 6; i++) {
      const std::string rc = Sh(base::Sprintf("cat %s/rc%d", dir, i));
      const std::string err = Sh(base::Sprintf("cat %s/err%d", dir, i));
      const std::string port = base::Sprintf("\"900%d\"", i);
      if (rc == "0") {
        EXPECT_NE(ports.find(port), std::string::npos) << "lost write " << i << ": " << ports;
      } else {
        EXPECT_EQ(rc, "1") << err;
        EXPECT_TRUE(
            err.starts_with("Another client is changing the serve config; please try again.\n"))
            << err;
        EXPECT_EQ(ports.find(port), std::string::npos) << ports;
        refused = true;
      }
    }
  }
  EXPECT_TRUE(refused) << "no writer ever met another";
  ASSERT_EQ(W(m, *a, "serve reset").rc, 0);
  st = Script(m, *a, "$O status", a->Status(".Version"));
  EXPECT_EQ(st.out.find("Rurazo"), std::string::npos) << st.out;
}

TEST(OstrelServe, ProxyProtocolReadByNginx) {
  LK_MESH_REQUIRE("curl", "nginx");
  Mesh m({.Tag = "sv3", .Net = "10.106.3"});
  ASSERT_TRUE(m.Setup());
  Node* a = m.AddNode("alpha");
  Node* b = m.AddNode("bravo");
  ASSERT_TRUE(m.UpAll());
  const std::string dir = m.Dir() + "/nginx";
  ASSERT_EQ(Sh("mkdir -p " + q(dir)), "");
  std::string text = R"(daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log;
worker_processes 1;
events {}
http {
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {
    listen 127.0.0.1:7100 proxy_protocol;
    location / { return 200 "from $proxy_protocol_addr\n"; }
  }
}
)";
  for (size_t at; (at = text.find("{d}")) != std::string::npos;) text.replace(at, 3, dir);
  const std::string conf = m.WriteFile("nginx/nginx.conf", text);
  auto nginx = a->Ns().Start("exec nginx -p " + q(dir) + " -c " + q(conf));
  ASSERT_TRUE(nginx);
  const std::string aIP = a->MeshIP(), bIP = b->MeshIP();
  for (int v : {1, 2}) {
    SCOPED_TRACE(v);
    Outcome o =
        W(m, *a,
          base::Sprintf("serve --bg --tcp 220%d --proxy-protocol %d tcp://127.0.0.1:7100", v, v));
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_NE(o.out.find(base::Sprintf(" (PROXY protocol v%d)\n", v)), std::string::npos) << o.out;
    EXPECT_EQ(
        Until("from " + bIP + "\n",
              [&] {
                return b->Run(base::Sprintf("curl -sS -m 10 http://%s:220%d/", aIP, v)).second;
              }),
        "from " + bIP + "\n")
        << nginx->Output() << Sh("cat " + q(dir) + "/error.log");
  }
  ASSERT_EQ(W(m, *a, "serve reset").rc, 0);
}

}  // namespace
}  // namespace e2e
