// The serve tests' backend: logged in (so the profile has an ID), a network map with the self
// node 1 of user 7, an untagged peer 2 of user 7 and a tagged peer 3, and a loopback listener
// whose connections reach the serve handler of one port as if they came from a chosen peer.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/json/json.h"
#include "base/net/net.h"
#include "testing/nettest/nettest.h"
#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

struct ServeTestPeer {
  static void SavePrefs(LocalBackend& b, const vav::PrefsView& p, const vav::NetworkProfile& np) {
    std::lock_guard lk(b.mu_);
    ASSERT_EQ(b.pm_->SetPrefs(p, np), nullptr);
  }
  static vav::ProfileID ProfileID(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.pm_->CurrentProfile().ID();
  }
  static LocalBackend::TCPConnHandler Handler(LocalBackend& b, uint16_t port,
                                              const base::netip::AddrPort& src,
                                              std::shared_ptr<const funnelFlow> f = nullptr) {
    return b.tcpHandlerForServe(port, src, std::move(f));
  }
  static LocalBackend::TCPConnHandler VIPHandler(LocalBackend& b, const base::netip::AddrPort& dst,
                                                 const base::netip::AddrPort& src) {
    return b.tcpHandlerForVIPService(dst, src);
  }
  static void MapVIPService(LocalBackend& b, const base::netip::Addr& ip, const std::string& svc) {
    std::lock_guard lk(b.mu_);
    b.ipVIPServiceMap_[ip] = svc;
  }
  static bool FunnelHostinfo(LocalBackend& b, larkcfg::Hostinfo& hi) {
    std::lock_guard lk(b.mu_);
    return b.maybeUpdateHostinfoFunnelLocked(hi);
  }
  static bool HashHostinfo(LocalBackend& b, larkcfg::Hostinfo& hi) {
    std::lock_guard lk(b.mu_);
    return b.maybeUpdateHostinfoServicesHashLocked(hi, b.pm_->CurrentPrefs());
  }
  static std::vector<uint16_t> Reintercept(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(b.pm_->CurrentPrefs());
  }
  static base::Error RefuseIfDaemon(LocalBackend& b, base::net::Conn& c) {
    return b.refuseIfConnectedToLarkspiredSocket(c);
  }
  static LocalBackend::TLSCertFunc CertFor(LocalBackend& b, uint16_t port, const std::string& svc) {
    return b.getTLSServeCertForPort(port, svc);
  }
  static size_t Proxies(LocalBackend& b) {
    std::lock_guard lk(b.serveProxyHandlersMu_);
    return b.serveProxyHandlers_.size();
  }
  static std::shared_ptr<reverseProxy> Proxy(LocalBackend& b, const std::string& s) {
    std::lock_guard lk(b.serveProxyHandlersMu_);
    auto it = b.serveProxyHandlers_.find(s);
    return it == b.serveProxyHandlers_.end() ? nullptr : it->second;
  }
};

namespace servetest {

// A unix socket bound (and listening) at path; its descriptor, -1 on failure.
inline int BindUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The network profile of the test network.
inline vav::NetworkProfile TestNetwork() {
  vav::NetworkProfile np;
  np.RurerUZOName = "net.example";
  return np;
}

inline const base::netip::AddrPort kPeer2 = base::netip::ParseAddrPort("100.64.0.2:40000").value();
inline const base::netip::AddrPort kTagged3 = base::netip::ParseAddrPort("100.64.0.3:40000").value();

inline std::shared_ptr<vav::ServeConfig> Parse(std::string_view json) {
  auto sc = std::make_shared<vav::ServeConfig>();
  if (auto err = base::json::Unmarshal(json, *sc)) {
    ADD_FAILURE() << "bad test config " << json << ": " << err.String();
  }
  return sc;
}

class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(n.Build(), nullptr) << n.logs.All();
    auto persist = std::make_shared<types::persist::Persist>();
    persist->PrivateNodeKey = types::key::NewNode();
    persist->NodeID = larkcfg::StableNodeID("stable1");
    persist->UserProfile.LoginName = "user@example";
    persist->UserProfile.ID = larkcfg::UserID(7);
    auto p = vav::NewPrefs();
    p->Persist = persist;
    ServeTestPeer::SavePrefs(*n.b, p->View(), TestNetwork());
    ASSERT_FALSE(ServeTestPeer::ProfileID(*n.b).IsZero());
    auto nm = testutil::Map(testutil::MakeNode({.id = 1}),
                            {testutil::MakeNode({.id = 2}), Tagged(3)});
    auto u = std::make_shared<larkcfg::UserProfile>();
    u->ID = larkcfg::UserID(7);
    u->LoginName = "alice@example.com";
    u->DisplayName = "Zoë Ångström, the 🦉 keeper of a rather long display name";
    u->ProfilePicURL = "https://pics.example/alice.png";
    nm->UserProfiles[u->ID] = larkcfg::UserProfileView(u);
    n.b->SetNetMap(nm);
  }
  void TearDown() override {
    if (l_) (void)l_->Close();
    if (accepting_.joinable()) accepting_.join();
    for (auto& t : conns_) t.join();
  }

  static larkcfg::NodeView Tagged(int id) {
    auto node = testutil::MakeNode({.id = id}).AsStruct();
    node->Tags = std::vector<std::string>{"tag:server"};
    return larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(node));
  }

  base::Error Set(std::string_view json, const std::string& etag = "") {
    return n.b->SetServeConfig(*Parse(json), etag);
  }

  // Serves port's handler on a loopback listener; each connection appears to come from src.
  std::string Listen(uint16_t port) {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    accepting_ = std::thread([this, port] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        base::netip::AddrPort src;
        {
          std::lock_guard lk(mu_);
          src = src_;
        }
        auto h = ServeTestPeer::Handler(*n.b, port, src, funnel_);
        if (!h) {
          (void)(*c)->Close();
          continue;
        }
        std::lock_guard lk(mu_);
        conns_.emplace_back([h, c = std::move(*c)]() mutable { h(std::move(c)); });
      }
    });
    return l_->LocalAddr().String();
  }
  void From(base::netip::AddrPort src, std::shared_ptr<const funnelFlow> f = nullptr) {
    std::lock_guard lk(mu_);
    src_ = src;
    funnel_ = std::move(f);
  }

  coretest::Node n;
  std::unique_ptr<base::net::Listener> l_;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  base::netip::AddrPort src_ = kPeer2;
  std::shared_ptr<const funnelFlow> funnel_;
};

}  // namespace servetest
}  // namespace ipnlocal
