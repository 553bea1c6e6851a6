#include "feature/relayserver/relayserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "lkd/lkd.h"
#include "net/udprelay/testclient_test.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/notify.h"
#include "vav/prefs.h"
#include "vav/profiles.h"

namespace feature::relayserver {
namespace {

using types::key::DiscoPublic;
using wgengine::magicsock::UDPRelayAllocReq;
using wgengine::magicsock::UDPRelayAllocResp;

// A relay server that records what the extension does with it.
class FakeServer final : public relayServer {
 public:
  explicit FakeServer(uint16_t port) : port(port) {}
  base::Result<net::udprelay::ServerEndpoint> AllocateEndpoint(const DiscoPublic& a,
                                                               const DiscoPublic& b) override {
    std::lock_guard lk(mu);
    if (closed) return base::Unexpected(base::NewError("server closed"));
    net::udprelay::ServerEndpoint ep;
    ep.ClientDisco = a < b ? std::array{a, b} : std::array{b, a};
    ep.VNI = 1;
    ep.LamportID = 1;
    ep.AddrPorts = staticAddrs;
    return ep;
  }
  base::Error Close() override {
    std::lock_guard lk(mu);
    closed = true;
    closeCalls++;
    return nullptr;
  }
  std::vector<net::udprelay::status::ServerSession> GetSessions() override { return {}; }
  void SetVARUMapView(const larkcfg::VARUMapView& v) override {
    std::lock_guard lk(mu);
    varuMapSet = v.Valid();
  }
  void SetStaticAddrPorts(std::vector<base::netip::AddrPort> a) override {
    std::lock_guard lk(mu);
    staticAddrs = std::move(a);
  }
  bool Closed() override {
    std::lock_guard lk(mu);
    return closed;
  }

  const uint16_t port;
  std::mutex mu;
  bool closed = false;
  int closeCalls = 0;
  bool varuMapSet = false;
  std::vector<base::netip::AddrPort> staticAddrs;
};

class FakeProfiles : public ipnext::ProfileServices {
 public:
  vav::PrefsView CurrentPrefs() override { return prefs; }
  std::pair<vav::LoginProfileView, vav::PrefsView> CurrentProfileState() override {
    return {vav::LoginProfileView(), prefs};
  }
  void SwitchToBestProfileAsync(std::string) override {}
  vav::PrefsView prefs;
};

class NoExtensions : public ipnext::ExtensionServices {
 public:
  std::shared_ptr<ipnext::Extension> FindExtensionByName(std::string_view) override {
    return nullptr;
  }
  bool FindMatchingExtension(
      const std::function<bool(const std::shared_ptr<ipnext::Extension>&)>&) override {
    return false;
  }
};

class NoNode : public ipnext::NodeBackend {
 public:
  std::vector<larkcfg::NodeView> AppendMatchingPeers(
      std::vector<larkcfg::NodeView> base,
      const std::function<bool(const larkcfg::NodeView&)>&) override {
    return base;
  }
  bool CollectServices() override { return false; }
  larkcfg::VARUMapView VARUMap() override { return {}; }
  std::string PeerAPIBase(const larkcfg::NodeView&) override { return ""; }
  larkcfg::PeerCapMap PeerCaps(base::netip::Addr) override { return {}; }
  bool PeerHasCap(const larkcfg::NodeView&, std::string_view) override { return false; }
  bool PeerHasPeerAPI(const larkcfg::NodeView&) override { return false; }
  std::vector<larkcfg::NodeView> Peers() override { return {}; }
  larkcfg::NodeView Self() override { return {}; }
};

// The extension host's part a test drives: the hooks and the current profile.
class TestHost : public ipnext::Host {
 public:
  ipnext::AuditLogFunc AuditLogger() override { return {}; }
  void AuthReconfigAsync() override {}
  ipnext::ExtensionServices& Extensions() override { return exts; }
  ipnext::Hooks& Hooks() override { return hooks; }
  ipnext::NodeBackend& NodeBackend() override { return node; }
  ipnext::ProfileServices& Profiles() override { return profiles; }
  void SendNotifyAsync(vav::Notify) override {}

  void SetPrefs(std::optional<uint16_t> port, bool sameNode,
                std::vector<base::netip::AddrPort> statics = {}) {
    auto p = std::make_shared<vav::Prefs>();
    p->RelayServerPort = port;
    if (!statics.empty()) p->RelayServerStaticEndpoints = statics;
    profiles.prefs = vav::PrefsView(p);
    for (const auto& f : hooks.ProfileStateChange)
      f(vav::LoginProfileView(), profiles.prefs, sameNode);
  }
  void SetSelf(bool disableAttr) {
    auto n = std::make_shared<larkcfg::Node>();
    if (disableAttr) n->CapMap[std::string(kNodeAttrDisableRelayServer)] = std::nullopt;
    for (const auto& f : hooks.OnSelfChange) f(larkcfg::NodeView(n));
  }

