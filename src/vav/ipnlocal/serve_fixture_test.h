// The serve tests' backend: logged in (so the profile has an ID), a network map with the self
// node 1 of user 7, an untagged peer 2 of user 7 and a tagged peer 3, and a loopback listener
// per port whose connections reach that port's serve handler as if they came from a chosen peer.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json/json.h"
#include "base/net/net.h"
#include "base/tls/tls.h"
#include "testing/nettest/nettest.h"
#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/ipnlocal/serve_test_peer.h"

namespace ipnlocal {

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

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A self-signed P-256 certificate for subject (openssl's -subj, with more openssl arguments in
// extra), written as the PEM files cert and key, and read back as a key pair.
inline base::Result<base::tls::Certificate> SelfSigned(const std::string& subject,
                                                       const std::string& cert,
                                                       const std::string& key,
                                                       const std::string& extra = "") {
  auto [rc, out] = testing::nettest::Shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj " + subject +
      " " + extra + " -days 1 -keyout " + key + " -out " + cert + " 2>&1");
  if (rc != 0) return std::unexpected(base::NewError("openssl req: " + out));
  return base::tls::X509KeyPair(ReadFile(cert), ReadFile(key));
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
    ASSERT_EQ(LogIn(*n.b), nullptr);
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
    for (auto& l : ls_) (void)l->Close();
    for (auto& t : accepting_) t.join();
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
    base::net::Listener* ln = ls_.emplace_back(std::move(*l)).get();
    accepting_.emplace_back([this, port, ln] {
      for (;;) {
        auto c = ln->Accept();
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
    return ln->LocalAddr().String();
  }
  void From(base::netip::AddrPort src, std::shared_ptr<const funnelFlow> f = nullptr) {
    std::lock_guard lk(mu_);
    src_ = src;
    funnel_ = std::move(f);
  }

  coretest::Node n;
  std::vector<std::unique_ptr<base::net::Listener>> ls_;
  std::vector<std::thread> accepting_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  base::netip::AddrPort src_ = kPeer2;
  std::shared_ptr<const funnelFlow> funnel_;
};

}  // namespace servetest
}  // namespace ipnlocal
