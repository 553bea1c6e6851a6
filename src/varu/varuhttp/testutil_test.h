// Shared pieces of the client tests: certificates made with openssl once per binary, regions
// of one node on loopback, and a client with the test CA as its extra root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/tls/testutil_test.h"
#include "net/dnscache/testutil_test.h"
#include "net/netmon/netmon.h"
#include "testing/tmpdir.h"
#include "testing/varuserver/varuserver.h"
#include "types/logger/logger.h"
#include "varu/varuhttp/varuhttp.h"

namespace varu::varuhttp::testing {

namespace vs = ::testing::varuserver;
using base::tls::testing::Proc;
using net::dnscache::testing::FreePort;
using types::key::NodePrivate;

inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Certificates for "localhost" and 127.0.0.1 under one test CA, for one server key.
struct Certs {
  NodePrivate serverKey = types::key::NewNode();
  std::string dir;
  vs::TestCerts files;     // key certificate with serial 2
  vs::TestCerts files256;  // the same leaf names, key certificate with serial 256

  Certs() {
    ::testing::TmpName tmpl("varuhttp-test-XXXXXX");
    dir = mkdtemp(tmpl);
    Sh("mkdir -p " + dir + "/a " + dir + "/b");
    auto a = vs::MakeTestCerts(dir + "/a", {"localhost", "127.0.0.1"}, serverKey.Public(), 2);
    auto b = vs::MakeTestCerts(dir + "/b", {"localhost", "127.0.0.1"}, serverKey.Public(), 256);
    EXPECT_TRUE(a && b);
    if (a) files = *a;
    if (b) files256 = *b;
  }
  ~Certs() { Sh("rm -rf " + dir); }

  base::tls::Certificate Cert(bool withMeta, bool serial256 = false) const {
    auto c = vs::LoadCert(serial256 ? files256 : files, withMeta);
    if (!c) ADD_FAILURE() << c.error().String();
    return c ? *c : base::tls::Certificate{};
  }
  // Both test CAs.
  base::tls::CertPool Roots() const {
    auto p = base::tls::CertPool::FromPEM(base::tls::testing::ReadFile(files.CAFile) +
                                          base::tls::testing::ReadFile(files256.CAFile));
    EXPECT_TRUE(p);
    return p ? *p : base::tls::CertPool();
  }
  // A server with the test certificate (and the key certificate when withMeta).
  vs::Options ServerOptions(bool withMeta, bool serial256 = false) const {
    vs::Options o;
    o.PrivateKey = serverKey;
    o.TLSCert = Cert(withMeta, serial256);
    return o;
  }
};

// One node on loopback.
inline larkcfg::VARUNode Node(const std::string& name, int port,
                              const std::string& host = "localhost") {
  larkcfg::VARUNode n;
  n.Name = name;
  n.RegionID = 1;
  n.HostName = host;
  n.IPv4 = "127.0.0.1";
  n.IPv6 = "none";
  n.VARUPort = port;
  return n;
}

inline larkcfg::VARURegion Region(std::vector<larkcfg::VARUNode> nodes, int64_t id = 1,
                                  const std::string& code = "tst") {
  larkcfg::VARURegion r;
  r.RegionID = id;
  r.RegionCode = code;
  r.Nodes.emplace();
  for (auto& n : nodes) r.Nodes->push_back(std::move(n));
  return r;
}

// Captured log lines.
struct Logs {
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;

  types::logger::Logf Logf() {
    return [this](std::string_view format, std::span<const types::logger::Arg> args) {
      std::lock_guard lock(mu);
      lines.push_back(types::logger::FormatLine(format, args));
    };
  }
  int Count(const std::string& sub) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(sub) != std::string::npos;
    return n;
  }
};

// A region client for region with the test CA as extra root.
inline std::shared_ptr<Client> NewTestClient(const Certs& certs, larkcfg::VARURegion region,
                                             types::logger::Logf logf = {},
                                             NodePrivate key = types::key::NewNode()) {
  auto c = Client::NewRegionClient(key, std::move(logf), net::netmon::Monitor::NewStatic(),
                                   [region] { return std::optional(region); });
  base::tls::Config base;
  base.RootCAs = certs.Roots();
  c->TLSConfig = std::move(base);
  return c;
}

}  // namespace varu::varuhttp::testing