  NoExtensions exts;
  ipnext::Hooks hooks;
  NoNode node;
  FakeProfiles profiles;
};

class TestBackend : public ipnext::SafeBackend {
 public:
  TestBackend() : sys(lkd::NewSystem()) {}
  // The bus's router and clients refer to one another: only Close ends them.
  ~TestBackend() override { sys->Bus.Get()->Close(); }
  base::Clock& Clock() override { return clock; }
  lkd::System* Sys() override { return sys.get(); }
  std::string LarkspireVarRoot() override { return ""; }
  base::FakeClock clock;
  std::shared_ptr<lkd::System> sys;
};

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sub_ = backend_.sys->Bus.Get()->Client("magicsock.Conn");
    reqPub_ = util::eventbus::Publish<UDPRelayAllocReq>(sub_);
    util::eventbus::SubscribeFunc<UDPRelayAllocResp>(sub_, [this](UDPRelayAllocResp r) {
      std::lock_guard lk(mu_);
      resps_.push_back(std::move(r));
      cv_.notify_all();
    });
  }
  void TearDown() override {
    if (ext_) {
      EXPECT_FALSE(ext_->Shutdown());
    }
    sub_->Close();
  }
  // An extension whose servers are fakes (or real ones when newServer is given).
  void Make(NewServerFn newServer = {}) {
    if (!newServer) {
      newServer = [this](types::logger::Logf, uint16_t port,
                         bool) -> base::Result<std::shared_ptr<relayServer>> {
        std::lock_guard lk(mu_);
        if (failStarts_) return base::Unexpected(base::NewError("bind: address in use"));
        auto s = std::make_shared<FakeServer>(port);
        servers_.push_back(s);
        return s;
      };
    }
    ext_ = std::make_shared<extension>(
        [this](std::string_view f, std::span<const types::logger::Arg> a) {
          std::lock_guard lk(mu_);
          logs_.push_back(types::logger::FormatLine(f, a));
        },
        backend_, newServer);
  }
  void Init(std::optional<uint16_t> port) {
    host_.profiles.prefs = [&] {
      auto p = std::make_shared<vav::Prefs>();
      p->RelayServerPort = port;
      return vav::PrefsView(p);
    }();
    ASSERT_FALSE(ext_->Init(host_));
  }
  // The servers started so far and whether the last one still runs.
  size_t Started() {
    std::lock_guard lk(mu_);
    return servers_.size();
  }
  bool LastRunning() {
    std::lock_guard lk(mu_);
    return !servers_.empty() && !servers_.back()->Closed();
  }
  void Request(const DiscoPublic& a, const DiscoPublic& b, uint32_t gen) {
    UDPRelayAllocReq r;
    r.RxFromDiscoKey = a;
    r.Message.ClientDisco = {a, b};
    r.Message.Generation = gen;
    reqPub_->Publish(r);
  }
  // Waits (at most 5 s) for n responses.
  bool WaitResponses(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return resps_.size() >= n; });
  }
  bool Logged(std::string_view part) {
    std::lock_guard lk(mu_);
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Lets the bus deliver what was published (requests that are ignored give nothing to wait on).
  void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  TestBackend backend_;
  TestHost host_;
  std::shared_ptr<extension> ext_;
  std::shared_ptr<util::eventbus::Client> sub_;
  std::shared_ptr<util::eventbus::Publisher<UDPRelayAllocReq>> reqPub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UDPRelayAllocResp> resps_;
  std::vector<std::shared_ptr<FakeServer>> servers_;
  std::vector<std::string> logs_;
  bool failStarts_ = false;
};

