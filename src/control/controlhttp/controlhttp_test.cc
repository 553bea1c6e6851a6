/*
 * Runs Dialer::Dial against loopback servers and checks the order of its attempts: plain port, TLS
 * port, dial plan candidates, then DNS. DialAsync puts the dial on another thread while the test
 * thread steps a fake clock, so a test first waits until the dialer has armed its timer and then
 * advances time. Results are judged by the returned channel or error text, by captured log lines,
 * and by how many connections a silent listener accepted. The dial plan tests run on the real
 * clock, and two tests change process-wide environment knobs that they must set back.
 */
#include "control/controlhttp/controlhttp.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/io/io.h"
#include "control/controlhttp/testutil_test.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "util/eventbus/bus.h"

namespace control::controlhttp {
namespace {

using namespace std::string_literals;

using testutil::LogSink;
using testutil::TestServer;

constexpr uint16_t kVersion = 148;

// Holds what a Dialer only points at. Dialers are locals of the test body, so they are destroyed
// before clock_ and logs_.
class DialerTest : public ::testing::Test {
 protected:
  // A dialer for srv's host with the given ports, logging into logs_, timed by clock_.
  std::unique_ptr<Dialer> NewDialer(TestServer& srv, std::string httpPort, std::string httpsPort,
                                    std::string host = "127.0.0.1") {
    // Dialer has its copy operations deleted and no move, so it is handed out by pointer.
    auto d = std::make_unique<Dialer>();
    d->Hostname = std::move(host);
    d->MachineKey = machineKey_;
    d->ControlKey = srv.Srv().NoisePublic();
    d->ProtocolVersion = kVersion;
    d->HTTPPort = std::move(httpPort);
    d->HTTPSPort = std::move(httpsPort);
    d->Logf = logs_.Logf();
    d->Clock = &clock_;
    return d;
  }

  // Dials on a thread of its own so the test can move the fake clock meanwhile.
  std::future<base::Result<std::unique_ptr<ClientConn>>> DialAsync(
      Dialer& d, base::Duration timeout = 10 * base::Second) {
    // The dialer is captured by reference and must outlive the dial. Declaring it before the
    // future is enough, because a future from std::async blocks in its destructor until the task
    // ends. The timeout does not run on clock_, so a dial stuck on a fake timer still ends.
    return std::async(std::launch::async, [&d, timeout] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
      auto r = d.Dial(ctx);
      cancel();
      return r;
    });
  }

  // The channel works: the server's first bytes are its early payload.
  static void ExpectChannel(ClientConn& c, const types::key::MachinePublic& server) {
    EXPECT_EQ(c.Peer(), server);
    EXPECT_EQ(c.ProtocolVersion(), kVersion);
    uint8_t magic[5];
    c.SetReadDeadline(base::Now().Add(5 * base::Second));
    // A fatal failure here returns only from this helper; the calling test carries on. The read
    // deadline above keeps a silent server from hanging the test.
    ASSERT_FALSE(base::io::ReadFull(c, magic).err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(magic), 5), std::string("\xff\xff\xffLK", 5));
  }

  types::key::MachinePrivate machineKey_ = types::key::NewMachine();
  base::FakeClock clock_;
  LogSink logs_;
};

TEST_F(DialerTest, PlainPortFirstWithoutWaitingForTLS) {
  TestServer srv;
  auto d = NewDialer(srv, srv.PlainPort(), srv.TLSPort());
  // The fake clock never moves, so the TLS attempt never starts.
  auto f = DialAsync(*d);
  auto c = f.get();
  ASSERT_TRUE(c) << c.error().String();
  ExpectChannel(**c, srv.Srv().NoisePublic());
  // A TLS attempt to this server logs a certificate warning, so a count of zero shows the channel
  // came over the plain port.
  EXPECT_EQ(logs_.Count("TLS cert"), 0) << logs_.All();
}

