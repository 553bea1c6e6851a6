// Rurazo ingress on the serve fixture: the peer API path's refusals, and a hand-off over a real
// HTTP connection, where python3 plays the ingress peer and relays a client's request through
// the 101 answer to a serve proxy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/http/client_testutil.h"
#include "base/http/server.h"
#include "envknob/envknob.h"
#include "larkcfg/peercap/peercap.h"
#include "tempfork/httprec/httprec.h"
#include "testing/tmpdir.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/peer_caps_test_util.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/serve_fixture_test.h"

namespace ipnlocal {
namespace {

using servetest::ServeFixture;
using testing::nettest::Shell;

// Gives -1 when the counter cannot be had. The counter is shared by the whole process, so tests
// compare a value from before with one from after.
int64_t IngressCalls() {
  auto m = util::clientmetric::GetOrNew("peerapi_ingress", util::clientmetric::Type::Counter);
  return m ? (*m)->Value() : -1;
}

class Ingress : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would use a backend that may not exist.
    if (HasFatalFailure()) return;
    ps_ = std::make_shared<peerAPIServer>(*n.b);
    // Peer 2 may send ingress; peer 3 may not.
    ASSERT_TRUE(testutil::GrantPeerCaps(
        *n.b, {{.src = "100.64.0.2/32", .cap = std::string(larkcfg::peercap::kIngress)}}));
  }
  void TearDown() override {
    // Close comes before join, because the thread sits in Serve until the server stops. The base
    // fixture is torn down last, as the handlers work on its backend. In tests that never called
    // ServePeerAPI both steps are skipped.
    if (srv_) (void)srv_->Close();
    if (serving_.joinable()) serving_.join();
    ServeFixture::TearDown();
  }

  std::shared_ptr<peerAPIHandler> Handler(int peer) {
    auto nm = n.b->NetMapNoPeers();
    const auto addr = base::netip::MustParseAddr(testutil::Addr4(peer));
    return std::make_shared<peerAPIHandler>(
        ps_.get(), base::netip::AddrPortFrom(addr, 5000), peer == 2, nm->SelfNode,
        testutil::MakeNode({.id = peer}), larkcfg::UserProfile{});
  }

  // Serves one request from peer on a recorder, which cannot be taken over.
  std::pair<int, std::string> Do(int peer, const std::string& method,
                                 const std::vector<std::pair<std::string, std::string>>& h) {
    auto req = base::http::NewRequest(base::Background(), method, "http://peer/v0/ingress",
                                      base::http::NoBody());
    EXPECT_TRUE(req);
    for (const auto& [k, v] : h) req->Header.Set(k, v);
    req->Host = "peer";
    auto rec = tempfork::httprec::NewRecorder();
    Handler(peer)->ServeHTTP(rec, *req);
    // A code of 0 means the handler set no status, which counts as 200, as in HTTP.
    return {rec.Code ? rec.Code : 200, rec.Body.value_or("")};
  }

  // Serves the peer API for peer on a loopback HTTP server; its address.
  std::string ServePeerAPI(int peer) {
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the caller learns
    // the real one from the returned address.
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    peerLn_ = std::move(*l);
    srv_ = std::make_unique<base::http::Server>();
    auto h = Handler(peer);
    // The callback holds its own reference to the handler, which keeps it alive for as long as the
    // server may call it. Unlike the recorder in Do, this server's writer can give up its
    // connection.
    srv_->Handler = [h](base::http::ResponseWriter& w, base::http::Request& r) {
      h->ServeHTTP(w, r);
    };
    serving_ = std::thread([this] { (void)srv_->Serve(*peerLn_); });
    return peerLn_->LocalAddr().String();
  }

  // Handlers keep only a raw pointer to this object, so it has to outlive each of them, the one
  // held by srv_ included.
  std::shared_ptr<peerAPIServer> ps_;
  std::unique_ptr<base::net::Listener> peerLn_;
  std::unique_ptr<base::http::Server> srv_;
  std::thread serving_;
};

