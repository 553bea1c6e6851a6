// Serve between two daemons through the userspace stack: A's serve configuration, set over its
// LocalAPI with the ETag of the one in force, answers B's connections over the tunnel. A's OS
// listeners on its mesh addresses cannot bind (e2e_failbind), so what answers is the stack's
// dispatch; a netstack-only node C, serving the TCP forwards too, has no OS road at all. TCP
// forwards to a local backend with a half-closing client, the Text and Proxy web handlers with the
// headers the backend gets, an HTTPS port without a certificate name, and the configuration's
// removal.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// The LocalAPI's serve-config route of n, for curl.
std::string ServeRoute(const Node& n) {
  return "--unix-socket '" + n.Pipe() + "' http://larkspire-localapi/localapi/v0/serve-config";
}

// The ETag of n's serve configuration in force.
std::string ServeETag(const Node& n) {
  return Sh("curl -sS -m 10 -o /dev/null -D - " + ServeRoute(n) +
            " | tr -d '\\r' | sed -n 's/^[Ee][Tt]ag: //p'");
}

// POSTs a serve configuration to n with If-Match: etag; the status code and body.
std::string PostServe(const Mesh& m, const Node& n, const std::string& json,
                      const std::string& etag) {
  const std::string body = m.WriteFile("serve.json", json);
  return Sh("curl -sS -m 10 -w ' %{http_code}' -H 'Content-Type: application/json' -H 'If-Match: " +
            etag + "' --data-binary @" + body + " " + ServeRoute(n));
}

// Sets n's serve configuration, naming the ETag of the one it replaces.
bool SetServe(const Mesh& m, const Node& n, const std::string& json) {
  const std::string etag = ServeETag(n);
  if (etag.empty()) {
    ADD_FAILURE() << n.Name() << ": no serve-config ETag\n" << n.Log();
    return false;
  }
  const std::string out = PostServe(m, n, json, etag);
  if (!out.ends_with(" 200")) {
    ADD_FAILURE() << n.Name() << ": serve-config " << json << ": " << out << "\n" << n.Log();
    return false;
  }
  return true;
}

// Reads each connection to its end of stream, waits a little, then answers "got N bytes" and
// the bytes, and closes: an answer that only a forward honouring the client's half-close relays.
// Argument: the port on 127.0.0.1.
constexpr const char* kAfterEOF = R"(import socket, sys, threading, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(16)
def serve(c):
    c.settimeout(30)
    data = []
    try:
        while True:
            b = c.recv(65536)
            if not b: break
            data.append(b)
        time.sleep(0.3)
        data = b''.join(data)
        c.sendall(b'got %d bytes\n' % len(data) + data)
    except OSError: pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// Answers every request with what it got as JSON: the path, each header's values by lower-case
