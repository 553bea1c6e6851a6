// The web handlers and the reverse proxy of serve ports, through curl against the backend's
// serve handler, with python3 backends that echo what reaches them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/http/client.h"
#include "base/http/client_testutil.h"
#include "base/http/transport.h"
#include "base/io/io.h"
#include "tempfork/httprec/httprec.h"
#include "vav/ipnlocal/serve_fixture_test.h"

namespace ipnlocal {
namespace {

using servetest::ServeFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::nettest::Shell;

// Debian's interpreter, whose packages (python3-websockets) the tests use.
std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// The temporary stream closes at the end of the statement, so the content is on disk before the
// next step reads it.
void WriteFile(const std::filesystem::path& p, std::string_view s) { std::ofstream(p) << s; }

// Answers every request with a JSON object of its path (with query) and header fields, on a
// TCP port (printed once listening) or a unix socket.
constexpr std::string_view kEchoBackend = R"PY(
import http.server, json, socketserver, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = json.dumps({"path": self.path, "headers": {k: v for k, v in self.headers.items()}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = do_GET
    def log_message(self, *a): pass
    def address_string(self): return "peer"
where = sys.argv[1]
if where.startswith("/"):
    class S(socketserver.ThreadingMixIn, socketserver.UnixStreamServer): daemon_threads = True
    srv = S(where, H)
else:
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1] if not where.startswith("/") else "ready", flush=True)
srv.serve_forever()
)PY";

// The script prints its port once it listens, which Start waits for. The path argument has a
// default so that echo works whether or not the library passes one, and the Future that never
// completes keeps the server up until the process is ended.
constexpr std::string_view kWebSocketEcho = R"PY(
import asyncio, websockets
async def echo(ws, path=None):
    async for m in ws:
        await ws.send("echo:" + m)
async def main():
    async with websockets.serve(echo, "127.0.0.1", 0) as s:
        print(s.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// Gives each test a fresh directory of files and backend scripts and a listener for serve port 80.
// A test starts the backends it needs, installs a config with Set and then sends requests to
// addr_.
class ServeWeb : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    if (Shell("command -v curl && command -v python3").first != 0) {
      GTEST_FAIL() << "curl and python3 are needed (Debian: curl, python3)";
    }
    // The process ID keeps test processes running side by side apart. Tests within one process
    // share the name, so leftovers are removed first.
    dir_ = std::filesystem::temp_directory_path() / ("lk-serveweb-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "docs" / "sub");
    WriteFile(dir_ / "docs" / "a.txt", "0123456789");
    WriteFile(dir_ / "f.txt", "just a file");
    // This file lies beside docs, not in it, so its content in an answer for "/docs/" shows that a
    // path got out of the folder.
    WriteFile(dir_ / "secret", "SECRET");
    WriteFile(dir_ / "echo.py", kEchoBackend);
    WriteFile(dir_ / "ws.py", kWebSocketEcho);
    // 80 is the port the config is looked up by; the URLs use the address that Listen returns.
    addr_ = Listen(80);
  }
  void TearDown() override {
    // The process handles go first, while the directory with their scripts and sockets still
    // exists.
    procs_.clear();
    ServeFixture::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // Starts a python3 script with args; returns the first line it prints (its port).
  std::string Start(const std::string& script, const std::string& args) {
    // exec replaces the shell, so the process started is python itself, and -u sends the printed
    // port out at once instead of leaving it in a buffer.
    procs_.push_back(testing::nettest::StartHere("exec " + Python() + " -u " + (dir_ / script).string() +
                                                 " " + args));
    testing::nettest::Proc* p = procs_.back().get();
    std::string line;
    coretest::WaitFor([&] {
      std::string out = p->Output();
      size_t nl = out.find('\n');
      // Waiting for the newline makes sure that a port number printed in part is not taken for the
      // whole.
      if (nl == std::string::npos) return false;
      line = out.substr(0, nl);
      return true;
    }, std::chrono::seconds(20));
    // On a timeout the test is marked failed with the script's output, but it goes on with an
    // empty string.
    EXPECT_FALSE(line.empty()) << p->Output();
    return line;
  }
  std::pair<int, std::string> Curl(const std::string& path, const std::string& args = "") {
    // The default Host names port 8443 although the config is for port 80, so these requests also
    // show that the header's port does not take part in the lookup.
    const std::string host = args.find("Host:") == std::string::npos ? "-H 'Host: n1:8443' " : "";
    // With -i the headers and body arrive in one string, so "\r\n\r\n" in an expectation pins the
    // start of the body. --path-as-is stops curl from resolving ".." before sending.
    return Shell("timeout 30 curl -sS -i --path-as-is " + host + args + " 'http://" +
                 addr_ + path + "' 2>&1");
  }
  // The JSON body of a proxied answer, read by jq with filter.
  std::string Jq(const std::string& path, const std::string& filter, const std::string& args = "") {
    // Leaves out -i because jq needs the bare JSON. The filter stands in single quotes in the
    // shell and so cannot hold one itself.
    auto [rc, out] = Shell("timeout 30 curl -sS -H 'Host: n1' " + args + " 'http://" + addr_ +
                           path + "' | jq -r '" + filter + "' 2>&1");
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::filesystem::path dir_;
  std::string addr_;
  // Held by pointer, so the Proc that Start is waiting on stays in place when the vector grows.
  std::vector<std::unique_ptr<testing::nettest::Proc>> procs_;
};

// Covers the answers that need no backend process: text, redirects, files, folders, the choice of
// mount point and the error answers.
TEST_F(ServeWeb, TextRedirectsFilesAndMountPoints) {
  const std::string docs = (dir_ / "docs").string(), file = (dir_ / "f.txt").string();
  // "/r200" has a code outside 300 to 399, "/missing" names a path that does not exist, and
  // "/empty" sets no field at all.
  ASSERT_EQ(Set(R"({"TCP":{"80":{"HTTP":true}},"Web":{"n1.net.example:80":{"Handlers":{
      "/":{"Text":"root text"},
      "/app/":{"Text":"app text"},
      "/r301":{"Redirect":"301:https://${HOST}/x${REQUEST_URI}"},
      "/r200":{"Redirect":"200:/elsewhere"},
      "/docs/":{"Path":")" + docs + R"("},
      "/f.txt":{"Path":")" + file + R"("},
      "/missing":{"Path":")" + (dir_ / "nothing").string() + R"("},
      "/empty":{}}}}})"),
            nullptr);
  // The rows go through the mount lookup: "/app" finds "/app/" and "/other" climbs to "/". "/r200"
  // is redirected with 302 to its whole text. The rows with encoded dots and slashes accept any
  // status, as long as the secret's content stays out.
  struct Case {
    std::string path, args;
    std::vector<std::string> want;
    std::vector<std::string> not_ = {};
  } cases[] = {
      {"/", "", {"HTTP/1.1 200", "Content-Type: text/plain; charset=utf-8", "\r\n\r\nroot text"}},
      {"/app/x/y", "", {"app text"}},
      {"/app", "", {"app text"}},
      {"/other", "", {"root text"}},
      {"/r301?q=1", "", {"HTTP/1.1 301", "Location: https://n1:8443/x/r301?q=1\r\n"}},
      {"/r200", "", {"HTTP/1.1 302", "200:/elsewhere"}},
      {"/docs", "", {"HTTP/1.1 302", "Location: /docs/\r\n"}},
      {"/docs/", "", {"HTTP/1.1 200", "<a href=\"./a.txt\">a.txt</a>", "<a href=\"./sub/\">sub/</a>"}},
      {"/docs/sub", "", {"HTTP/1.1 301", "Location: /docs/sub/\r\n"}},
      {"/docs/a.txt", "-r 2-4", {"HTTP/1.1 206", "Content-Range: bytes 2-4/10", "\r\n\r\n234"}},
      {"/docs/a.txt", "-z " + (dir_ / "docs" / "a.txt").string(), {"HTTP/1.1 304"}, {"0123"}},
      {"/docs/..%2f..%2fsecret", "", {"HTTP/1.1"}, {"SECRET"}},
      {"/docs/%2e%2e/secret", "", {"HTTP/1.1"}, {"SECRET"}},
      {"/docs/..%5c..%5csecret", "", {"HTTP/1.1"}, {"SECRET"}},
      {"/f.txt", "", {"HTTP/1.1 200", "Content-Type: text/plain", "Last-Modified: ", "just a file"}},
      {"/f.txt", "-r 0-3", {"HTTP/1.1 206", "\r\n\r\njust"}},
      {"/f.txt/extra", "", {"HTTP/1.1 404", "404 page not found"}},
      {"/missing", "", {"HTTP/1.1 404", "404 page not found"}},
      {"/empty", "", {"HTTP/1.1 500", "empty handler"}},
      {"/", "-H 'Host: elsewhere'", {"HTTP/1.1 404", "404 page not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args);
    auto [rc, out] = Curl(c.path, c.args);
    ASSERT_EQ(rc, 0) << out;
    // Substrings are compared because the answers also hold fields that vary, such as dates.
    for (const auto& w : c.want) EXPECT_THAT(out, HasSubstr(w));
    for (const auto& w : c.not_) EXPECT_THAT(out, Not(HasSubstr(w)));
  }
}

// Served folders and files resolve beneath where they are: links inside work, links out of the
// folder (or a served name turned into a link out of its directory) answer 404.
TEST_F(ServeWeb, PathsResolveBeneathTheServedFolder) {
  namespace fs = std::filesystem;
  const fs::path docs = dir_ / "docs";
  // Four kinds of link inside the folder: one that stays in it, a relative and an absolute one
  // that leave it, and one to a directory elsewhere.
  fs::create_symlink("a.txt", docs / "in");
  fs::create_symlink("../secret", docs / "out");
  fs::create_symlink(dir_ / "secret", docs / "abs");
  fs::create_symlink("/etc", docs / "etc");
  // Here the configured path itself is a link. lf.txt and ldocs lead to neighbours in the same
  // directory and must work; lout.txt and letc lead out of it and must not.
  fs::create_symlink("f.txt", dir_ / "lf.txt");
  fs::create_symlink("/etc/passwd", dir_ / "lout.txt");
  fs::create_symlink("docs", dir_ / "ldocs");
  fs::create_symlink("/etc", dir_ / "letc");
  auto path = [&](const fs::path& p) { return p.string(); };
  // The link names are given to the config as they are, so resolving them is left to the serve
  // handler.
  ASSERT_EQ(Set(R"({"TCP":{"80":{"HTTP":true}},"Web":{"n1.net.example:80":{"Handlers":{
      "/docs/":{"Path":")" +
                path(docs) + R"("},
      "/lf.txt":{"Path":")" +
                path(dir_ / "lf.txt") + R"("},
      "/lout.txt":{"Path":")" +
                path(dir_ / "lout.txt") + R"("},
      "/ldocs/":{"Path":")" +
                path(dir_ / "ldocs") + R"("},
      "/letc/":{"Path":")" +
                path(dir_ / "letc") + R"("}}}}})"),
            nullptr);
  // A request through a link that leaves its directory gets the same 404 as a missing file,
  // whether the link is the served name or lies below it.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/docs/in", "\r\n\r\n0123456789"}, {"/docs/out", "HTTP/1.1 404"},
      {"/docs/abs", "HTTP/1.1 404"},      {"/docs/etc/passwd", "HTTP/1.1 404"},
      {"/docs/etc/", "HTTP/1.1 404"},     {"/lf.txt", "just a file"},
      {"/lout.txt", "HTTP/1.1 404"},      {"/ldocs/a.txt", "\r\n\r\n0123456789"},
      {"/letc/passwd", "HTTP/1.1 404"},   {"/letc/", "HTTP/1.1 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rc, out] = Curl(c.path);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_THAT(out, HasSubstr(c.want));
    // The content is checked besides the status, so a 404 that still carried the file's bytes
    // would fail; "root:" stands for an entry of /etc/passwd.
    EXPECT_THAT(out, Not(HasSubstr("SECRET")));
    EXPECT_THAT(out, Not(HasSubstr("root:")));
  }
}