TEST_F(ExtensionTest, FollowsPortProfileAndAttribute) {
  Make();
  Init(40000);
  ASSERT_EQ(Started(), 1u);
  EXPECT_EQ(servers_[0]->port, 40000);
  host_.SetSelf(true);
  EXPECT_FALSE(LastRunning()) << "disable-relay-server stops it";
  host_.SetSelf(false);
  ASSERT_EQ(Started(), 2u);
  EXPECT_TRUE(LastRunning());

  host_.SetPrefs(40001, true);
  ASSERT_EQ(Started(), 3u);
  EXPECT_EQ(servers_[2]->port, 40001);
  EXPECT_TRUE(servers_[1]->Closed());
  host_.SetPrefs(40001, true,
                 {base::netip::AddrPortFrom(base::netip::MustParseAddr("192.0.2.1"), 5)});
  EXPECT_EQ(Started(), 3u) << "same port, same node: kept";
  EXPECT_EQ(servers_[2]->staticAddrs.size(), 1u) << "static endpoints pushed";
  host_.SetPrefs(40001, false);
  EXPECT_EQ(Started(), 4u) << "a profile switch restarts it";

  host_.SetPrefs(std::nullopt, true);
  EXPECT_FALSE(LastRunning());
  DiscoPublic a = types::key::NewDisco().Public(), b = types::key::NewDisco().Public();
  Request(a, b, 1);
  Settle();
  EXPECT_EQ(Started(), 4u) << "no port: the request starts nothing";
  std::lock_guard lk(mu_);
  EXPECT_TRUE(resps_.empty());
}

TEST_F(ExtensionTest, RequestStartsServerAndIsAnswered) {
  Make();
  failStarts_ = true;
  Init(0);
  EXPECT_TRUE(Logged("error initializing server: bind: address in use"));
  failStarts_ = false;
  DiscoPublic a = types::key::NewDisco().Public(), b = types::key::NewDisco().Public();
  Request(b, a, 7);
  ASSERT_TRUE(WaitResponses(1));
  ASSERT_EQ(Started(), 1u);
  std::lock_guard lk(mu_);
  EXPECT_EQ(resps_[0].Message.Generation, 7u);
  EXPECT_EQ(resps_[0].ReqRxFromDiscoKey, b);
  EXPECT_LT(resps_[0].Message.ClientDisco[0], resps_[0].Message.ClientDisco[1]);
}

// A server that closed itself after a socket read error must not answer "server closed" until
// the preferences change: the next request replaces it.
TEST_F(ExtensionTest, ServerThatClosedItselfIsReplaced) {
  Make();
  Init(0);
  ASSERT_EQ(Started(), 1u);
  (void)servers_[0]->Close();  // as a failing reader does
  DiscoPublic a = types::key::NewDisco().Public(), b = types::key::NewDisco().Public();
  Request(a, b, 1);
  ASSERT_TRUE(WaitResponses(1));
  EXPECT_EQ(Started(), 2u);
  EXPECT_FALSE(Logged("error allocating endpoint: server closed"));
  EXPECT_TRUE(Logged("server closed itself"));
}

TEST_F(ExtensionTest, AfterShutdownNothingStarts) {
  Make();
  Init(0);
  ASSERT_FALSE(ext_->Shutdown());
  EXPECT_FALSE(LastRunning());
  host_.SetPrefs(40002, false);
  host_.SetSelf(false);
  ext_->onVARUMapView(larkcfg::VARUMapView(std::make_shared<larkcfg::VARUMap>()));
  DiscoPublic a = types::key::NewDisco().Public(), b = types::key::NewDisco().Public();
  ext_->onAllocReq(UDPRelayAllocReq{{}, a, {{a, b}, 1}});
  EXPECT_EQ(Started(), 1u);
  ext_.reset();
}

// Serves the LocalAPI route table on a Unix socket and reads it with curl.
class DebugRouteTest : public ExtensionTest {
 protected:
  void Serve(ipnlocal::LocalBackend* lb) {
    path_ = ::testing::TmpDir() + "/udprelay-" + std::to_string(getpid()) + ".sock";
    ::unlink(path_.c_str());
    auto l = base::net::Listen("unix", path_);
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
    handler_ = std::make_unique<localapi::Handler>(localapi::NewHandler(nullptr, lb, {}, {}));
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      localapi::ServeHTTP(*handler_, w, r);
    };
    thread_ = std::thread([this] { (void)srv_.Serve(*listener_); });
  }
  // An extension running real servers on 127.0.0.1, its backend served on the route table.
  ipnlocal::LocalBackend& ServeRealServer() {
    net::udprelay::ServerOptions opts;
    opts.ListenHost4 = "127.0.0.1";
    opts.BindIPv6 = false;
    Make(DefaultNewServerFn(nullptr, opts));
    Init(std::nullopt);
    lb_ = std::make_unique<ipnlocal::LocalBackend>(ipnlocal::LocalBackend::Options{});
    Serve(lb_.get());
    return *lb_;
  }
  void TearDown() override {
    (void)srv_.Close();
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
    ExtensionTest::TearDown();
  }
  // curl's output: the status code, a space, the body.
  std::string Curl(const std::string& method) {
    std::string cmd = "curl -s -X " + method + " -w ' %{http_code}' --unix-socket " + path_ +
                      " http://larkspire-localapi/localapi/v0/debug-peer-relay-sessions";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
  }

  std::string path_;
  std::unique_ptr<ipnlocal::LocalBackend> lb_;
  std::unique_ptr<base::net::Listener> listener_;
  std::unique_ptr<localapi::Handler> handler_;
  base::http::Server srv_;
  std::thread thread_;
};

