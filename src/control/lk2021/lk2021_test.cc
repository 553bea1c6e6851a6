/*
 * Exercises the client at three levels. The option, port, timeout and header tests call plain
 * functions and open no connection; the early payload tests put a Conn on one end of an in-memory
 * pipe and script the bytes the other end sends. The remaining tests run a Client against a
 * coordination server in the same process, where a dial hook counts TCP connections so that a
 * reused connection can be told from a fresh one. Their fixture starts a new server for each test,
 * and response bodies are closed so that their streams can end.
 */
#include "control/lk2021/lk2021.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/io/io.h"
#include "base/net/pipe.h"
#include "larkcfg/netlock.h"
#include "larkcfg/register.h"
#include "testing/coordserver/control.h"
#include "testing/nettest/nettest.h"
#include "util/httpbody/httpbody.h"

// Joined from adjacent literals, so LK_TESTDATA must expand to a string literal. The define has to
// stand ahead of the include for that header to see it.
#define CONTROLHTTP_TESTDATA LK_TESTDATA "/../../controlhttp/testdata"
#include "control/controlhttp/testutil_test.h"

namespace control::lk2021 {
namespace {

using namespace std::string_literals;
using control::controlhttp::testutil::TestServer;

// Loops through ReadFull because a single Read may return fewer bytes than asked. A short stream
// fails the test but still yields a string of length n, with zero bytes where nothing arrived.
std::string ReadString(base::io::Reader& r, size_t n) {
  std::string s(n, '\0');
  auto res = base::io::ReadFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  EXPECT_FALSE(res.err) << res.err.String();
  return s;
}

// Big-endian, the order of the early payload's length field: 10485761 becomes 00 A0 00 01. The
// braces build the string from a list of chars, so zero bytes are kept.
std::string BE32(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

// Each case takes a valid set of options and spoils one field, so the error can come from that
// field alone.
TEST(NewClientTest, OptionErrors) {
  // Only has to be non-null: NewClient does not dial, so this error should never surface.
  auto dial = [](const base::Context&, std::string_view, std::string_view) {
    return base::Result<std::unique_ptr<base::net::Conn>>(
        base::Unexpected(base::NewError("unused")));
  };
  auto good = [&] {
    ClientOpts o;
    o.ServerURL = "https://control.example";
    o.PrivKey = types::key::NewMachine();
    o.ServerPubKey = types::key::NewMachine().Public();
    o.DialForTest = dial;
    return o;
  };
  struct Case {
    std::function<void(ClientOpts&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](ClientOpts& o) { o.ServerURL = ""; }, "ServerURL is required"},
      {[](ClientOpts& o) { o.PrivKey = {}; }, "PrivKey is required"},
      {[](ClientOpts& o) { o.ServerPubKey = {}; }, "ServerPubKey is required"},
      {[](ClientOpts& o) { o.DialForTest = nullptr; }, "Dialer is required"},
      {[](ClientOpts& o) { o.ServerURL = "http://[::1"; }, "invalid ClientOpts.ServerURL: "},
      {[](ClientOpts& o) { o.ServerURL = "ftp://control.example"; },
       "invalid ServerURL scheme, must be http or https"},
  };
  for (const auto& tc : cases) {
    auto o = good();
    tc.edit(o);
    auto c = NewClient(std::move(o));
    ASSERT_FALSE(c) << tc.want;
    // Compares the start only, since the URL case ends in a colon followed by the parser's own
    // text.
    EXPECT_TRUE(c.error().String().starts_with(tc.want)) << c.error().String();
  }
}

TEST(NewClientTest, PortsFromURL) {
  struct Case {
    std::string url, host, http, https;
    bool logged = false;
  };
  const Case cases[] = {
      {"https://control.example:8443", "control.example", "", "8443"},
      {"http://control.example:8080", "control.example", "8080", "443"},
      {"http://10.1.2.3:8080", "10.1.2.3", "8080", "", true},
      {"http://127.0.0.1", "127.0.0.1", "80", ""},
      {"http://localhost", "localhost", "80", ""},
      {"https://control.example", "control.example", "80", "443"},
      {"http://control.example", "control.example", "80", "443"},
      {"http://[fd7a::1]:81", "fd7a::1", "81", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    std::vector<std::string> logs;
    ClientOpts o;
    o.ServerURL = tc.url;
    o.PrivKey = types::key::NewMachine();
    o.ServerPubKey = types::key::NewMachine().Public();
    o.DialForTest = [](const base::Context&, std::string_view, std::string_view) {
      return base::Result<std::unique_ptr<base::net::Conn>>(base::Unexpected(base::NewError("x")));
    };
    // Captures logs by reference; logs is declared before the client and so is destroyed after it.
    o.Logf = [&](std::string_view f, std::span<const types::logger::Arg> a) {
      logs.push_back(types::logger::FormatLine(f, a));
    };
    auto c = NewClient(std::move(o));
    ASSERT_TRUE(c) << c.error().String();
    EXPECT_EQ((*c)->Host(), tc.host);
    EXPECT_EQ((*c)->HTTPPort(), tc.http);
    EXPECT_EQ((*c)->HTTPSPort(), tc.https);
    EXPECT_EQ(logs.size(), tc.logged ? 1u : 0u);
    if (tc.logged) {
      EXPECT_EQ(logs[0], "setting empty HTTPS port with http scheme and private host " + tc.host);
    }
  }
}

TEST(DialTimeoutTest, FromPlan) {
  auto plan = [](std::vector<std::pair<double, double>> c) {
    larkcfg::ControlDialPlan p;
    // Makes the list present even when it has no entries, so plan({}) differs from having no plan
    // at all.
    p.Candidates.emplace();
    for (auto [d, t] : c) {
      larkcfg::ControlIPCandidate cand;
      cand.DialStartDelaySec = d;
      cand.DialTimeoutSec = t;
      p.Candidates->push_back(cand);
    }
    return std::optional(p);
  };
  // Without candidates the base of 5 s plus 5 s gives 10 s. A start delay of 2 and a timeout of 10
  // give 12 + 5 = 17 s, while 30 + 40 + 5 = 75 s is cut to 60.
  EXPECT_EQ(DialTimeout(std::nullopt), 10 * base::Second);
  EXPECT_EQ(DialTimeout(plan({})), 10 * base::Second);
  EXPECT_EQ(DialTimeout(plan({{2, 10}})), 17 * base::Second);
  EXPECT_EQ(DialTimeout(plan({{30, 40}})), 60 * base::Second);
  // The largest sum wins, not the last or the total: max(5, 1 + 1, 0.5 + 7) = 7.5, plus 5 is 12.5
  // s, written here in nanoseconds.
  EXPECT_EQ(DialTimeout(plan({{1, 1}, {0.5, 7}})), base::Duration(int64_t(12.5e9)));
}

TEST(AddLBHeaderTest, ZeroKeyAddsNothingAndValuesAccumulate) {
  auto req = base::http::NewRequest(base::Background(), "GET", "https://x/");
  ASSERT_TRUE(req);
  AddLBHeader(*req, types::key::NodePublic());
  EXPECT_TRUE(req->Header.Values("Lk-Lb").empty());
  auto k = types::key::NewNode().Public();
  // A second call appends rather than replaces, so calling this twice on one request sends the key
  // twice.
  AddLBHeader(*req, k);
  AddLBHeader(*req, k);
  EXPECT_EQ(req->Header.Values("Lk-Lb"), (std::vector<std::string>{k.String(), k.String()}));
}

// Conn over one end of a pipe whose other end plays the server.
class EarlyPayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = base::net::Pipe();
    closes_ = std::make_shared<std::atomic<int>>(0);
    // The callback holds its own reference to the counter, so an old Conn still has a valid one
    // after SetUp has replaced closes_.
    conn_ = std::make_unique<Conn>(std::move(a), [c = closes_] { (*c)++; });
    server_ = std::move(b);
  }
  // Writes from a separate thread so that a write waiting for its reader cannot stall the test.
  // Closing afterwards is what ends the stream for the truncated cases. Call it once between
  // TearDowns: assigning over a thread that is still joinable terminates the process.
  void Send(std::string s) {
    writer_ = std::thread([this, s = std::move(s)] {
      server_->WriteString(s);
      server_->Close();
    });
  }
  // Closes the reading end before joining, so a writer still blocked on the pipe can give up;
  // joining first could hang. It may run again, since a joined thread is no longer joinable.
  void TearDown() override {
    conn_->Close();
    if (writer_.joinable()) writer_.join();
  }
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<base::net::Conn> server_;
  std::shared_ptr<std::atomic<int>> closes_;
  std::thread writer_;
};

TEST_F(EarlyPayloadTest, PayloadIsTakenOffTheFront) {
  const std::string chal = "chalpub:" + std::string(64, 'a');
  std::string json = "{\"nodeKeyChallenge\":\"" + chal + "\"}";
  // Five marker bytes and a four-byte length make a 9-byte header. The JSON here is 21 + 72 + 2 =
  // 95 bytes, so the length is 00 00 00 5F, and the reader must see only the 14 bytes after it.
  Send("\xff\xff\xffLK"s + BE32(json.size()) + json + "PRI * HTTP/2.0");
  EXPECT_EQ(ReadString(*conn_, 14), "PRI * HTTP/2.0");
  // Has to follow a Read: the payload is parsed by the first Read, and with a background context
  // this call would otherwise wait forever.
  auto ep = conn_->GetEarlyPayload(base::Background());
  ASSERT_TRUE(ep && *ep);
  EXPECT_EQ((*ep)->NodeKeyChallenge.String(), chal);
}

TEST_F(EarlyPayloadTest, StreamWithoutPayloadIsPassedOnWhole) {
  // An HTTP/2 SETTINGS frame: the first 9 bytes must not be lost.
  std::string frame = "\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x64"s;
  // 15 bytes: a 9-byte frame header announcing 6, then the 6-byte payload. The header check has to
  // read those 9 bytes to look for the marker, so Conn must hand them back. The s suffix keeps the
  // zero bytes, the first of which would otherwise end the string.
  Send(frame);
  EXPECT_EQ(ReadString(*conn_, frame.size()), frame);
  auto ep = conn_->GetEarlyPayload(base::Background());
  ASSERT_TRUE(ep);
  // A missing payload is a success holding no value, not an error.
  EXPECT_FALSE(*ep);
}

TEST_F(EarlyPayloadTest, BadPayloadsFailEveryRead) {
  struct Case {
    std::string stream, want;
  };
  // 10485761 is one byte over the 10 MiB limit and fails on the announced length alone. "{nope" is
  // exactly 5 bytes, so it reaches the JSON parser. A stream that stops inside the header or
  // payload gives "unexpected EOF", while one that sends nothing gives plain "EOF".
  const Case cases[] = {
      {"\xff\xff\xffLK"s + BE32(10485761), "invalid early payload length"},
      {"\xff\xff\xffLK"s + BE32(5) + "{nope", "json: invalid character 'n'"},
      {"\xff\xff\xffLK"s + BE32(100) + "{}", "unexpected EOF"},
      {"\xff\xff\xff", "unexpected EOF"},
      {"", "EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    // The header check runs once per Conn, so each case needs a new one. TearDown also joins the
    // previous writer before Send starts another.
    TearDown();
    SetUp();
    Send(tc.stream);
    // The second Read must repeat the error: the first has already consumed bytes, and going on
    // from there would pass a broken stream to HTTP/2.
    for (int i = 0; i < 2; i++) {
      uint8_t b[16];
      auto r = conn_->Read(b);
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(r.err.String().starts_with(tc.want)) << r.err.String();
    }
    auto ep = conn_->GetEarlyPayload(base::Background());
    EXPECT_FALSE(ep);
  }
}

TEST_F(EarlyPayloadTest, CloseRunsTheCallbackOnce) {
  conn_->Close();
  conn_->Close();
  // TearDown closes once more after this, so Close must stay harmless however often it is called.
  EXPECT_EQ(*closes_, 1);
}

// The client against the test coordination server, in process.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::coordserver::ServerOptions o;
    auto inner = ctl_.Handler();
    // One extra route serves a body over the 1 MiB cap.
    o.Inner = [inner](base::http::ResponseWriter& w, base::http::Request& r) {
      if (r.URL.Path == "/test/big") {
        // 2097152 bytes, twice the default cap.
        w.WriteString(std::string(2 << 20, 'x'));
        return;
      }
      inner(w, r);
    };
    srv_ = std::make_unique<TestServer>("127.0.0.1", std::move(o));
    // Set after srv_ exists, because the callback dereferences srv_ whenever the handler asks for
    // a peer.
    ctl_.SetPeerOf([this](std::string_view a) { return srv_->Srv().PeerOf(a); });
  }