TEST_F(DialerTest, TLSAfterFallbackDelayWithForeignCertificateLogged) {
  TestServer srv;
  auto hole = testutil::Blackhole();
  auto d = NewDialer(srv, hole->Port(), srv.TLSPort());
  auto f = DialAsync(*d);
  // Advancing before the fallback timer is armed would leave it counting from the later time, and
  // the dial would never reach its 500 ms.
  ASSERT_TRUE(clock_.BlockUntil(1));
  // The hole neither answers nor refuses, so only the timer can start TLS: at 499 ms the dial must
  // still be pending, and 1 ms more makes the full 500.
  clock_.Advance(499 * base::Millisecond);
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock_.Advance(1 * base::Millisecond);
  auto c = f.get();
  ASSERT_TRUE(c) << c.error().String();
  ExpectChannel(**c, srv.Srv().NoisePublic());
  EXPECT_EQ(hole->Accepts(), 1);
  // Matched letter for letter against the log line, so the two have to change together.
  EXPECT_EQ(logs_.Count("warning: TLS cert verificication for \"127.0.0.1\" failed: "), 1)
      << logs_.All();
}

TEST_F(DialerTest, OmitCertErrorLoggingSilencesTheWarning) {
  TestServer srv;
  auto d = NewDialer(srv, testutil::ClosedPort(), srv.TLSPort());
  d->omitCertErrorLogging = true;
  auto c = DialAsync(*d).get();
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(logs_.Count("TLS cert"), 0) << logs_.All();
}

TEST_F(DialerTest, RefusedPlainPortStartsTLSAtOnce) {
  TestServer srv;
  // If the dial waited for the timer instead, clock_ would stand still and the 10 second context
  // would end it with an error.
  auto d = NewDialer(srv, testutil::ClosedPort(), srv.TLSPort());
  // No Advance: only the refusal can start the TLS attempt.
  auto c = DialAsync(*d).get();
  ASSERT_TRUE(c) << c.error().String();
  ExpectChannel(**c, srv.Srv().NoisePublic());
}

TEST_F(DialerTest, DialWithinTwoMinutesGoesStraightToTLS) {
  auto bus = util::eventbus::New();
  auto ht = health::NewTracker(bus);
  TestServer srv;
  auto hole = testutil::Blackhole();
  auto d = NewDialer(srv, srv.PlainPort(), srv.TLSPort());
  // A raw pointer: ht is declared before d and so is destroyed after it.
  d->HealthTracker = ht.get();
  ASSERT_TRUE(DialAsync(*d).get());
  EXPECT_EQ(logs_.Count("forcing port 443"), 0);

  // The second and third dials may not touch the plain port.
  d->HTTPPort = hole->Port();
  for (int i = 0; i < 2; i++) {
    auto f = DialAsync(*d);
    // A forced dial still goes through a clock timer, one of zero length. Advancing by zero fires
    // it without moving time.
    ASSERT_TRUE(clock_.BlockUntil(1));
    clock_.Advance(base::Duration(0));
    auto c = f.get();
    ASSERT_TRUE(c) << c.error().String();
  }
  EXPECT_EQ(hole->Accepts(), 0);
  // The forced-TLS line is logged once per dial.
  EXPECT_EQ(logs_.Count("controlhttp: forcing port 443 dial due to recent noise dial"), 2)
      << logs_.All();
  bus->Close();
}

TEST_F(DialerTest, ForceNoise443KnobSkipsThePlainPort) {
  envknob::Setenv("LK_FORCE_NOISE_443", "true");
  TestServer srv;
  auto hole = testutil::Blackhole();
  auto d = NewDialer(srv, hole->Port(), srv.TLSPort());
  auto f = DialAsync(*d);
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(base::Duration(0));
  auto c = f.get();
  // With the TLS port refused, the plain port's error says why it was never tried.
  d->HTTPSPort = testutil::ClosedPort();
  auto f2 = DialAsync(*d);
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(base::Duration(0));
  auto failed = f2.get();
  // Set back before c and failed are checked, so that a failure there does not leave the knob on
  // for later tests in the process.
  envknob::Setenv("LK_FORCE_NOISE_443", "false");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(hole->Accepts(), 0);
  ASSERT_FALSE(failed);
  // Only the start is compared, since the text after "HTTPS: " comes from the refused connection.
  EXPECT_TRUE(failed.error().String().starts_with(
      "all connection attempts failed (HTTP: TLS forced: no port 80 dialed, HTTPS: "))
      << failed.error().String();
}