// Checks what a backend receives: the joined path, the forwarding fields, and the identity fields
// for a user's peer, a tagged peer and a Rurazo request.
TEST_F(ServeWeb, ProxyHeadersAndPaths) {
  if (Shell("command -v jq").first != 0) GTEST_FAIL() << "jq is needed (Debian: jq)";
  // An argument that does not begin with "/" selects TCP, and the script then binds a free port on
  // its own and prints it.
  const std::string port = Start("echo.py", "0");
  // "/api/" has a target with a path of its own, "/caps/" gives just a port, and "/bad/" is a unix
  // target without a socket path. Set still succeeds with the last one; its error shows up in the
  // log and in the answer.
  ASSERT_EQ(Set(R"({"TCP":{"80":{"HTTP":true}},"Web":{"n1.net.example:80":{"Handlers":{
      "/api/":{"Proxy":"http://127.0.0.1:)" + port + R"(/base"},
      "/caps/":{"Proxy":")" + port + R"(","AcceptAppCaps":["example.com/cap/x","example.com/cap/none"]},
      "/bad/":{"Proxy":"unix:"}}}}})"),
            nullptr);
  // Forged fields in several spellings, including underscores, which some backends treat as the
  // same name as dashes.
  const std::string spoof =
      "-H 'X-Forwarded-For: 6.6.6.6' -H 'X-Forwarded-Proto: https' -H 'Forwarded: for=6.6.6.6' "
      "-H 'Larkspire-User-Login: evil' -H 'larkspire-user-name: evil' "
      "-H 'Larkspire-Rurazo-Request: ?1' -H 'Larkspire-App-Capabilities: {}' "
      "-H 'Larkspire_User_Login: evil' -H 'larkspire_rurazo_request: ?1' "
      "-H 'Larkspire_App_Capabilities: {}'";
  // Stripping "/api/" from "/api/x" leaves "/x", which is joined to the target's "/base"; the
  // query passes unchanged.
  EXPECT_EQ(Jq("/api/x?q=1", ".path"), "/base/x?q=1");
  // Nothing is left of "/api" after stripping, so the target's path is used without an added
  // slash.
  EXPECT_EQ(Jq("/api", ".path"), "/base");
  EXPECT_EQ(Jq("/api/x", "[.headers.Host, .headers[\"X-Forwarded-Host\"], "
                         ".headers[\"X-Forwarded-For\"], .headers[\"X-Forwarded-Proto\"], "
                         ".headers.Forwarded, .headers[\"Larkspire-Rurazo-Request\"], "
                         ".headers[\"Larkspire-App-Capabilities\"]] | @tsv",
               spoof),
            "n1\tn1\t100.64.0.2\t\t\t\t");
  // The login belongs to the connecting peer, although the request carries a forged one.
  EXPECT_EQ(Jq("/api/x", ".headers[\"Larkspire-User-Login\"]", spoof), "alice@example.com");
  EXPECT_EQ(Jq("/api/x", ".headers[\"Larkspire-User-Profile-Pic\"]"), "https://pics.example/alice.png");
  EXPECT_EQ(Jq("/api/x", ".headers[\"Larkspire-Headers-Info\"]"), kServeHeadersInfoURL);
  // The display name arrives as encoded words that a standard decoder reads back.
  const std::string name = Jq("/api/x", ".headers[\"Larkspire-User-Name\"]", spoof);
  EXPECT_TRUE(name.starts_with("=?utf-8?q?")) << name;
  // The shell turns the name over to Python's email package, an independent decoder, so the test
  // does not rely on the encoder's own idea of the format.
  auto [rc, decoded] = Shell(
      Python() + " -c 'import email.header,sys; print(str(email.header.make_header("
      "email.header.decode_header(sys.argv[1]))))' '" + name + "'");
  ASSERT_EQ(rc, 0) << decoded;
  // The name has letters outside ASCII, a character beyond the basic plane, a comma and a good
  // length, so it exercises both the escaping and the joining of encoded words.
  EXPECT_EQ(decoded, "Zoë Ångström, the 🦉 keeper of a rather long display name\n");

  // A tagged peer gets no identity; a Rurazo request gets only its marker.
  From(servetest::kTagged3);
  // Lists every field whose name starts with "Larkspire", so a forged field that got through in
  // any spelling with that beginning would show up as well.
  EXPECT_EQ(Jq("/api/x", "[.headers | keys[] | select(startswith(\"Larkspire\"))] | join(\",\")",
               spoof),
            "");
  // The request goes to "/caps/", which accepts capabilities, and still the marker is the one
  // field that arrives.
  From(servetest::kPeer2, std::make_shared<funnelFlow>(funnelFlow{.Host = "n1.net.example", .IngressPeer = {}}));
  EXPECT_EQ(Jq("/caps/x", "[.headers | to_entries[] | select(.key | startswith(\"Larkspire\")) | "
                          ".key + \"=\" + .value] | join(\",\")",
               spoof),
            "Larkspire-Rurazo-Request=?1");

  // A Proxy string that builds no proxy.
  From(servetest::kPeer2);
  // The handler exists but its string has no proxy in the map, which gives 500 and not the 404 of
  // an unknown path.
  auto [rc2, out] = Curl("/bad/x");
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 500"));
  EXPECT_THAT(out, HasSubstr("unknown proxy destination"));
  EXPECT_TRUE(n.logs.Has("[unexpected] could not create proxy for unix:: empty unix socket path"))
      << n.logs.All();
}