  std::shared_ptr<Client> NewTestClient(std::string url = "") {
    ClientOpts o;
    o.ServerURL = url.empty() ? "http://127.0.0.1:" + srv_->PlainPort() : url;
    o.PrivKey = machineKey_;
    o.ServerPubKey = srv_->Srv().NoisePublic();
    // Counts each TCP dial before passing it on. The counter is atomic because dials may run on
    // other threads, and the captured fixture must outlive the client.
    o.DialForTest = [this](const base::Context& ctx, std::string_view network,
                           std::string_view addr) {
      dials_++;
      return base::net::Dial(ctx, network, addr);
    };
    o.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
    auto c = NewClient(std::move(o));
    EXPECT_TRUE(c) << c.error().String();
    return *c;
  }

  // Closes the body before checking the read, so the stream is released on a read error too. A
  // failed request yields an empty string and the test goes on.
  static std::string Body(base::Result<base::http::Response>& r) {
    EXPECT_TRUE(r) << r.error().String();
    if (!r) return "";
    auto b = base::io::ReadAll(*r->Body);
    r->Body->Close();
    EXPECT_TRUE(b) << b.error().String();
    return b.value_or("");
  }

  // Declared before srv_ and so destroyed after it: the server's handler comes from this object.
  testing::coordserver::Control ctl_;
  std::unique_ptr<TestServer> srv_;
  types::key::MachinePrivate machineKey_ = types::key::NewMachine();
  types::key::NodePrivate nodeKey_ = types::key::NewNode();
  std::atomic<int> dials_{0};
};