// A proxy that opens CONNECT tunnels and refuses everything else.
std::unique_ptr<testutil::AcceptLoop> ConnectProxy(std::atomic<int>& tunnels) {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  return std::make_unique<testutil::AcceptLoop>(
      std::move(*l), [&tunnels](std::unique_ptr<base::net::Conn> c) {
        std::string head;
        uint8_t b;
        // Reading one byte at a time stops exactly after the blank line, so no tunnel bytes are
        // swallowed with the head. The size cap ends a head that never finishes.
        while (!head.ends_with("\r\n\r\n") && head.size() < 16384) {
          if (c->Read(std::span<uint8_t>(&b, 1)).err) return;
          head.push_back(char(b));
        }
        if (!head.starts_with("CONNECT ")) {
          c->WriteString("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
          return;
        }
        std::string target = head.substr(8, head.find(' ', 8) - 8);
        auto up = base::net::Dial(base::Background(), "tcp", target);
        if (!up) return;
        // Counted before the 200 goes out, so the count is already right when the client can first
        // use the tunnel.
        tunnels++;
        c->WriteString("HTTP/1.1 200 Connection established\r\n\r\n");
        std::shared_ptr<base::net::Conn> u(std::move(*up));
        // Copies server to client while the handler's own loop copies the other way. It uses c by
        // reference, which is valid because the handler joins it before returning.
        std::thread back([u, &c] {
          uint8_t buf[4096];
          for (;;) {
            auto r = u->Read(buf);
            // A read may return bytes together with an error, so the bytes are passed on before
            // the error is looked at.
            if (r.n) c->Write(std::span(buf, r.n));
            if (r.err) break;
          }
          c->Close();
        });
        uint8_t buf[4096];
        for (;;) {
          auto r = c->Read(buf);
          if (r.n) u->Write(std::span(buf, r.n));
          if (r.err) break;
        }
        // Each direction closes the other's source when it ends. Without this, the opposite loop
        // could stay blocked in Read and the join would never finish.
        u->Close();
        back.join();
      });
}

TEST_F(DialerTest, TLSAttemptThroughAProxyTunnel) {
  TestServer srv;
  // Declared before the proxy, whose handlers hold a reference to it.
  std::atomic<int> tunnels{0};
  auto proxy = ConnectProxy(tunnels);
  auto d = NewDialer(srv, srv.PlainPort(), srv.TLSPort());
  d->proxyFunc = [port = proxy->Port()](
                     const base::http::Request&) -> base::Result<std::optional<base::http::URL>> {
    return base::http::ParseURL("http://127.0.0.1:" + port);
  };
  // The plain upgrade is refused by the proxy, so the tunnelled TLS attempt follows at once.
  auto c = DialAsync(*d).get();
  ASSERT_TRUE(c) << c.error().String();
  ExpectChannel(**c, srv.Srv().NoisePublic());
  EXPECT_EQ(tunnels, 1);
  (*c)->Close();
}

TEST_F(DialerTest, ServerAnswersThatFailTheAttempt) {
  struct Case {
    std::string response, want;
  };
  // The last two responses carry a Noise-stage message after the head: a type byte, a two-byte
  // big-endian length, then the body. 03 00 04 "nope" is type 3 with 4 bytes. The s suffix keeps
  // the zero bytes, which would otherwise cut the string short.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "unexpected HTTP response: 200 OK"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: upgrade\r\n\r\n",
       "server switched to unexpected protocol \"h2c\""},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: larkspire-control-protocol\r\n"
       "Connection: upgrade\r\n\r\n\x03\x00\x04nope"s,
       "server error: \"nope\""},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: larkspire-control-protocol\r\n"
       "Connection: upgrade\r\n\r\n\x07\x00\x00"s,
       "unexpected response message type 7"},
  };
  // Supplies only the server key; the dials go to the canned listener and to a closed port.
  TestServer srv;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto canned = testutil::Canned(tc.response);
    auto d = NewDialer(srv, canned->Port(), testutil::ClosedPort());
    auto c = DialAsync(*d).get();
    ASSERT_FALSE(c);
    std::string msg = c.error().String();
    EXPECT_TRUE(msg.starts_with("all connection attempts failed (HTTP: " + tc.want + ", HTTPS: "))
        << msg;
  }
}

