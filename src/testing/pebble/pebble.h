// A test ACME CA: pebble with pebble-challtestsrv as its DNS server, on free loopback ports.
//
//   auto ca = testing::pebble::Start(dir, {{"PEBBLE_WFE_NONCEREJECT", "50"}});
//   if (!ca) GTEST_SKIP() << ca.error();
//   client.DirectoryURL = (*ca)->DirectoryURL;
//
// pebble's own HTTPS certificate comes from one test CA per process; Start sets SSL_CERT_FILE to
// it, which the process must not have read before its first TLS
// connection.
//
// For programs in other namespaces, StartIn runs both inside a namespace on one of its addresses,
// with a test CA of their own in dir: those programs trust it through SSL_CERT_FILE=CAFile.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/errors.h"
#include "testing/nettest/nettest.h"

namespace testing::pebble {

class CA {
 public:
  std::string DirectoryURL;  // https://127.0.0.1:<port>/dir
  std::string RootsURL;      // the issuing root: https://127.0.0.1:<mgmt>/roots/0
  std::string ChallTestSrv;  // http://127.0.0.1:<port>, challtestsrv's management API
  std::string CAFile;        // the test CA that signs pebble's HTTPS certificate
  // The issuing root as PEM.
  base::Result<std::string> Root() const;
  std::string Output() const;

  const nettest::Netns* ns_ = nullptr;  // where both run; null: the test's own namespace
  std::unique_ptr<nettest::Proc> chall_, pebble_;
};

// Why pebble cannot run here, or "".
std::string Missing();

// Starts challtestsrv and pebble (PEBBLE_VA_NOSLEEP=1 and env) with files in dir; waits until
// both answer (at most 15 s). Non-empty eabKeys (a JSON object of key ID to base64url MAC key)
// makes pebble require external account binding with those keys.
base::Result<std::unique_ptr<CA>> Start(const std::string& dir,
                                        const std::map<std::string, std::string>& env = {},
                                        const std::string& eabKeys = "");
// The same inside ns, listening on ip there (URLs name ip, challtestsrv's DNS stays on
// 127.0.0.1 of ns); SSL_CERT_FILE is left alone. tlsPort is the port pebble's VA dials for
// tls-alpn-01 (0: pebble's own default).
base::Result<std::unique_ptr<CA>> StartIn(const nettest::Netns& ns, const std::string& ip,
                                          const std::string& dir,
                                          const std::map<std::string, std::string>& env = {},
                                          int tlsPort = 0);

}  // namespace testing::pebble