// name, and the user-name header decoded as a mail reader decodes encoded words.
constexpr const char* kHeaderEcho = R"(import email.header, http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        hs = {}
        for k, v in self.headers.items():
            hs.setdefault(k.lower(), []).append(v)
        name = self.headers.get('Larkspire-User-Name', '')
        name = str(email.header.make_header(email.header.decode_header(name)))
        body = json.dumps({'path': self.path, 'headers': hs, 'name': name}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";

// n's IPv6 mesh address.
std::string MeshIP6(const Node& n) {
  return n.Status(".Self.LarkspireIPs[] | select(contains(\":\"))");
}

// Waits until something in n's namespace listens on TCP port.
bool Listening(const Node& n, int port) {
  return nt::Eventually(
      [&] { return n.Run(base::Sprintf("ss -Hltn 'sport = :%d' | grep -q .", port)).first == 0; },
      10 * base::Second);
}

TEST(MeshServe, TCPForwardThroughTheStackAnswersAHalfClosingClientAndEndsWithTheConfig) {
  LK_MESH_REQUIRE("curl", "jq", "python3", "nc", "ss", "sha256sum");
  Mesh m({.Tag = "msvt", .Net = "10.76.61"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(3);
  Node& a = *n[0];
  Node& b = *n[1];
  Node& c = *n[2];
  // Every bind of a TCP socket to a mesh address fails in A's daemon: its serve port is the
  // stack's alone. C runs without a TUN, with the stack as its only network.
  a.SetEnv("LD_PRELOAD=" + BinPath("e2e_failbind.so"));
  ASSERT_TRUE(m.UpWith(c, "--tun=userspace-networking")) << c.Log();
  ASSERT_TRUE(m.UpAll()) << m.Logs();

  const std::string backend = m.WriteFile("after_eof.py", kAfterEOF);
  auto backA = a.Ns().Start("exec python3 " + backend + " 9000");
  auto backC = c.Ns().Start("exec python3 " + backend + " 9000");
  ASSERT_TRUE(backA && backC);
  ASSERT_TRUE(Listening(a, 9000) && Listening(c, 9000));
  const std::string forward = R"({"TCP":{"7000":{"TCPForward":"127.0.0.1:9000"},)"
                              R"("7001":{"TCPForward":"127.0.0.1:9000","ProxyProtocol":1}}})";

  // 289 KB, more than one copy buffer, sent by a client that half-closes after it; the answer
  // comes after that and is compared whole.
  const std::string data = "seq 50000";
  const std::string want =
      Sh("{ echo \"got $(" + data + " | wc -c) bytes\"; " + data + "; } | sha256sum") + "\n";
  for (Node* server : {&a, &c}) {
    SCOPED_TRACE(server == &a ? "stack beside the OS" : "netstack only");
    ASSERT_TRUE(SetServe(m, *server, forward));
    for (const std::string& ip : {server->MeshIP(), MeshIP6(*server)}) {
      ASSERT_FALSE(ip.empty());
      std::string got;
      EXPECT_TRUE(nt::Eventually(
          [&] {
            got = b.Run(base::Sprintf("%s | timeout 20 nc -N -w 20 %s 7000 | sha256sum", data, ip))
                      .second;
            return got == want;
          },
          20 * base::Second))
          << ip << ": " << got << "\n"
          << server->Log();
    }
    // With a PROXY header: the client's mesh address and port as the stack saw them, the
    // server's own address and the backend's port.
    const int port = 45670 + server->Index();
    const std::string header =
        base::Sprintf("PROXY TCP4 %s %s %d 9000\r\nhi\n", b.MeshIP(), server->MeshIP(), port);
    EXPECT_EQ(b.Run(base::Sprintf("echo hi | timeout 20 nc -N -w 20 -p %d %s 7001", port,
                                  server->MeshIP()))
                  .second,
              base::Sprintf("got %d bytes\n", int(header.size())) + header);
  }
  // A's OS listener never bound: the answer came through the stack.
  EXPECT_NE(a.Log(100000).find("localListener failed to listen on " + a.MeshIP() + ":7000"),
            std::string::npos)
      << a.Log();

  // Removing the configuration: the next connection is refused. A stale ETag is refused first.
  for (Node* server : {&a, &c}) {
    SCOPED_TRACE(server == &a ? "stack beside the OS" : "netstack only");
    EXPECT_EQ(PostServe(m, *server, "{}", "\"0000\""), "etag mismatch\n 412");
    ASSERT_TRUE(SetServe(m, *server, "{}"));
    auto [rc, out] =
        b.Run(base::Sprintf("echo hi | timeout 20 nc -N -w 10 %s 7000 2>&1", server->MeshIP()));
    EXPECT_NE(rc, 0) << out;
    EXPECT_EQ(out.find("got "), std::string::npos) << out;
  }
  EXPECT_NE(a.Log(100000).find("closing listener " + a.MeshIP() + ":7000"), std::string::npos)
      << a.Log();
}

TEST(MeshServe, WebHandlersThroughTheStackTextProxyIdentityAndHTTPSWithoutACertificate) {
  LK_MESH_REQUIRE("curl", "jq", "python3", "ss");
  Mesh m({.Tag = "msvw", .Net = "10.76.62"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(2);
  Node& a = *n[0];
  Node& b = *n[1];
  a.SetEnv("LD_PRELOAD=" + BinPath("e2e_failbind.so"));
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string aip = a.MeshIP(), bip = b.MeshIP(), host = DNSName(a);
  ASSERT_FALSE(host.empty());

  auto echo = a.Ns().Start("exec python3 " + m.WriteFile("headers.py", kHeaderEcho) + " 9001");
  ASSERT_TRUE(echo);
  ASSERT_TRUE(Listening(a, 9001));
  ASSERT_TRUE(SetServe(
      m, a,
      base::Sprintf(R"({"TCP":{"8080":{"HTTP":true},"443":{"HTTPS":true},)"
                    R"("8443":{"TCPForward":"127.0.0.1:9001","TerminateTLS":"%s"}},"Web":{)"
                    R"("%s:8080":{"Handlers":{"/":{"Text":"hello from a\n"},)"
                    R"("/api/":{"Proxy":"http://127.0.0.1:9001",)"
                    R"("AcceptAppCaps":["example.com/cap/app"]}}},)"
                    R"("%s:443":{"Handlers":{"/":{"Text":"hello over tls\n"}}}}})",
                    host, host, host)));
  // The packet filter grants B an application capability with a value toward A.
  ASSERT_TRUE(m.SetPacketFilter(
      base::Sprintf(R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]},)"
                    R"({"SrcIPs":["%s"],"CapGrant":[{"Dsts":["%s/32"],)"
                    R"("CapMap":{"example.com/cap/app":[{"role":"viewer"}]}}]}])",
                    bip, aip)));
  std::string to;
  for (int port : {8080, 443, 8443}) to += base::Sprintf("--resolve %s:%d:%s ", host, port, aip);
  auto curl = [&](const std::string& args) {
    return b.Run("curl -sS -m 10 -w '%{http_code}' " + to + args + " 2>&1");
  };

  // The Text handler, by A's name and by its bare machine name with another port in Host: the
  // connection's port picks the web server.
  struct Case {
    std::string args, want;
  } texts[] = {
      {"http://" + host + ":8080/", "hello from a\n200"},
      {"http://" + host + ":8080/any/where", "hello from a\n200"},
      {"-H 'Host: " + a.Name() + ":9999' http://" + aip + ":8080/", "hello from a\n200"},
  };
  for (const auto& t : texts) {
    std::string out;
    EXPECT_TRUE(
        nt::Eventually([&] { return (out = curl(t.args).second) == t.want; }, 20 * base::Second))
        << t.args << "\n"
        << out << "\n"
        << a.Log();
  }

  // The proxy: the client's forwarding and identity fields are dropped, A names B's mesh
  // address, B's user and the capability the handler accepts, the display name in encoded
  // words, and the mount point is taken off the path. A fresh map names the user with letters
  // outside ASCII.
  const std::string got = m.Dir() + "/proxied.json";
  const std::string proxied =
      "-o " + got +
      " -H 'X-Forwarded-For: 192.0.2.9' -H 'X-Forwarded-Host: evil.example' "
      "-H 'X-Forwarded-Proto: https' -H 'Larkspire-User-Login: mallory@example.com' "
      "-H 'Larkspire_User_Name: Mallory' -H 'Larkspire-Rurazo-Request: ?1' "
      "-H 'Larkspire-App-Capabilities: {\"example.com/cap/app\":[{\"role\":\"admin\"}]}' "
      "http://" +
      host + ":8080/api/who?x=1";
  std::string name;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        if (!m.Push(a, R"({"UserProfiles":[{"ID":1,"LoginName":"test@example.com",)"
                       R"("DisplayName":"Zo\u00eb T\u00ebst"}]})"))
          return false;
        if (curl(proxied).second != "200") return false;
        name = Sh("jq -r '.name, (.headers[\"larkspire-app-capabilities\"] | join(\",\"))' " + got);
        return name == "Zoë Tëst\n{\"example.com/cap/app\":[{\"role\":\"viewer\"}]}";
      },
      20 * base::Second))
      << name << "\n"
      << Sh("cat " + got) << "\n"
      << a.Log();
  struct Field {
    std::string expr, want;
  } fields[] = {
      {".path", "/who?x=1"},
      {".headers[\"x-forwarded-for\"] | join(\",\")", bip},
      {".headers[\"x-forwarded-host\"] | join(\",\")", host + ":8080"},
      {".headers[\"x-forwarded-proto\"]", "null"},
      {".headers[\"larkspire-user-login\"] | join(\",\")", "test@example.com"},
      {".headers[\"larkspire-user-name\"] | length", "1"},
      {".headers[\"larkspire-user-name\"][0] | startswith(\"=?utf-8?\")", "true"},
      {".headers[\"larkspire_user_name\"]", "null"},
      {".headers[\"larkspire-rurazo-request\"]", "null"},
      {".headers[\"larkspire-headers-info\"] | length", "1"},
  };
  for (const auto& f : fields) {
    EXPECT_EQ(Sh("jq -r '" + f.expr + "' " + got), f.want) << f.expr << "\n" << Sh("cat " + got);
  }
  // Over IPv6 the backend is told B's IPv6 mesh address.
  const std::string aip6 = MeshIP6(a), bip6 = MeshIP6(b);
  ASSERT_FALSE(aip6.empty() || bip6.empty());
  EXPECT_EQ(b.Run(base::Sprintf("curl -sS -m 10 --resolve %s:8080:[%s] http://%s:8080/api/ | "
                                "jq -r '.headers[\"x-forwarded-for\"] | join(\",\")'",
                                host, aip6, host))
                .second,
            bip6 + "\n");

  // The coordination server grants no certificate names: the HTTPS port and the TLS-terminating
  // forward fail the handshake, and neither answers in plain HTTP.
  for (const std::string& args : {"-k https://" + host + ":443/", "http://" + host + ":443/",
                                  "-k https://" + host + ":8443/", "http://" + host + ":8443/"}) {
    auto [rc, out] = curl(args);
    EXPECT_NE(rc, 0) << args << "\n" << out;
    EXPECT_EQ(out.find("hello over tls"), std::string::npos) << args << "\n" << out;
    EXPECT_EQ(out.find("headers"), std::string::npos) << args << "\n" << out;
  }

  // Removing the configuration: the next connection is refused.
  ASSERT_TRUE(SetServe(m, a, "{}"));
  auto [rc, out] = curl("http://" + host + ":8080/");
  EXPECT_EQ(rc, 7) << out;
}

}  // namespace
}  // namespace e2e
