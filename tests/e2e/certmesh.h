// A mesh with a certificate authority: pebble and challtestsrv run in the hub's namespace.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/pebble/pebble.h"

namespace e2e {

// alpha and bravo with pebble and challtestsrv in the hub: the coordination server publishes
// set-dns records through challtestsrv, alpha trusts pebble and has its DNS name (with caps, a
// JSON capability map, when given) as certificate name.
struct CertMesh {
  Mesh m;
  std::unique_ptr<testing::pebble::CA> ca;
  std::string rootFile, name;
  Node *a = nullptr, *b = nullptr;

  explicit CertMesh(MeshOptions o) : m(std::move(o)) {}
  ::testing::AssertionResult Start(const std::map<std::string, std::string>& env = {},
                                   const std::string& caps = "") {
    if (!m.Setup()) return ::testing::AssertionFailure() << "mesh set-up";
    auto c = testing::pebble::StartIn(m.Hub(), m.HubIP(), m.Dir(), env);
    if (!c) return ::testing::AssertionFailure() << c.error().String();
    ca = std::move(*c);
    if (m.Admin("-X POST 'http://admin/challtestsrv?url=" + ca->ChallTestSrv + "'") != "{}") {
      return ::testing::AssertionFailure() << "challtestsrv not set";
    }
    auto root = ca->Root();
    if (!root) return ::testing::AssertionFailure() << root.error().String();
    rootFile = m.WriteFile("pebble-root.pem", *root);
    a = m.AddNode("alpha");
    b = m.AddNode("bravo");
    a->SetEnv("LK_DEBUG_ACME_DIRECTORY_URL=" + ca->DirectoryURL + " SSL_CERT_FILE=" + ca->CAFile);
    if (!m.UpAll()) return ::testing::AssertionFailure() << "nodes not up";
    name = DNSName(*a);
    if (name.empty()) return ::testing::AssertionFailure() << "alpha has no DNS name";
    if (!caps.empty() && !m.SetCapMap(*a, caps)) return ::testing::AssertionFailure() << caps;
    if (!m.Push(*a, base::Sprintf(R"({"DNSConfig":{"Proxied":true,"Domains":["test.example"],)"
                                  R"("CertDomains":["%s"]}})",
                                  name))) {
      return ::testing::AssertionFailure() << "certificate name not pushed";
    }
    return ::testing::AssertionSuccess();
  }
};

}  // namespace e2e
