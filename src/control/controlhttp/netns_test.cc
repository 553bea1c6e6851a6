// The dialer between two network namespaces: the server's ports 80 and 443 behind nftables
// rules, a dial plan with a blackholed candidate, and the upgrade as a packet analyser sees it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "base/net/net.h"
#include "control/controlhttp/controlhttp.h"
#include "control/controlhttp/testutil_test.h"
#include "health/tracker.h"
#include "testing/nettest/nettest.h"
#include "util/eventbus/bus.h"

namespace control::controlhttp {
namespace {

using testing::nettest::Capture;
using testing::nettest::Netns;
using testing::nettest::Shell;
using testutil::LogSink;
using testutil::TestServer;

constexpr const char* kServerIP = "10.77.0.2";
constexpr const char* kHoleIP = "10.77.0.3";  // on the server's link, every packet dropped

class NetnsDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    srvNs_ = Netns::New("ctrlhttp");
    cliNs_ = Netns::New("ctrlhttp");
    ASSERT_TRUE(srvNs_ && cliNs_);
    testing::nettest::Veth(srvNs_.get(), "chs0", std::string(kServerIP) + "/24", cliNs_.get(),
                           "chc0", "10.77.0.1/24");
    srvNs_->MustRun(std::string("ip addr add ") + kHoleIP + "/24 dev chs0");
    table_ = "ctrlhttp" + std::to_string(getpid());
    srvNs_->MustRun("nft add table inet " + table_ + " && nft add chain inet " + table_ +
                    " in '{ type filter hook input priority 0; }'");
    srvNs_->RunIn([&] {
      srv_ = std::make_unique<TestServer>(kServerIP, testing::coordserver::ServerOptions{}, "80",
                                          "443");
    });
  }
  void TearDown() override {
    srv_.reset();
    // The namespaces take their tables and links with them.
    cliNs_.reset();
    srvNs_.reset();
  }

  // Adds an nftables rule to the server's input chain.
  void Rule(const std::string& rule) {
    srvNs_->MustRun("nft add rule inet " + table_ + " in " + rule);
  }

  std::unique_ptr<Dialer> NewDialer(std::string host = kServerIP) {
    auto d = std::make_unique<Dialer>();
    d->Hostname = std::move(host);
    d->MachineKey = machineKey_;
    d->ControlKey = srv_->Srv().NoisePublic();
    d->ProtocolVersion = 148;
    d->Logf = logs_.Logf();
    d->Clock = &clock_;
    d->omitCertErrorLogging = false;
    // Connections are made inside the client's namespace, whichever thread asks.
    d->NetDial = [ns = cliNs_.get()](const base::Context& ctx, std::string_view network,
                                     std::string_view addr) {
      base::Result<std::unique_ptr<base::net::Conn>> r =
          base::Unexpected(base::NewError("not dialled"));
      ns->RunIn([&] { r = base::net::Dialer{}.Dial(ctx, network, addr); });
      return r;
    };
    return d;
  }

  std::future<base::Result<std::unique_ptr<ClientConn>>> DialAsync(Dialer& d) {
    return std::async(std::launch::async, [&d] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
      auto r = d.Dial(ctx);
      cancel();
      return r;
    });
  }

  std::unique_ptr<Netns> srvNs_, cliNs_;
  std::string table_;
  std::unique_ptr<TestServer> srv_;
  types::key::MachinePrivate machineKey_ = types::key::NewMachine();
  base::FakeClock clock_;
  LogSink logs_;
};

