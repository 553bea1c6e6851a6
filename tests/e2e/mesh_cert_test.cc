// Certificates between two daemons: pebble and challtestsrv run in the hub's namespace, the
// coordination server publishes set-dns TXT records through challtestsrv and grants alpha its
// name as a certificate name. alpha gets a certificate over the LocalAPI (dns-01), keeps it in
// certs/, and its serve HTTPS port and TLS-terminating forward present it to bravo's openssl
// with a chain that pebble's root verifies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/tls/tls.h"
#include "certmesh.h"
#include "client/local/local.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"
#include "safesocket/safesocket.h"
#include "testing/acmestub/acmestub.h"
#include "testing/nettest/nettest.h"
#include "testing/pebble/pebble.h"

namespace e2e {
namespace {

unsigned Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Replaces n's serve configuration with the JSON in file (read, then written with its ETag);
// the HTTP status of the write.
std::string PutServeConfig(const Node& n, const std::string& file) {
  const std::string route =
      "--unix-socket '" + n.Pipe() + "' http://larkspire-localapi/localapi/v0/serve-config";
  const std::string etag = Sh("curl -sS -m 10 -o /dev/null -D - " + route +
                              " | tr -d '\\r' | sed -n 's/^[Ee][Tt]ag: //p'");
  return Sh(
      "curl -sS -m 10 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' "
      "-H 'If-Match: " +
      etag + "' --data-binary @" + file + " " + route);
}

TEST(MeshCert, DNS01IssueServedOverHTTPSAndTerminateTLS) {
  LK_MESH_REQUIRE("curl", "jq", "openssl", "pebble", "pebble-challtestsrv", "socat");
  CertMesh cm({.Tag = "ca", .Net = "10.93.0"});
  ASSERT_TRUE(cm.Start());
  Mesh& m = cm.m;
  Node *a = cm.a, *b = cm.b;
  const std::string &name = cm.name, &rootFile = cm.rootFile;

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

  // The command line's client gets the same certificate over the LocalAPI: its pair's key is the
  // certificate's, and its certificate callback presents that certificate for the name.
  {
    ClientRoot croot(a->Root());
    safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
    ::client::local::Client lc;
    auto p = lc.CertPair(base::Background(), name);
    ASSERT_TRUE(p) << p.error().String();
    const std::string cp = m.WriteFile("cp.crt", p->first), ck = m.WriteFile("cp.key", p->second);
    EXPECT_EQ(Sh("openssl verify -CAfile " + rootFile + " -untrusted " + cp + " " + cp),
              cp + ": OK");
    EXPECT_EQ(Sh("openssl x509 -noout -pubkey -in " + cp + " | sha256sum"),
              Sh("openssl pkey -pubout -in " + ck + " | sha256sum"));
    base::tls::ClientHelloInfo hello{name, {"h2"}};
    auto gc = lc.GetCertificate(&hello);
    ASSERT_TRUE(gc) << gc.error().String();
    auto der = base::tls::ParseCertificatesPEM(p->first);
    ASSERT_TRUE(der) << der.error().String();
    EXPECT_EQ((*gc)->Chain, *der);
    safesocket::testing::SetClockForTest(nullptr, std::nullopt);
  }

  // The coordination server's certificate-status request sees the stored certificate.
  const std::string req = m.WriteFile(
      "c2n-request", "GET /tls-cert-status?domain=" + name + " HTTP/1.1\r\nHost: local\r\n\r\n");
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
      m.WriteFile("serve.json",
                  base::Sprintf(R"({"TCP":{"443":{"HTTPS":true},)"
                                R"("8443":{"TCPForward":"127.0.0.1:9000","TerminateTLS":"%s"}},)"
                                R"("Web":{"%s:443":{"Handlers":{"/":{"Text":"hello over tls"}}}}})",
                                name, name));
  ASSERT_EQ(PutServeConfig(*a, serve), "200");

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

// A wildcard over alpha's name, allowed by "dns-subdomain-resolve": both authorizations (no
// reuse) publish their TXT values under the base name through the coordination server at once;
// the certificate lists the wildcard first and is kept as wildcard_.<name>; a TLS-terminating
// forward for the wildcard presents it to bravo for a name below alpha's.
TEST(MeshCert, WildcardIssuedAndServed) {
  LK_MESH_REQUIRE("curl", "jq", "openssl", "pebble", "pebble-challtestsrv", "socat");
  CertMesh cm({.Tag = "au1", .Net = "10.119.0"});
  ASSERT_TRUE(cm.Start({{"PEBBLE_AUTHZREUSE", "0"}}, R"({"dns-subdomain-resolve":null})"));
  Mesh& m = cm.m;
  Node *a = cm.a, *b = cm.b;
  const std::string &name = cm.name, &rootFile = cm.rootFile;

  const std::string wild = "*." + name;
  std::string pem;
  for (int i = 0; i < 20; ++i) {
    pem = Sh("curl -sS -m 90 --unix-socket '" + a->Pipe() +
             "' 'http://larkspire-localapi/localapi/v0/cert/" + wild + "?type=cert'");
    if (pem.find("BEGIN CERTIFICATE") != std::string::npos) break;
    sleep(1);  // the pushed certificate name or capability may not have arrived yet
  }
  ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos) << pem << a->Log();
  const std::string certs = a->Root() + "/state/certs/wildcard_." + name;
  EXPECT_EQ(Mode(certs + ".crt"), 0644u);
  EXPECT_EQ(Mode(certs + ".key"), 0600u);
  EXPECT_NE(Sh("openssl x509 -noout -ext subjectAltName -in " + certs + ".crt")
                .find("DNS:" + wild + ", DNS:" + name),
            std::string::npos);
  // Two values under the one base name, each through the coordination server's set-dns.
  const std::string out = cm.ca->Output();
  std::istringstream lines(out);
  std::set<std::string> values;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Added DNS-01 TXT") != std::string::npos &&
        line.find("_acme-challenge." + name + ".") != std::string::npos) {
      values.insert(line);
    }
  }
  EXPECT_EQ(values.size(), 2u) << out;