// The cases follow the order of the checks: each one passes those before it and fails at the next,
// so a reordered check shows up as a wrong code or body.
TEST_F(Ingress, RefusalsComeAsHTTPErrorsBeforeTheConnectionIsTakenOver) {
  const std::pair<std::string, std::string> src{"Larkspire-Ingress-Src", "203.0.113.9:40000"};
  auto target = [](std::string t) {
    return std::pair<std::string, std::string>{"Larkspire-Ingress-Target", t};
  };
  // Before any serve configuration every target is refused.
  EXPECT_EQ(Do(2, "POST", {src, target("n1.net.example:443")}),
            std::make_pair(403, std::string("denied\n")));
  EXPECT_TRUE(n.logs.Has("handleIngress: got ingress conn w/o serveConfig; rejecting"))
      << n.logs.All();
  // The AllowFunnel entries each stop at a different step: 443 is served, 8443 is false and so
  // counts as unconfigured, 99999 is allowed but does not fit in 16 bits, and 10000 is allowed but
  // has no TCP entry to handle it.
  ASSERT_EQ(Set(R"({"TCP":{"443":{"HTTPS":true}},
      "Web":{"n1.net.example:443":{"Handlers":{"/":{"Text":"hi"}}}},
      "AllowFunnel":{"n1.net.example:443":true,"n1.net.example:8443":false,
                     "n1.net.example:99999":true,"n1.net.example:10000":true}})"),
            nullptr);
  struct Case {
    int peer;
    std::string method;
    std::vector<std::pair<std::string, std::string>> h;
    int code;
    // The body is given without the newline that the error answer ends in. An empty log means that
    // the log is not checked for that case.
    std::string body, log;
  } cases[] = {
      // The capability is checked before the method.
      {3,
       "GET",
       {},
       403,
       "denied; no ingress cap",
       "peerapi: ingress: denied; no ingress cap from 100.64.0.3:5000"},
      {3, "POST", {src, target("n1.net.example:443")}, 403, "denied; no ingress cap", ""},
      {2,
       "GET",
       {},
       405,
       "only POST allowed",
       "peerapi: ingress: bad request from 100.64.0.2:5000: only POST allowed"},
      {2, "POST", {}, 400, "Larkspire-Ingress-Src header not set", ""},
      {2,
       "POST",
       {{"Larkspire-Ingress-Src", "203.0.113.9"}},
       400,
       "Larkspire-Ingress-Src header invalid; want ip:port",
       ""},
      {2, "POST", {src}, 400, "Larkspire-Ingress-Target header not set", ""},
      {2,
       "POST",
       {src, target("n1.net.example")},
       400,
       "Larkspire-Ingress-Target header invalid; want host:port",
       ""},
      {2,
       "POST",
       {{"Larkspire-Ingress-Src", "[2001:db8::1]:443"}, target("n1.net.example:8443")},
       403,
       "denied",
       "handleIngress: got ingress conn for unconfigured \"n1.net.example:8443\"; rejecting"},
      {2,
       "POST",
       {src, target("other.example:443")},
       403,
       "denied",
       "handleIngress: got ingress conn for unconfigured \"other.example:443\"; rejecting"},
      {2,
       "POST",
       {src, target("n1.net.example:99999")},
       403,
       "denied",
       "handleIngress: got ingress conn for bad target \"n1.net.example:99999\"; rejecting"},
      {2,
       "POST",
       {src, target("n1.net.example:10000")},
       403,
       "denied",
       "handleIngress: [unexpected] no matching ingress serve handler for 203.0.113.9:40000 to "
       "port 10000"},
      // Everything agrees, but the recorder cannot hand the connection over.
      {2,
       "POST",
       {src, target("n1.net.example:443")},
       500,
       "failed hijacking conn",
       "peerapi: ingress: failed hijacking conn"},
  };
  for (const auto& c : cases) {
    // The cases all fail on the same source lines, so the trace is what tells them apart.
    SCOPED_TRACE(c.method + " " + std::to_string(c.peer) + " " + c.body);
    // Read right before the request: the difference must be one for refusals too, since the
    // handler counts before it checks.
    const int64_t before = IngressCalls();
    auto [code, body] = Do(c.peer, c.method, c.h);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(body, c.body + "\n");
    EXPECT_EQ(IngressCalls(), before + 1);
    if (!c.log.empty()) {
      EXPECT_TRUE(n.logs.Has(c.log)) << n.logs.All();
    }
  }
  // The last case logs twice, once from getConn and once from its caller. The caller then returns
  // without refusing, which is why that answer stays 500 and does not turn into 403.
  EXPECT_TRUE(
      n.logs.Has("handleIngress: getConn didn't complete from 203.0.113.9:40000 to port 443"));
}

TEST_F(Ingress, SelfIngressOnlyWithTheKnob) {
  // The knob lives in the process environment, so the destructor clears it on every way out of the
  // test; left set, it would change the outcome of later tests.
  struct Reset {
    ~Reset() { envknob::Setenv("LK_ALLOW_SELF_INGRESS", ""); }
  } reset;
  // Peer 3 holds no capability; as the node's own user it passes with the knob alone.
  auto h = [&](bool knob) {
    envknob::Setenv("LK_ALLOW_SELF_INGRESS", knob ? "true" : "");
    auto nm = n.b->NetMapNoPeers();
    // Built by hand because Handler passes true for the own-user argument only for peer 2, and
    // this test needs it for peer 3, which has no capability to pass on.
    peerAPIHandler ph(ps_.get(), *base::netip::ParseAddrPort("100.64.0.3:5000"), true, nm->SelfNode,
                      testutil::MakeNode({.id = 3}), {});
    return ph.canIngress();
  };
  EXPECT_FALSE(h(false));
  EXPECT_TRUE(h(true));
}