// The identity a connection's requests carry follows the network: after a map, a delta or
// merged profiles, the next request on the same kept-alive connection sees the change.
TEST_F(ServeWeb, IdentityFollowsTheNetworkWithinAConnection) {
  const std::string port = Start("echo.py", "0");
  ASSERT_EQ(Set(R"({"TCP":{"80":{"HTTP":true}},"Web":{"n1.net.example:80":{"Handlers":{
      "/":{"Proxy":")" + port + R"("}}}}})"),
            nullptr);
  // Builds a profile for user 7 with the given login; the rename case replaces that user's entry
  // with it.
  auto profile = [](const char* login) {
    auto u = std::make_shared<larkcfg::UserProfile>();
    u->ID = larkcfg::UserID(7);
    u->LoginName = login;
    return larkcfg::UserProfileView(u);
  };
  // Kept as the starting point of every case, since each change alters the backend's map.
  const auto original = n.b->NetMapWithPeers();
  ASSERT_NE(original, nullptr);
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* login;  // "" for no identity headers
  } cases[] = {
      {"no change", [] {}, "alice@example.com"},
      {"a delta tags the peer",
       [&] { n.b->UpdateNetmapDelta({types::netmap::NodeMutationUpsert{Tagged(2)}}); }, ""},
      {"merged profiles rename the user",
       [&] { n.b->UpdateUserProfiles({{larkcfg::UserID(7), profile("bob@example.com")}}); },
       "bob@example.com"},
      {"a map without the peer",
       [&] {
         auto nm = testutil::Map(testutil::MakeNode({.id = 1}), {Tagged(3)});
         // The user profiles are carried over, so the missing peer is the one reason for the
         // identity to go away.
         nm->UserProfiles = original->UserProfiles;
         n.b->SetNetMap(nm);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes in a copy, so that whatever happens to the installed map leaves original as it was
    // for the next case.
    n.b->SetNetMap(std::make_shared<types::netmap::NetworkMap>(*original));
    // A transport per case starts with no pooled connection. Its Dial ignores the address asked
    // for, leads to the serve listener and counts, so reuse can be checked.
    auto t = std::make_shared<base::http::Transport>();
    int dials = 0;
    t->Dial = [&](const base::Context& ctx, std::string_view network, std::string_view) {
      dials++;
      return base::net::Dial(ctx, network, addr_);
    };
    // Returns the login the backend saw, "" when the field is absent, or a text starting with
    // "error: " that matches no expected login.
    auto login = [&]() -> std::string {
      auto req = base::http::NewRequest(base::Background(), "GET", "http://n1/x", nullptr);
      EXPECT_TRUE(req);
      auto resp = t->RoundTrip(*req);
      if (!resp) return "error: " + resp.error().String();
      // The body is read to its end and closed so that the connection can be used again; otherwise
      // the second request would need another dial.
      auto body = base::io::ReadAll(*resp->Body);
      resp->Body->Close();
      if (!body) return "error: " + body.error().String();
      // The pattern includes the space after the colon, as Python's json.dumps writes it by
      // default.
      const std::string key = "\"Larkspire-User-Login\": \"";
      size_t at = body->find(key);
      if (at == std::string::npos) return "";
      at += key.size();
      return body->substr(at, body->find('"', at) - at);
    };
    EXPECT_EQ(login(), "alice@example.com");
    c.change();
    EXPECT_EQ(login(), c.login);
    // One dial for both requests proves that the change was seen on the connection that was
    // already open.
    EXPECT_EQ(dials, 1);
  }
}

// Follows one proxy through config changes: two mounts share it, it survives losing one of them,
// and it is closed when the last one goes.
TEST_F(ServeWeb, OneProxyPerStringClosedWhenUnused) {
  const std::string port = Start("echo.py", "0");
  // Builds a config in which every given mount proxies to the same port. The text handler at "/"
  // keeps the port served when the list is empty.
  auto config = [&](std::vector<std::string> mounts) {
    std::string h = R"("/":{"Text":"t"})";
    for (const auto& m : mounts) h += ",\"" + m + "\":{\"Proxy\":\"" + port + "\"}";
    return R"({"TCP":{"80":{"HTTP":true}},"Web":{"n1.net.example:80":{"Handlers":{)" + h + "}}}}";
  };
  ASSERT_EQ(Set(config({"/a/", "/b/"})), nullptr);
  EXPECT_EQ(ServeTestPeer::Proxies(*n.b), 1u);
  // This pointer keeps the object alive after the config drops it, which the last part of the test
  // depends on.
  auto p = ServeTestPeer::Proxy(*n.b, port);
  ASSERT_NE(p, nullptr);
  // A bare port number as the Proxy string stands for http on 127.0.0.1.
  EXPECT_EQ(p->url().String(), "http://127.0.0.1:" + port);
  EXPECT_THAT(Curl("/a/x").second, HasSubstr("HTTP/1.1 200"));
  ASSERT_EQ(Set(config({"/b/"})), nullptr);
  // The same object, not an equal one: a change elsewhere in the config must not replace a proxy
  // still in use.
  EXPECT_EQ(ServeTestPeer::Proxy(*n.b, port), p);
  EXPECT_THAT(Curl("/b/x").second, HasSubstr("HTTP/1.1 200"));
  ASSERT_EQ(Set(config({})), nullptr);
  EXPECT_EQ(ServeTestPeer::Proxies(*n.b), 0u);
  EXPECT_TRUE(n.logs.Has("serve: closing idle connections to " + port));
  // A request still holding the removed proxy.
  auto req = base::http::NewRequest(base::Background(), "GET", "http://n1/x", base::http::BodyOf(""));
  ASSERT_TRUE(req);
  auto rec = tempfork::httprec::NewRecorder();
  // Calls the proxy directly, because no mount leads to it any more. It has to answer with an
  // error and not reach for its closed connections.
  p->ServeHTTP(rec, *req);
  EXPECT_EQ(rec.Result().StatusCode, 503);
  EXPECT_EQ(rec.Body.value_or(""), "proxy is closed\n");
}

// Runs one backend of each kind beside the plain TCP one, and checks that a unix target cannot be
// led to the daemon's own socket.
TEST_F(ServeWeb, TLSUnixSocketAndWebSocketBackends) {
  if (Shell("command -v openssl").first != 0) GTEST_FAIL() << "openssl is needed (Debian: openssl)";
  const std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
  // The certificate is signed by itself, so "https" must fail its verification with 502 while
  // "https+insecure" gets through to the same backend.
  auto [rc, out] = Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                         key + " -out " + cert + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  const std::string tlsPort = Start("echo.py", "0 " + cert + " " + key);
  const std::string sock = (dir_ / "backend.sock").string();
  // An argument that begins with "/" makes the script serve a unix socket; it prints "ready"
  // instead of a port.
  ASSERT_EQ(Start("echo.py", sock), "ready");
  // Two links to one socket: the first stays as it is, the second is turned elsewhere later on.
  const std::string link = (dir_ / "backend-link.sock").string();
  std::filesystem::create_symlink(sock, link);
  const std::string link2 = (dir_ / "backend-link2.sock").string();
  std::filesystem::create_symlink(sock, link2);
  // The daemon's own socket, set as at start-up, before any request.
  const std::string daemon = (dir_ / "daemon.sock").string();
  int fd = servetest::BindUnix(daemon);
  ASSERT_GE(fd, 0);
  n.sys->SocketPath = daemon;
  if (Shell(Python() + " -c 'import websockets'").first != 0) {
    GTEST_FAIL() << "python3-websockets is needed (Debian: python3-websockets)";
  }
  const std::string wsPort = Start("ws.py", "");
  const std::string handlers = R"({"Handlers":{
      "/ins/":{"Proxy":"https+insecure://127.0.0.1:)" + tlsPort + R"("},
      "/ver/":{"Proxy":"https://127.0.0.1:)" + tlsPort + R"("},
      "/unix/":{"Proxy":"unix:)" + link + R"("},
      "/unix2/":{"Proxy":"unix:)" + link2 + R"("},
      "/ws/":{"Proxy":"127.0.0.1:)" + wsPort + R"("}}})";
  ASSERT_EQ(Set(R"({"TCP":{"80":{"HTTP":true}},"Web":{"n1.net.example:80":)" + handlers +
                R"(,"127.0.0.1.net.example:80":)" + handlers + "}}"),
            nullptr);
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/ins/x", "HTTP/1.1 200"},
      {"/ver/x", "HTTP/1.1 502"},
      {"/unix/x", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rc2, got] = Curl(c.path);
    EXPECT_THAT(got, HasSubstr(c.want));
  }
  // A unix socket has no host name of its own, so the backend is sent "localhost".
  EXPECT_THAT(Curl("/unix/x").second, HasSubstr("\"Host\": \"localhost\""));

  // The WebSocket upgrade is relayed, and messages flow both ways.
  auto [wrc, wout] = Shell(
      "timeout 30 " + Python() + " -c 'import asyncio, websockets, sys\n"
      "async def main():\n"
      "    async with websockets.connect(\"ws://" + addr_ + "/ws/chat\") as ws:\n"
      "        for m in (\"one\", \"two\"):\n"
      "            await ws.send(m); print(await ws.recv())\n"
      "asyncio.run(main())' 2>&1");
  EXPECT_EQ(wrc, 0) << wout;
  EXPECT_EQ(wout, "echo:one\necho:two\n");

  // A link that leads to the daemon's own socket once the proxy exists: its dial is refused.
  std::filesystem::remove(link2);
  // "/unix2/" has had no request up to now, so there is no pooled connection to the old socket and
  // the next request has to dial through the changed link.
  std::filesystem::create_symlink(daemon, link2);
  EXPECT_THAT(Curl("/unix2/x").second, HasSubstr("HTTP/1.1 502"));
  EXPECT_TRUE(n.logs.Has("serve: refusing to proxy to the larkspired socket")) << n.logs.All();
  // A connection whose peer turns out to be the daemon's socket is closed and refused.
  auto c = base::net::Dial(base::Background(), "unix", link2);
  ASSERT_TRUE(c);
  base::Error err = ServeTestPeer::RefuseIfDaemon(*n.b, **c);
  EXPECT_EQ(err ? err.String() : "", "cannot proxy to larkspired socket");
  EXPECT_TRUE(n.logs.Has("serve: refusing connected unix backend peer"));
  // The ordinary backend's socket must pass the same check, so the refusal does not simply hit
  // every unix connection.
  auto other = base::net::Dial(base::Background(), "unix", sock);
  ASSERT_TRUE(other);
  EXPECT_EQ(ServeTestPeer::RefuseIfDaemon(*n.b, **other), nullptr);
  ::close(fd);
}

