// A web Service over HTTPS through a real daemon. The Panel's configuration names an HTTPS domain
// and the directory of pebble (in the hub, with pebble-challtestsrv as its DNS server); A obtains
// the wildcard certificate with the dns-01 record published through the test Panel, and B sees
// the chain that pebble's root verifies, a redirect from plain HTTP, and the target over HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "panel_fixture.h"
#include "testing/pebble/pebble.h"

namespace e2e {
namespace {

using testing::HasSubstr;

constexpr const char* kDomain = "pcrt.test";
constexpr const char* kHost = "app.pcrt.test";

TEST(PanelCerts, WildcardFromTheCAServesTheWebService) {
  LK_MESH_REQUIRE("curl", "jq", "nginx", "openssl", "csplit");
  ASSERT_EQ(testing::pebble::Missing(), "") << "needs pebble (Debian package pebble)";
  PanelMesh pm({.Tag = "pcrt", .Net = "10.76.56"});
  ASSERT_TRUE(pm.m.Setup());
  const std::string caDir = pm.m.Dir() + "/pebble";
  std::filesystem::create_directories(caDir);
  auto ca = testing::pebble::StartIn(pm.m.Hub(), pm.m.HubIP(), caDir);
  ASSERT_TRUE(ca) << ca.error().String();
  // A trusts pebble's own HTTPS certificate through OpenSSL's SSL_CERT_FILE.
  pm.AddPanelAndNodes("--challtestsrv " + (*ca)->ChallTestSrv, "SSL_CERT_FILE=" + (*ca)->CAFile);
  Node& a = *pm.a;
  Node& b = *pm.b;
  // The target: nginx on A's own loopback, echoing the headers it got.
  const std::string conf = pm.m.Dir() + "/nginx.conf";
  std::ofstream(conf) << EchoNginxConf(pm.m.Dir(), "127.0.0.1:8080");
  auto nginx = a.Ns().Start("exec nginx -c " + conf + " 2>&1");
  ASSERT_TRUE(nginx);
  ASSERT_TRUE(pm.Up());
  const std::string &ipA = pm.ipA, &ipB = pm.ipB;

  const std::string config =
      base::Sprintf(R"({"poll_seconds":1,"services":[)"
                    R"({"id":"app","name":"App","hostnames":["%s"],"kind":"web",)"
                    R"("target":"http://127.0.0.1:8080","allowed_sources":["%s"]}],)"
                    R"("https":{"domain":"%s","acme_directory":"%s"}})",
                    kHost, ipB, kDomain, (*ca)->DirectoryURL);
  pm.panel->Admin("PUT", "/config", config);
  // Issuing reports at once: the newest report holds the certificate's expiry.
  std::string cert;
  EXPECT_TRUE(WaitFor(
      [&] {
        cert = Jq(pm.panel->Admin("GET", "/reports"), "last | .certificate");
        return Jq(cert, ".domain, (.not_after != null), .error") ==
               std::string(kDomain) + "\ntrue\nnull";
      },
      90 * base::Second))
      << cert << "\n"
      << a.Log() << "\n"
      << (*ca)->Output();
  // The challenge record went to challtestsrv and was cleared after the validation.
  EXPECT_EQ(pm.panel->Admin("GET", "/acme-challenge"), "{\"value\":null}");

  // ---- From B ----
  auto root = (*ca)->Root();
  ASSERT_TRUE(root) << root.error().String();
  const std::string dir = pm.m.Dir() + "/fromb";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/root.pem") << *root;
  // The chain as A presents it for app.D: leaf first, then pebble's intermediate.
  auto [src, shown] = b.Run(base::Sprintf(
      "cd %s && timeout 20 openssl s_client -connect %s:443 -servername %s -showcerts "
      "</dev/null >s_client.out 2>&1; sed -n '/-----BEGIN/,/-----END/p' s_client.out > chain.pem "
      "&& csplit -s -z -f part chain.pem '/-----BEGIN CERTIFICATE-----/' '{*}' && "
      "cat part0[1-9] > inter.pem && openssl verify -CAfile root.pem -untrusted inter.pem "
      "-verify_hostname %s part00 2>&1 && openssl x509 -noout -ext subjectAltName -in part00",
      dir, ipA, kHost, kHost));
  EXPECT_EQ(src, 0) << shown << "\n" << Sh("cat " + dir + "/s_client.out");
  EXPECT_THAT(shown, HasSubstr("part00: OK"));
  EXPECT_THAT(shown, HasSubstr(base::Sprintf("DNS:*.%s", kDomain)));

  // Plain HTTP to a covered name is redirected to HTTPS, path and query kept.
  EXPECT_EQ(b.Run(base::Sprintf("curl -sS -m 10 -o /dev/null -w '%%{http_code} %%{redirect_url}' "
                                "--resolve %s:80:%s 'http://%s/p?q=1' 2>&1",
                                kHost, ipA, kHost))
                .second,
            base::Sprintf("308 https://%s/p?q=1", kHost));
  // Over HTTPS, with pebble's root as the only trust, the request reaches the target.
  const std::string got =
      b.Run(base::Sprintf("curl -sS -m 10 --cacert %s/root.pem --resolve %s:443:%s "
                          "'https://%s/p?q=1' 2>&1",
                          dir, kHost, ipA, kHost))
          .second;
  EXPECT_THAT(got, HasSubstr("uri=/p?q=1\nhost=" + std::string(kHost) + "\n")) << got;
  EXPECT_THAT(got, HasSubstr("x_forwarded_proto=https\n")) << got;
}

}  // namespace
}  // namespace e2e