// The ingress peer: one write with the hand-off request and, right behind it, the public
// client's request; prints everything the node sends back until it closes.
constexpr std::string_view kIngressPeer = R"PY(
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
s = socket.create_connection((host, int(port)), timeout=20)
s.sendall(b"POST /v0/ingress HTTP/1.1\r\nHost: peer\r\n"
          b"Larkspire-Ingress-Src: 203.0.113.9:40000\r\n"
          b"Larkspire-Ingress-Target: n1.net.example:443\r\nContent-Length: 0\r\n\r\n"
          b"GET /app/x HTTP/1.1\r\nHost: n1.net.example\r\nConnection: close\r\n\r\n")
out = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    out += b
sys.stdout.buffer.write(out)
)PY";

// Follows one stream through the whole path: the script's single write holds the hand-off and the
// client's request, the node answers 101, and the client's request then runs through the port 443
// serve handler to the proxy backend, whose answer comes back on the same connection.
TEST_F(Ingress, HandOffAnswers101ThenRelaysTheClientStreamIntoServe) {
  if (Shell("command -v python3").first != 0) GTEST_FAIL() << "python3 is needed (Debian: python3)";
  // The local service: answers one request with the header fields that reached it.
  auto bl = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(bl);
  // The thread borrows the listener through a raw pointer, so it has to be joined before bl goes
  // out of scope.
  std::thread backend([l = bl->get()] {
    auto c = l->Accept();
    // Accept fails when the listener is closed with no client waiting; the thread then just ends,
    // so a hand-off that never arrives does not block the join.
    if (!c) return;
    // The request head is sent back as the response body, which lets the test read what the proxy
    // forwarded out of the script's output.
    const std::string got = base::http::testing::ReadHead(**c);
    const std::string resp = base::Sprintf(
        "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", got.size(), got);
    (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    (void)(*c)->Close();
  });
  // Port 443 is set to plain HTTP here because the script sends its client request without TLS.
  // The handler is mounted at /app/, and the proxy drops that prefix: /app/x reaches the backend
  // as /x.
  ASSERT_EQ(Set(R"({"TCP":{"443":{"HTTP":true}},
      "Web":{"n1.net.example:443":{"Handlers":{"/app/":{"Proxy":"http://)" +
                (*bl)->LocalAddr().String() + R"("}}}},
      "AllowFunnel":{"n1.net.example:443":true}})"),
            nullptr);
  const std::string addr = ServePeerAPI(2);
  // The process id in the name keeps test runs going on at the same time from overwriting each
  // other's script.
  const std::string script =
      ::testing::TmpDir() + "/lk-ingress-peer-" + std::to_string(getpid()) + ".py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before python3 opens it.
  std::ofstream(script) << kIngressPeer;
  // The script's own socket timeout of 20 seconds runs out before this limit of 30, so a node that
  // stays silent shows up as a Python error, and the outer limit catches the rest.
  auto [rc, out] = Shell("timeout 30 /usr/bin/python3 " + script + " " + addr);
  std::remove(script.c_str());
  (void)(*bl)->Close();
  // Joined before the assertions below, because a failed ASSERT returns from the test and
  // destroying a thread that is still joinable ends the process.
  backend.join();
  ASSERT_EQ(rc, 0) << out;
  const std::string k101 = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  // The serve answer has to start right after the blank line of the 101; a stray byte between them
  // would corrupt the client's stream.
  ASSERT_TRUE(out.starts_with(k101 + "HTTP/1.1 200 ")) << out;
  // The serve proxy saw a Rurazo request from the public client, without the identity of any
  // mesh user.
  EXPECT_NE(out.find("GET /x HTTP/1.1"), std::string::npos) << out;
  // This address comes from the Larkspire-Ingress-Src header; the script's own connection comes
  // from loopback, so finding it proves that the header's source reached the proxy.
  EXPECT_NE(out.find("X-Forwarded-For: 203.0.113.9\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Larkspire-Rurazo-Request: ?1"), std::string::npos) << out;
  EXPECT_EQ(out.find("Larkspire-User-Login"), std::string::npos) << out;
}

}  // namespace
}  // namespace ipnlocal
