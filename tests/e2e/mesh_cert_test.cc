// Certificates between two daemons: pebble and challtestsrv run in the hub's namespace, the
// coordination server publishes set-dns TXT records through challtestsrv and grants alpha its
// name as a certificate name. alpha gets a certificate over the LocalAPI (dns-01), keeps it in
// certs/, and its serve HTTPS port and TLS-terminating forward present it to bravo's openssl
// with a chain that pebble's root verifies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/pebble/pebble.h"

namespace e2e {
namespace {

std::string DNSName(const Node& n) {
  std::string s = n.Status(".Self.DNSName");
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string Put(const Mesh& m, const std::string& name, const std::string& text) {
  const std::string path = m.Dir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

unsigned Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(MeshCert, DNS01IssueServedOverHTTPSAndTerminateTLS) {
  LK_MESH_REQUIRE("curl", "jq", "openssl", "pebble", "pebble-challtestsrv", "socat");
  Mesh m({.Tag = "ca", .Net = "10.93.0"});
  ASSERT_TRUE(m.Setup());
  auto ca = testing::pebble::StartIn(m.Hub(), m.HubIP(), m.Dir());
  ASSERT_TRUE(ca) << ca.error().String();
  ASSERT_EQ(m.Admin("-X POST 'http://admin/challtestsrv?url=" + (*ca)->ChallTestSrv + "'"), "{}");
  auto root = (*ca)->Root();
  ASSERT_TRUE(root) << root.error().String();
  const std::string rootFile = Put(m, "pebble-root.pem", *root);

  Node* a = m.AddNode("alpha");
  Node* b = m.AddNode("bravo");
  a->SetEnv("LK_DEBUG_ACME_DIRECTORY_URL=" + (*ca)->DirectoryURL +
            " SSL_CERT_FILE=" + (*ca)->CAFile);
  ASSERT_TRUE(m.UpAll());
  const std::string name = DNSName(*a);
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(m.Push(*a, base::Sprintf(R"({"DNSConfig":{"Proxied":true,"Domains":["test.example"],)"
                                       R"("CertDomains":["%s"]}})",
                                       name)));

  // cert/<name> issues; the pair is stored under certs/ (0700) as <name>.key (0600) and
  // <name>.crt (0644), beside the account key.
  std::string pair;
  for (int i = 0; i < 20; ++i) {
    pair = Sh("curl -sS -m 90 --unix-socket '" + a->Pipe() +
              "' 'http://larkspire-localapi/localapi/v0/cert/" + name + "?type=pair'");
    if (pair.find("BEGIN CERTIFICATE") != std::string::npos) break;
    sleep(1);  // the pushed certificate name may not have arrived yet
  }
  ASSERT_NE(pair.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos) << pair << a->Log();
  ASSERT_NE(pair.find("-----BEGIN CERTIFICATE-----"), std::string::npos) << pair;
  const std::string certs = a->Root() + "/state/certs/";
  EXPECT_EQ(Mode(certs), 0700u);
  EXPECT_EQ(Mode(certs + "acme-account.key.pem"), 0600u);
  EXPECT_EQ(Mode(certs + name + ".key"), 0600u);
  EXPECT_EQ(Mode(certs + name + ".crt"), 0644u);
  const std::string crt = certs + name + ".crt";
  EXPECT_EQ(Sh("openssl verify -CAfile " + rootFile + " -untrusted " + crt + " " + crt),
            crt + ": OK");
  const std::string text = Sh("openssl x509 -noout -text -in " + crt);
  EXPECT_NE(text.find("DNS:" + name), std::string::npos) << text;
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;

  // The coordination server's certificate-status request sees the stored certificate.
  const std::string req = Put(
      m, "c2n-request", "GET /tls-cert-status?domain=" + name + " HTTP/1.1\r\nHost: local\r\n\r\n");
  const std::string status = m.Admin(base::Sprintf(
      "-X POST --data-binary @%s 'http://coord/c2n?machine=%s&timeout=20s' | "
      "sed -n '/^{/,$p' | jq -c '[.Valid, (.NotAfter | test(\"Z$\")), keys_unsorted]'",
      req, a->MachineKey()));
  EXPECT_EQ(status, R"([true,true,["Valid","NotBefore","NotAfter"]])");

  // Serve: an HTTPS web handler on 443 and a TLS-terminating forward on 8443.
  auto backend = a->Ns().Start(
      "exec socat TCP-LISTEN:9000,bind=127.0.0.1,reuseaddr,fork SYSTEM:'echo forwarded'");
  ASSERT_TRUE(backend);
  const std::string serve =
      Put(m, "serve.json",
          base::Sprintf(R"({"TCP":{"443":{"HTTPS":true},)"
                        R"("8443":{"TCPForward":"127.0.0.1:9000","TerminateTLS":"%s"}},)"
                        R"("Web":{"%s:443":{"Handlers":{"/":{"Text":"hello over tls"}}}}})",
                        name, name));
  const std::string route =
      "--unix-socket '" + a->Pipe() + "' http://larkspire-localapi/localapi/v0/serve-config";
  const std::string etag = Sh("curl -sS -m 10 -o /dev/null -D - " + route +
                              " | tr -d '\\r' | sed -n 's/^[Ee][Tt]ag: //p'");
  ASSERT_EQ(Sh("curl -sS -m 10 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' "
               "-H 'If-Match: " +
               etag + "' --data-binary @" + serve + " " + route),
            "200");

  const std::string aIP = a->MeshIP();
  const std::string chain = m.Dir() + "/chain.pem";
  for (int port : {443, 8443}) {
    SCOPED_TRACE(port);
    auto [rc, out] = b->Run(base::Sprintf(
        "openssl s_client -connect %s:%d -servername %s -showcerts </dev/null 2>/dev/null | "
        "sed -n '/BEGIN CERT/,/END CERT/p' > %s && openssl verify -CAfile %s -untrusted %s %s",
        aIP, port, name, chain, rootFile, chain, chain));
    EXPECT_EQ(rc, 0) << out << a->Log();
    EXPECT_EQ(out, chain + ": OK\n");
  }
  EXPECT_EQ(b->Run(base::Sprintf("curl -sS -m 20 --cacert %s --resolve %s:443:%s https://%s/",
                                 rootFile, name, aIP, name))
                .second,
            "hello over tls");
  EXPECT_EQ(b->Run(base::Sprintf("openssl s_client -quiet -verify_return_error -CAfile %s "
                                 "-connect %s:8443 -servername %s </dev/null 2>/dev/null",
                                 rootFile, aIP, name))
                .second,
            "forwarded\n");
}

}  // namespace
}  // namespace e2e