// Registration, a map poll and a DNS record share one connection as separate streams.
TEST_F(ClientTest, RegisterMapSetDNSOverOneConnection) {
  auto c = NewTestClient();
  auto ctx = base::Background();
  larkcfg::RegisterRequest reg;
  reg.Version = 148;
  reg.NodeKey = nodeKey_.Public();
  reg.Auth.emplace();
  reg.Auth->AuthKey = ctl_.CreateAuthKey();
  auto r = c->DoWithBody(ctx, "POST", "/machine/register", reg, nodeKey_.Public());
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->StatusCode, 200);
  larkcfg::RegisterResponse rr;
  // Unmarshal returns an error, so false means success.
  ASSERT_FALSE(base::json::Unmarshal(Body(r), rr));
  EXPECT_TRUE(rr.MachineAuthorized) << rr.Error;

  larkcfg::MapRequest mr;
  mr.Version = 148;
  mr.NodeKey = nodeKey_.Public();
  auto m = c->DoWithBody(ctx, "POST", "/machine/map", mr, nodeKey_.Public());
  std::string framed = Body(m);
  ASSERT_GE(framed.size(), 4u);
  // The map reply starts with a little-endian length, unlike the big-endian early payload: 2C 01
  // 00 00 is 300. The uint8_t casts stop bytes above 7F from being sign-extended.
  uint32_t n = uint8_t(framed[0]) | uint8_t(framed[1]) << 8 | uint8_t(framed[2]) << 16 |
               uint32_t(uint8_t(framed[3])) << 24;
  // The body is exactly one frame, with nothing after it.
  EXPECT_EQ(n, framed.size() - 4);

  larkcfg::SetDNSRequest dns{
      .Version = 148, .NodeKey = nodeKey_.Public(), .Name = "_acme.x", .Type = "TXT", .Value = "v"};
  auto d = c->DoWithBody(ctx, "POST", "/machine/set-dns", dns, nodeKey_.Public());
  EXPECT_EQ(Body(d), "{}");
  EXPECT_EQ(dials_, 1);
  auto nodes = ctl_.Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0].small.contains("/machine/set-dns"));
  c->Close();
}