// Port 80 carries the upgrade: a 136-character handshake field and the 101. A second dial
// within 2 minutes never touches port 80.
TEST_F(NetnsDialTest, UpgradeOnPort80AndOnlyTLSWithinTwoMinutes) {
  auto bus = util::eventbus::New();
  auto ht = health::NewTracker(bus);
  auto cap = Capture::Start(*srvNs_, "chs0", "tcp port 80");
  ASSERT_TRUE(cap);
  auto d = NewDialer();
  d->HealthTracker = ht.get();
  auto c1 = DialAsync(*d).get();
  ASSERT_TRUE(c1) << c1.error().String();
  auto f = DialAsync(*d);
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(base::Duration(0));
  auto c2 = f.get();
  ASSERT_TRUE(c2) << c2.error().String();
  EXPECT_EQ(logs_.Count("controlhttp: forcing port 443 dial due to recent noise dial"), 1);
  (*c1)->Close();
  std::string pcap = cap->Stop();

  auto [rc, reqs] = Shell("tshark -r " + pcap +
                          " -Y 'http.request.method == \"POST\"' -T fields -e http.request.uri"
                          " -e http.upgrade -e http.request.line 2>/dev/null");
  ASSERT_EQ(rc, 0) << reqs;
  // One request line: the first dial's.
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), '\n'), 1) << reqs;
  EXPECT_NE(reqs.find("/lk2021\tlarkspire-control-protocol"), std::string::npos) << reqs;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reqs, m, std::regex("X-Larkspire-Handshake: ([A-Za-z0-9+/=]*)")))
      << reqs;
  EXPECT_EQ(m[1].length(), 136);
  auto [rc2, resp] = Shell("tshark -r " + pcap +
                           " -Y 'http.response.code == 101' -T fields -e http.upgrade 2>/dev/null");
  ASSERT_EQ(rc2, 0) << resp;
  EXPECT_EQ(resp, "larkspire-control-protocol\n");
  bus->Close();
}

// A rejected port 80 starts the TLS attempt at once; the foreign certificate is only logged.
TEST_F(NetnsDialTest, RejectedPort80GoesToTLSAtOnce) {
  Rule("tcp dport 80 reject with tcp reset");
  auto d = NewDialer();
  auto c = DialAsync(*d).get();  // the fake clock never moves
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->Peer(), srv_->Srv().NoisePublic());
  EXPECT_EQ(logs_.Count("warning: TLS cert verificication for \"10.77.0.2\" failed: "), 1)
      << logs_.All();
}

// A silently dropped port 80 waits for the 500 ms fallback.
TEST_F(NetnsDialTest, DroppedPort80FallsBackAfter500ms) {
  Rule("tcp dport 80 drop");
  auto d = NewDialer();
  auto f = DialAsync(*d);
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(499 * base::Millisecond);
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  clock_.Advance(base::Millisecond);
  auto c = f.get();
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->Peer(), srv_->Srv().NoisePublic());
}

// The first candidate is blackholed; the second, 300 ms later, wins within the first's timeout.
TEST_F(NetnsDialTest, DialPlanWithBlackholedCandidate) {
  Rule(std::string("ip daddr ") + kHoleIP + " drop");
  auto d = NewDialer("control.invalid");
  d->Clock = nullptr;
  auto cand = [](const char* ip, double delay, double timeout) {
    larkcfg::ControlIPCandidate c;
    c.IP = *base::netip::ParseAddr(ip);
    c.DialStartDelaySec = delay;
    c.DialTimeoutSec = timeout;
    return c;
  };
  d->DialPlan = larkcfg::ControlDialPlan{
      .Candidates = std::vector{cand(kHoleIP, 0, 3), cand(kServerIP, 0.3, 5)}};
  auto start = base::Now();
  auto c = DialAsync(*d).get();
  ASSERT_TRUE(c) << c.error().String() << "\n" << logs_.All();
  EXPECT_LT(base::Since(start), 2500 * base::Millisecond);
  // The winner logs once its result is taken, which can be after the dial returned.
  const char* won = "succeeded dialing \"control.invalid\" @ 10.77.0.2 from dial plan";
  EXPECT_TRUE(logs_.WaitFor(won)) << logs_.All();
  EXPECT_EQ(logs_.Count(won), 1) << logs_.All();
}

}  // namespace
}  // namespace control::controlhttp