  auto backend = a->Ns().Start(
      "exec socat TCP-LISTEN:9000,bind=127.0.0.1,reuseaddr,fork SYSTEM:'echo forwarded'");
  ASSERT_TRUE(backend);
  const std::string serve = m.WriteFile(
      "serve.json",
      base::Sprintf(R"({"TCP":{"8443":{"TCPForward":"127.0.0.1:9000","TerminateTLS":"%s"}}})",
                    wild));
  ASSERT_EQ(PutServeConfig(*a, serve), "200");
  const std::string chain = m.Dir() + "/wild-chain.pem", sub = "app." + name;
  auto [rc, verified] = b->Run(base::Sprintf(
      "openssl s_client -connect %s:8443 -servername %s -showcerts </dev/null 2>/dev/null | "
      "sed -n '/BEGIN CERT/,/END CERT/p' > %s && openssl verify -CAfile %s -untrusted %s "
      "-verify_hostname %s %s",
      a->MeshIP(), sub, chain, rootFile, chain, sub, chain));
  EXPECT_EQ(rc, 0) << verified << a->Log();
  EXPECT_EQ(verified, chain + ": OK\n");
}

// tls-alpn-01 on a renewal: the CA's namespace holds a daemon too, so pebble's VA reaches
// alpha's serve listener through the tunnel. alpha's first certificate comes by dns-01; with
// Rurazo allowed on <name>:443 and that certificate stored, the renewal validates by
// tls-alpn-01 on the serve port and the new certificate replaces the old one.
TEST(MeshCert, TLSALPN01RenewalThroughTheTunnel) {
  LK_MESH_REQUIRE("curl", "jq", "openssl", "pebble", "pebble-challtestsrv");
  Mesh m({.Tag = "cm4", .Net = "10.107.3"});
  ASSERT_TRUE(m.Setup());
  Node* caNode = m.AddNode("ca");
  Node* a = m.AddNode("alpha");
  // No authorization reuse: the renewal has to validate again.
  auto ca = testing::pebble::StartIn(caNode->Ns(), caNode->LinkIP(), m.Dir(),
                                     {{"PEBBLE_AUTHZREUSE", "0"}}, 443);
  ASSERT_TRUE(ca) << ca.error().String();
  ASSERT_EQ(m.Admin("-X POST 'http://admin/challtestsrv?url=" + (*ca)->ChallTestSrv + "'"), "{}");
  a->SetEnv("LK_DEBUG_ACME_DIRECTORY_URL=" + (*ca)->DirectoryURL +
            " SSL_CERT_FILE=" + (*ca)->CAFile);
  ASSERT_TRUE(m.UpAll());
  const std::string name = DNSName(*a);
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(m.Push(*a, base::Sprintf(R"({"DNSConfig":{"Proxied":true,"Domains":["test.example"],)"
                                       R"("CertDomains":["%s"]}})",
                                       name)));
  // pebble resolves alpha's name to its mesh addresses, which the CA's daemon routes.
  const std::string v4 = a->MeshIP(), v6 = a->Status(".Self.LarkspireIPs[1]");
  for (auto [kind, addr] : {std::pair{"a", v4}, {"aaaa", v6}}) {
    EXPECT_EQ(caNode
                  ->Run(base::Sprintf("curl -sS -m 5 -X POST -d '{\"host\":\"%s.\","
                                      "\"addresses\":[\"%s\"]}' %s/add-%s && echo ok",
                                      name, addr, (*ca)->ChallTestSrv, kind))
                  .second,
              "ok\n");
  }

  const std::string route =
      "--unix-socket '" + a->Pipe() + "' http://larkspire-localapi/localapi/v0/";
  std::string first;
  for (int i = 0; i < 20; ++i) {
    first = Sh("curl -sS -m 90 " + route + "'cert/" + name + "?type=cert'");
    if (first.find("BEGIN CERTIFICATE") != std::string::npos) break;
    sleep(1);  // the pushed certificate name may not have arrived yet
  }
  ASSERT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos) << first << a->Log();
  EXPECT_NE(Sh("grep -ac 'acme: using dns-01: Rurazo is not enabled' " + a->LogPath()), "0");

  // Rurazo allowed on 443 with an HTTPS web handler there.
  const std::string serve =
      m.WriteFile("serve-alpn.json",
                  base::Sprintf(R"({"TCP":{"443":{"HTTPS":true}},"AllowFunnel":{"%s:443":true},)"
                                R"("Web":{"%s:443":{"Handlers":{"/":{"Text":"served"}}}}})",
                                name, name));
  ASSERT_EQ(PutServeConfig(*a, serve), "200");

  // A minimum validity beyond the stored certificate's makes it due: the renewal runs now.
  const std::string second =
      Sh("curl -sS -m 120 " + route + "'cert/" + name + "?type=cert&min_validity=87600h'");
  const std::string acmeLog = Sh("grep -a 'cert(\\|acme' " + a->LogPath() + " | tail -n 30");
  EXPECT_NE(acmeLog.find("acme: using tls-alpn-01"), std::string::npos) << acmeLog;
  ASSERT_NE(second.find("BEGIN CERTIFICATE"), std::string::npos) << second << acmeLog;
  const std::string serial = "openssl x509 -noout -serial";
  EXPECT_NE(Sh("printf %s " + e2e::q(first) + " | " + serial),
            Sh("printf %s " + e2e::q(second) + " | " + serial))
      << "the renewal kept the old certificate";
  // Only the first certificate published a TXT record: the renewal validated on the serve port.
  const std::string out = (*ca)->Output();
  size_t txt = 0;
  for (size_t p = out.find("Added DNS-01 TXT"); p != std::string::npos;
       p = out.find("Added DNS-01 TXT", p + 1)) {
    ++txt;
  }
  EXPECT_EQ(txt, 1u) << out;
  EXPECT_EQ(Sh("grep -ac 'acme: using dns-01' " + a->LogPath()), "1") << acmeLog;
}