TEST_F(ServeWeb, GRPCOverH2CWhenTheTargetSaysHTTP) {
  if (Shell("command -v nghttpd").first != 0) GTEST_FAIL() << "nghttpd is needed (Debian: nghttp2-server)";
  std::filesystem::create_directories(dir_ / "h2");
  WriteFile(dir_ / "h2" / "svc", "from the h2c backend");
  // An HTTP/2-only backend on a free port.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // Lets the system pick a free port and closes the listener again, since nghttpd has to bind the
  // port itself.
  const std::string port = std::to_string((*l)->LocalAddr().IP.Port());
  (void)(*l)->Close();
  procs_.push_back(testing::nettest::StartHere("exec nghttpd --no-tls -d " + (dir_ / "h2").string() +
                                               " " + port));
  // Waits until the file can be fetched, so a failure further down is not due to the backend still
  // starting.
  ASSERT_TRUE(coretest::WaitFor(
      [&] { return Shell("curl -s --http2-prior-knowledge http://127.0.0.1:" + port + "/svc").first == 0; },
      std::chrono::seconds(10)));
  ASSERT_EQ(Set(R"({"TCP":{"80":{"HTTP":true}},"Web":{"n1.net.example:80":{"Handlers":{
      "/h2c/":{"Proxy":"http://127.0.0.1:)" + port + R"("},
      "/bare/":{"Proxy":"127.0.0.1:)" + port + R"("}}}}})"),
            nullptr);
  const std::string grpc = "--http2-prior-knowledge -H 'Content-Type: application/grpc+proto'";
  // "/h2c/svc" reaches the backend as "/svc", the file written above.
  auto [rc, out] = Curl("/h2c/svc", grpc);
  EXPECT_THAT(out, HasSubstr("HTTP/2 200"));
  EXPECT_THAT(out, HasSubstr("from the h2c backend"));
  EXPECT_TRUE(n.logs.Has("received a proxy request for plaintext gRPC"));
  {
    // The same message must be absent later, which means something only if the lines of the first
    // request are gone. The lock is needed because the backend may log from other threads.
    std::lock_guard lk(n.logs.mu);
    n.logs.lines.clear();
  }
  // Without the scheme, or without the gRPC type, the request goes over HTTP/1.1, which the
  // backend does not speak.
  for (const auto& [path, args] : {std::pair{"/bare/svc", grpc},
                                   std::pair{"/h2c/svc", std::string("--http2-prior-knowledge")}}) {
    SCOPED_TRACE(path + (" " + args));
    std::tie(rc, out) = Curl(path, args);
    EXPECT_THAT(out, Not(HasSubstr("from the h2c backend")));
  }
  EXPECT_FALSE(n.logs.Has("received a proxy request for plaintext gRPC"));
}