TEST_F(ClientTest, ConcurrentRequestsShareTheConnection) {
  auto c = NewTestClient();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // No connection exists yet, so the threads race for the first dial; a single dial at the end
  // shows that they share it.
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      auto r = c->DoWithBody(base::Background(), "POST", "/machine/nothing", 1, nodeKey_.Public());
      // The 404 comes from the server, so it proves a full round trip on the shared connection.
      if (r && r->StatusCode == 404) ok++;
      if (r) r->Body->Close();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(ok, 8);
  c->Close();
}

TEST_F(ClientTest, BodyCapOfOneMiB) {
  auto c = NewTestClient();
  // The URL carries no port, yet the request arrives: the connection is made from ServerURL, not
  // from the request's address.
  auto req = base::http::NewRequest(base::Background(), "GET", "https://127.0.0.1/test/big");
  ASSERT_TRUE(req);
  auto r = c->Do(*req);
  // Do itself succeeds; the cap applies while the body is read, so callers must check the read
  // error as well.
  ASSERT_TRUE(r) << r.error().String();
  auto b = base::io::ReadAll(*r->Body);
  r->Body->Close();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().String(), "response body too large: limit 1048576 bytes");
  EXPECT_TRUE(base::Is(b.error(), util::httpbody::ErrBodyTooLarge));

  // A context that carries a larger limit reads it all.
  auto req2 = base::http::NewRequest(util::httpbody::WithMaxSize(base::Background(), 4 << 20),
                                     "GET", "https://127.0.0.1/test/big");
  // The limit of 4194304 bytes travels with the request's context, so one client can serve
  // requests with different caps.
  auto r2 = c->Do(*req2);
  EXPECT_EQ(Body(r2).size(), size_t(2 << 20));
  c->Close();
}