// A renewal the CA's renewal information asks for: the stub serves pebble's directory with
// "renewalInfo" in the hub, and its window has passed, so the next request renews and the new
// order's "replaces" is the old certificate's identifier (base64url of its authority key
// identifier, a dot, base64url of its serial number's DER bytes).
TEST(MeshCert, ARIRenewalNamesTheReplacedCertificate) {
  LK_MESH_REQUIRE("curl", "jq", "openssl", "pebble", "pebble-challtestsrv");
  Mesh m({.Tag = "cm5", .Net = "10.107.4"});
  ASSERT_TRUE(m.Setup());
  auto ca = testing::pebble::StartIn(m.Hub(), m.HubIP(), m.Dir(), {{"PEBBLE_AUTHZREUSE", "0"}});
  ASSERT_TRUE(ca) << ca.error().String();
  // The stub's client trusts pebble's listener certificate.
  setenv("SSL_CERT_FILE", (*ca)->CAFile.c_str(), 1);
  std::unique_ptr<testing::acmestub::Stub> stub;
  m.Hub().RunIn([&] {
    auto s = testing::acmestub::Stub::Start(**ca, m.HubIP());
    ASSERT_TRUE(s) << s.error().String();
    stub = std::move(*s);
  });
  ASSERT_TRUE(stub);
  ASSERT_EQ(m.Admin("-X POST 'http://admin/challtestsrv?url=" + (*ca)->ChallTestSrv + "'"), "{}");
  Node* a = m.AddNode("alpha");
  a->SetEnv("LK_DEBUG_ACME_DIRECTORY_URL=" + stub->DirectoryURL +
            " SSL_CERT_FILE=" + (*ca)->CAFile);
  ASSERT_TRUE(m.UpAll());
  const std::string name = DNSName(*a);
  ASSERT_TRUE(m.Push(*a, base::Sprintf(R"({"DNSConfig":{"Proxied":true,"Domains":["test.example"],)"
                                       R"("CertDomains":["%s"]}})",
                                       name)));
  const std::string route = "--unix-socket '" + a->Pipe() +
                            "' http://larkspire-localapi/localapi/v0/'cert/" + name + "?type=cert'";
  std::string first;
  for (int i = 0; i < 20; ++i) {
    first = Sh("curl -sS -m 90 " + route);
    if (first.find("BEGIN CERTIFICATE") != std::string::npos) break;
    sleep(1);  // the pushed certificate name may not have arrived yet
  }
  ASSERT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos) << first << a->Log();
  const std::string firstFile = m.WriteFile("first.pem", first);
  const std::string certID =
      Sh("/usr/bin/python3 -c 'import base64, sys\n"
         "from cryptography import x509\n"
         "c = x509.load_pem_x509_certificate(open(sys.argv[1], \"rb\").read())\n"
         "aki = "
         "c.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value.key_identifier\n"
         "n = c.serial_number\n"
         "der = n.to_bytes((n.bit_length() + 8) // 8, \"big\")\n"
         "e = lambda b: base64.urlsafe_b64encode(b).rstrip(b\"=\").decode()\n"
         "print(e(aki) + \".\" + e(der))' " +
         firstFile);
  ASSERT_NE(certID.find('.'), std::string::npos) << certID;

  // The window has passed: the next request renews at once.
  const std::string past = Sh("date -u -d '-2 hours' +%Y-%m-%dT%H:%M:%SZ"),
                    end = Sh("date -u -d '-1 hour' +%Y-%m-%dT%H:%M:%SZ");
  stub->SetRenewalInfo(
      {200, R"({"suggestedWindow":{"start":")" + past + R"(","end":")" + end + R"("}})", {}});
  const size_t ordersBefore = stub->Requests("/order-plz").size();
  std::string second;
  ASSERT_TRUE(::testing::nettest::Eventually(
      [&] {
        second = Sh("curl -sS -m 90 " + route);
        return second.find("BEGIN CERTIFICATE") != std::string::npos && second != first;
      },
      60 * base::Second))
      << second << Sh("grep -a 'cert(\\|acme' " + a->LogPath() + " | tail -n 20");
  const auto orders = stub->Requests("/order-plz");
  ASSERT_GT(orders.size(), ordersBefore);
  // The first order since names the first certificate; the stub's window fits every
  // certificate, so the new one may already be renewing too.
  EXPECT_EQ(Sh("printf %s " + e2e::q(orders[ordersBefore].payload) + " | jq -r .replaces"), certID)
      << orders[ordersBefore].payload;
  EXPECT_FALSE(stub->Requests("/ari/" + certID).empty()) << "the renewal information was not asked";
}

}  // namespace
}  // namespace e2e