// https backends of our own server, one offering HTTP/2 and one only HTTP/1.1: the proxy
// speaks HTTP/2 where it is offered, and an upload announced with "Expect: 100-continue"
// arrives whole whichever protocols the client and the backend speak.
TEST_F(ServeWeb, HTTPSBackendsOverHTTP2AndExpectContinue) {
  if (Shell("command -v openssl").first != 0) GTEST_FAIL() << "openssl is needed (Debian: openssl)";
  // The servers below use this certificate; the targets are written "https+insecure", so it need
  // not be trusted.
  auto kp = servetest::SelfSigned("/CN=127.0.0.1", (dir_ / "cert.pem").string(),
                                  (dir_ / "key.pem").string());
  ASSERT_TRUE(kp) << kp.error().String();
  std::string upload;
  // Fills the upload with a fixed pseudo-random sequence, so that a lost, repeated or swapped
  // piece changes the content and not just the length. The arithmetic wraps at 32 bits, and one of
  // the middle bytes is taken each time.
  for (uint32_t x = 1; upload.size() < 3000000;) {
    x = x * 1103515245 + 12345;
    upload.push_back(char(x >> 16));
  }
  WriteFile(dir_ / "up.bin", upload);
  // Answers with the protocol it was reached over and how much of the upload arrived.
  auto report = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = base::io::ReadAll(*r.Body);
    const std::string got = body ? *body : "";
    (void)w.WriteString(base::Sprintf("%s %d %s", r.Proto, got.size(),
                                      got.empty() ? "empty" : got == upload ? "whole" : "damaged"));
  };
  // The list is what each server offers in the TLS handshake; the second leaves out "h2" and so
  // holds the proxy to HTTP/1.1.
  base::http::testing::TLSServer h2(report, *kp, {"h2", "http/1.1"});
  base::http::testing::TLSServer h1(report, *kp, {"http/1.1"});
  ASSERT_EQ(Set(R"({"TCP":{"80":{"HTTP":true}},"Web":{"n1.net.example:80":{"Handlers":{
      "/h2/":{"Proxy":"https+insecure://)" + h2.url("").substr(8) + R"("},
      "/h1/":{"Proxy":"https+insecure://)" + h1.url("").substr(8) + R"("}}}}})"),
            nullptr);
  // Begins with a space because it is appended to other arguments. The field is sent explicitly so
  // that it does not depend on curl's own choice.
  const std::string up = " -H 'Expect: 100-continue' --data-binary @" + (dir_ / "up.bin").string();
  // The argument picks the client's side of the exchange and the path the backend's side, so the
  // upload crosses all four pairings of HTTP/1.1 and HTTP/2.
  struct Case {
    std::string path, args, want;
  } cases[] = {
      {"/h2/x", "--http1.1", "HTTP/2.0 0 empty"},
      {"/h2/x", "--http1.1" + up, "HTTP/2.0 3000000 whole"},
      {"/h2/x", "--http2-prior-knowledge" + up, "HTTP/2.0 3000000 whole"},
      {"/h1/x", "--http1.1" + up, "HTTP/1.1 3000000 whole"},
      // Over HTTP/2 the client's Expect field reaches the proxy's request to the backend.
      {"/h1/x", "--http2-prior-knowledge" + up, "HTTP/1.1 3000000 whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args);
    auto [crc, got] = Shell("timeout 30 curl -sS -H 'Host: n1' " + c.args + " 'http://" + addr_ +
                            c.path + "' 2>&1");
    // Without -i the output is the body alone, so it can be compared in full; an error message
    // from curl would show up here too.
    EXPECT_EQ(got, c.want);
  }
  // Each backend saw one connection: HTTP/2 carries every request, HTTP/1.1 is reused.
  EXPECT_EQ(h2.accepted(), 1);
  EXPECT_EQ(h1.accepted(), 1);
}

}  // namespace
}  // namespace ipnlocal