TEST_F(ClientTest, RequestAfterCloseFails) {
  auto c = NewTestClient();
  // Makes a live connection first, so that Close has one to shut.
  auto r = c->DoWithBody(base::Background(), "POST", "/machine/x", 1, nodeKey_.Public());
  ASSERT_TRUE(r);
  r->Body->Close();
  c->Close();
  c->Close();
  auto r2 = c->DoWithBody(base::Background(), "POST", "/machine/x", 1, nodeKey_.Public());
  ASSERT_FALSE(r2);
  // Matches by identity rather than text, so context added around the error does not matter.
  EXPECT_TRUE(base::Is(r2.error(), errNoiseClientClosed)) << r2.error().String();
}

TEST_F(ClientTest, ThroughTheSystemDialer) {
  auto sys = std::make_shared<net::lkdial::Dialer>();
  sys->SetNetMon(net::netmon::Monitor::NewStatic());
  ClientOpts o;
  o.ServerURL = "http://127.0.0.1:" + srv_->PlainPort();
  o.PrivKey = machineKey_;
  o.ServerPubKey = srv_->Srv().NoisePublic();
  o.Dialer = sys;
  o.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
  auto c = NewClient(std::move(o));
  ASSERT_TRUE(c) << c.error().String();
  auto r = (*c)->DoWithBody(base::Background(), "POST", "/machine/x", 1, nodeKey_.Public());
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->StatusCode, 404);
  r->Body->Close();
  // Closing the body ends the stream only; the TCP connection stays open for reuse until the
  // client closes.
  EXPECT_EQ(sys->ActiveSysConnsForTest(), 1u);
  (*c)->Close();
  sys->Close();
}

// The hook a request's context carries sees the Noise connection each request gets, fresh or
// reused, with the server's key from the handshake; requests without it see nothing.
TEST_F(ClientTest, GotConnSeesEachRequestsConnection) {
  auto c = NewTestClient();
  std::vector<Conn*> seen;
  std::vector<types::key::MachinePublic> peers;
  const base::Context ctx = WithGotConn(base::Background(), [&](Conn& conn) {
    seen.push_back(&conn);
    peers.push_back(conn.Peer());
  });
  // The order matters: the first request dials, the second reuses the connection without a hook,
  // and the third reuses it with one. Two sightings of the same pointer therefore cover both the
  // fresh and the reused case.
  for (const base::Context& x : {ctx, base::Background(), ctx}) {
    auto req = base::http::NewRequest(x, "GET", "https://127.0.0.1/machine/whoami");
    ASSERT_TRUE(req);
    auto r = c->Do(*req);
    EXPECT_EQ(Body(r), R"({"MachineKey":")" + machineKey_.Public().String() + R"("})");
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(dials_, 1);
  for (const auto& p : peers) EXPECT_EQ(p, srv_->Srv().NoisePublic());
  c->Close();
}

TEST_F(ClientTest, ClosedIdleConnectionIsRedialled) {
  auto c = NewTestClient();
  for (int i = 0; i < 2; i++) {
    auto r = c->DoWithBody(base::Background(), "POST", "/machine/x", 1, nodeKey_.Public());
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(r->StatusCode, 404);
    r->Body->Close();
    // The stream ends on the connection's reader a moment after the body is closed.
    EXPECT_TRUE(testing::nettest::Eventually(
        [&] {
          // Repeated on every poll because a call made while the stream is still open leaves the
          // connection alone.
          c->CloseIdleConnections();
          return c->LiveConnsForTest() == 0;
        },
        5 * base::Second));
  }
  // One dial per round: losing its connection does not close the client, and the next request
  // dials again.
  EXPECT_EQ(dials_, 2);
  c->Close();
}

}  // namespace
}  // namespace control::lk2021