TEST_F(DialerTest, NoTLSPortFailsWithThePlainAttempt) {
  TestServer srv;
  auto d = NewDialer(srv, testutil::ClosedPort(), "none");
  // The plain attempt's failure ends the dial at once, long before the caller's deadline.
  auto c = DialAsync(*d, 60 * base::Second).get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().String().starts_with("all connection attempts failed (HTTP: "))
      << c.error().String();
  EXPECT_TRUE(c.error().String().ends_with(", HTTPS: no attempt)")) << c.error().String();
  // With TLS switched off, no fallback timer may remain on the clock.
  EXPECT_EQ(clock_.Armed(), 0u);
}

TEST_F(DialerTest, EmptyHostname) {
  TestServer srv;
  auto d = NewDialer(srv, "80", "443", "");
  // Background has no deadline, so the empty name has to be rejected outright and not surface as a
  // failed connection attempt.
  auto c = d->Dial(base::Background());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().String(), "required Dialer.Hostname empty");
}

TEST_F(DialerTest, IPv6LiteralIsBracketed) {
  auto probe = base::net::Listen("tcp", "[::1]:0");
  if (!probe) GTEST_SKIP() << "no IPv6 loopback: " << probe.error().String();
  (*probe)->Close();
  TestServer srv("::1");
  // The host is given without brackets; joined to a port it must become "[::1]:port", as
  // "::1:port" would be ambiguous. With TLS off, only the plain attempt can succeed.
  auto d = NewDialer(srv, srv.PlainPort(), "none", "::1");
  auto c = DialAsync(*d).get();
  ASSERT_TRUE(c) << c.error().String();
  ExpectChannel(**c, srv.Srv().NoisePublic());
}

// The dial plan, with a host name that only the plan (or the test resolver) can place.
class DialPlanTest : public DialerTest {
 protected:
  // The .invalid domain is reserved and does not resolve in public DNS.
  static constexpr const char* kHost = "control.invalid";

  std::unique_ptr<Dialer> PlanDialer(TestServer& srv,
                                     std::vector<larkcfg::ControlIPCandidate> cands) {
    auto d = NewDialer(srv, srv.PlainPort(), srv.TLSPort(), kHost);
    d->Clock = nullptr;  // the candidate timers run on the real clock anyway
    d->testFallbackDelay = 50 * base::Millisecond;
    auto r = std::make_shared<net::dnscache::Resolver>();
    r->SingleHost = kHost;
    r->SingleHostStaticResult = std::vector<base::netip::Addr>{Addr("127.0.0.1")};
    d->DNSCache = r;
    d->DialPlan = larkcfg::ControlDialPlan{.Candidates = std::move(cands)};
    return d;
  }
  // Dereferenced unchecked, so pass only valid address literals.
  static base::netip::Addr Addr(std::string_view s) { return *base::netip::ParseAddr(s); }
  static larkcfg::ControlIPCandidate Cand(std::string_view ip, double delay, double timeout) {
    return {.IP = Addr(ip),
            .ACEHost = "",
            .DialStartDelaySec = delay,
            .DialTimeoutSec = timeout,
            .Priority = 0};
  }
};