TEST_F(DebugRouteTest, ServesSessionsOverCurl) {
  if (system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  ipnlocal::LocalBackend& lb = ServeRealServer();
  EXPECT_EQ(Curl("GET"), "peer relay server extension unavailable\n 500");
  lb.AddActiveExtension(ext_);
  EXPECT_EQ(Curl("POST"), "GET required\n 405");
  EXPECT_EQ(Curl("GET"), "{\"UDPPort\":null,\"Sessions\":null} 200");

  host_.SetPrefs(0, true, {base::netip::AddrPortFrom(base::netip::MustParseAddr("127.0.0.1"), 9)});
  EXPECT_EQ(Curl("GET"), "{\"UDPPort\":0,\"Sessions\":[]} 200");
  DiscoPublic a = types::key::NewDisco().Public(), b = types::key::NewDisco().Public();
  Request(a, b, 3);
  ASSERT_TRUE(WaitResponses(1));
  std::string got = Curl("GET");
  std::string first = (a < b ? a : b).ShortString();
  EXPECT_NE(got.find("{\"UDPPort\":0,\"Sessions\":[{\"VNI\":1,\"Client1\":{\"Endpoint\":\"\","
                     "\"ShortDisco\":\"" +
                     first + "\",\"PacketsTx\":0,\"BytesTx\":0}"),
            std::string::npos)
      << got;
}

// Two clients bind over UDP to the server the extension runs; the route shows both bound and
// what one of them sent.
TEST_F(DebugRouteTest, ShowsBothClientsBoundOverCurl) {
  if (system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  ipnlocal::LocalBackend& lb = ServeRealServer();
  lb.AddActiveExtension(ext_);
  // A port the system just handed out and took back: the preference names a fixed port.
  uint16_t port;
  {
    auto probe = base::net::ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(probe.has_value());
    port = (*probe)->LocalAddr().IP.Port();
  }
  const auto relay = base::netip::AddrPortFrom(base::netip::MustParseAddr("127.0.0.1"), port);
  host_.SetPrefs(port, true, {relay});

  net::udprelay::testing::Peer a, b;
  Request(a.disco.pub, b.disco.pub, 1);
  ASSERT_TRUE(WaitResponses(1));
  net::udprelay::ServerEndpoint ep;
  {
    std::lock_guard lk(mu_);
    ep.ServerDisco = resps_[0].Message.ServerDisco;
    ep.VNI = resps_[0].Message.VNI;
    // The static endpoint, and whatever the server's own discovery found meanwhile (this
    // machine's interface addresses).
    EXPECT_THAT(resps_[0].Message.AddrPorts, ::testing::Contains(relay));
  }
  ASSERT_TRUE(net::udprelay::testing::BindOverUDP(a, relay, ep, b.disco.pub));
  ASSERT_TRUE(net::udprelay::testing::BindOverUDP(b, relay, ep, a.disco.pub));
  std::vector<uint8_t> data = net::udprelay::testing::DataPacket(ep.VNI, 300, 7);
  auto info = [](const net::udprelay::testing::Peer& p, int packets, int bytes) {
    return base::Sprintf(
        "{\"Endpoint\":\"%v\",\"ShortDisco\":\"%s\",\"PacketsTx\":%d,"
        "\"BytesTx\":%d}",
        p.addr, p.disco.pub.ShortString(), packets, bytes);
  };
  bool aFirst = a.disco.pub < b.disco.pub;
  std::string want = base::Sprintf(
      "{\"UDPPort\":%d,\"Sessions\":[{\"VNI\":%d,\"Client1\":%s,\"Client2\":%s}]} 200", port,
      ep.VNI, aFirst ? info(a, 1, 300) : info(b, 0, 0), aFirst ? info(b, 0, 0) : info(a, 1, 300));
  // The answers are in once no client shows an empty endpoint.
  ASSERT_TRUE(::testing::nettest::Eventually(
      [&] { return Curl("GET").find("\"Endpoint\":\"\"") == std::string::npos; },
      5 * base::Second));
  ASSERT_TRUE(a.conn->WriteTo(data, relay));
  EXPECT_EQ(b.Recv(), data);
  EXPECT_EQ(Curl("GET"), want);
}

}  // namespace
}  // namespace feature::relayserver
