// A backend for the serve benchmarks: outside netstack-only mode (no registry), logged in, its
// self node on 127.0.0.1, so that the serve configuration it is given opens OS listeners on
// loopback.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "testing/nettest/nettest.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/serve_test_peer.h"

namespace bench {

// A loopback port that was free a moment ago.
inline uint16_t FreePort() {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) return 0;
  uint16_t p = (*l)->LocalAddr().IP.Port();
  (void)(*l)->Close();
  return p;
}

class ServeNode {
 public:
  ServeNode() {
    ipnlocal::LocalBackend::Options o;
    o.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
    b_ = std::make_unique<ipnlocal::LocalBackend>(std::move(o));
  }
  ~ServeNode() { b_->Shutdown(); }

  // Logs in, installs the configuration json and waits until port listens on 127.0.0.1. The
  // network map grants certDomains as certificate names.
  base::Error Serve(const std::string& json, uint16_t port,
                    std::vector<std::string> certDomains = {}) {
    if (base::Error err = ipnlocal::servetest::LogIn(*b_)) return err;
    auto nm = ipnlocal::testutil::Map(
        ipnlocal::testutil::MakeNode({.id = 1, .addrs = {"127.0.0.1/32"}}), {});
    if (!certDomains.empty()) nm->DNS.CertDomains = std::move(certDomains);
    b_->SetNetMap(nm);
    vav::ServeConfig sc;
    if (base::Error err = base::json::Unmarshal(json, sc)) return err;
    if (base::Error err = b_->SetServeConfig(sc, "")) return err;
    const std::string addr = base::Sprintf("127.0.0.1:%d", port);
    if (!::testing::nettest::Eventually(
            [&] { return ::testing::nettest::Shell("ss -ltn | grep -q " + addr).first == 0; },
            5 * base::Second)) {
      return base::Errorf("serve: nothing listens on %s", addr);
    }
    return nullptr;
  }

  ipnlocal::LocalBackend& Backend() { return *b_; }

 private:
  std::unique_ptr<ipnlocal::LocalBackend> b_;
};

}  // namespace bench