TEST_F(DialPlanTest, FirstGoodCandidateWinsAndLaterTimersStop) {
  TestServer srv;
  // 127.0.0.2 refuses both ports (the server listens on 127.0.0.1 only).
  auto d = PlanDialer(
      srv, {Cand("127.0.0.2", 0, 2), Cand("127.0.0.1", 0.1, 5), Cand("127.0.0.1", 1, 5)});
  auto c = DialAsync(*d).get();
  ASSERT_TRUE(c) << c.error().String();
  ExpectChannel(**c, srv.Srv().NoisePublic());
  // The winner logs once its result is taken, which can be after the dial returned.
  const char* won =
      "[v1] controlhttp: succeeded dialing \"control.invalid\" @ 127.0.0.1 "
      "from dial plan";
  EXPECT_TRUE(logs_.WaitFor(won)) << logs_.All();
  EXPECT_EQ(logs_.Count(won), 1) << logs_.All();
  // Sleeps past the third candidate's 1 second start; had its timer survived the win at about 0.1
  // seconds, its "waited" line would be logged by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(logs_.Count("waited 1.00 seconds"), 0) << logs_.All();
  EXPECT_EQ(logs_.Count("waited 0.10 seconds, dialing \"control.invalid\" @ 127.0.0.1"), 1);
}

TEST_F(DialPlanTest, AllCandidatesFailThenDNS) {
  TestServer srv;
  auto d = PlanDialer(srv, {Cand("127.0.0.2", 0, 2), Cand("127.0.0.3", 0, 2)});
  auto c = DialAsync(*d).get();
  ASSERT_TRUE(c) << c.error().String();
  ExpectChannel(**c, srv.Srv().NoisePublic());
  EXPECT_EQ(logs_.Count("controlhttp: failed dialing using DialPlan, falling back to DNS; errs="),
            1)
      << logs_.All();
}

TEST_F(DialPlanTest, CandidateWithoutTimeoutOrWithACEHostFails) {
  TestServer srv;
  auto ace = Cand("127.0.0.1", 0, 1);
  ace.ACEHost = "ace.example";
  // Both candidates point at the address where the server listens, so only the zero timeout and
  // the ACE host can make them fail.
  auto d = PlanDialer(srv, {Cand("127.0.0.1", 0, 0), ace});
  auto c = DialAsync(*d).get();
  ASSERT_TRUE(c) << c.error().String();  // through the DNS fallback
  EXPECT_EQ(logs_.Count("via ACE ace.example (127.0.0.1)"), 1) << logs_.All();
  EXPECT_EQ(logs_.Count("falling back to DNS"), 1) << logs_.All();
}

TEST_F(DialPlanTest, KnobTurnsThePlanOff) {
  envknob::Setenv("LK_USE_CONTROL_DIAL_PLAN", "false");
  TestServer srv;
  // Nothing listens at this candidate, so the channel must come from the resolver's 127.0.0.1.
  auto d = PlanDialer(srv, {Cand("127.0.0.2", 0, 2)});
  auto c = DialAsync(*d).get();
  envknob::Setenv("LK_USE_CONTROL_DIAL_PLAN", "");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(logs_.Count("waited"), 0) << logs_.All();
}

TEST_F(DialPlanTest, ContextEndsWhileRacing) {
  TestServer srv;
  // The candidate starts after 30 seconds but the context ends after 200 ms, so the race is cut
  // short while waiting. The context's own error is expected, with no fallback to DNS.
  auto d = PlanDialer(srv, {Cand("127.0.0.1", 30, 5)});
  auto c = DialAsync(*d, 200 * base::Millisecond).get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().String(), "context deadline exceeded");
  EXPECT_EQ(logs_.Count("controlhttp: context aborted dialing"), 1);
}

}  // namespace
}  // namespace control::controlhttp
