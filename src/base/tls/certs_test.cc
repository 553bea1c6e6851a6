#include "base/tls/testutil_test.h"
#include "gmock/gmock.h"

namespace base::tls {
namespace {

using ::testing::HasSubstr;
using testing::ReadFixture;

TEST(Certs, KeyForms) {
  struct Case {
    std::string stem, algorithm;
  } cases[] = {{"a", "EC"}, {"b", "EC"}, {"c", "RSA"}, {"client", "EC"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stem);
    auto cert = X509KeyPair(ReadFixture(tc.stem + "-chain.pem"), ReadFixture(tc.stem + ".key"));
    ASSERT_TRUE(cert) << cert.error().String();
    EXPECT_EQ(cert->Chain.size(), 2u);
    EXPECT_EQ(cert->Key.Algorithm(), tc.algorithm);
  }
}

TEST(Certs, BadInput) {
  std::string a = ReadFixture("a.pem"), akey = ReadFixture("a.key");
  std::string body = a.substr(a.find('\n') + 1);
  struct Case {
    std::string name, cert, key, want;
  } cases[] = {
      {"key of another cert", a, ReadFixture("b.key"),
       "tls: private key does not match public key"},
      {"no cert", "hello", akey, "tls: no certificate found in PEM data"},
      {"empty", "", akey, "tls: no certificate found in PEM data"},
      {"key only", akey, akey, "tls: no certificate found in PEM data"},
      {"no key", a, a, "tls: no private key found in PEM data"},
      {"truncated block", a.substr(0, a.size() / 2), akey, "tls: parse certificates: "},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", akey,
       "tls: parse certificates: "},
      {"not DER", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", akey,
       "tls: parse certificate 1: "},
      {"key not DER", a, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: parse PRIVATE KEY: "},
      {"encrypted key", a,
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "tls: encrypted private keys are not supported"},
      {"legacy encrypted key", a,
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
       "00000000000000000000000000000000\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "tls: encrypted private keys are not supported"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = X509KeyPair(tc.cert, tc.key);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().String(), HasSubstr(tc.want));
  }
}

TEST(Certs, Pools) {
  CertPool p;
  EXPECT_TRUE(p.AppendCertsFromPEM("junk"));
  ASSERT_FALSE(p.AppendCertsFromPEM(ReadFixture("a-chain.pem")));
  EXPECT_EQ(p.Len(), 2u);
  CertPool copy = p;
  ASSERT_FALSE(copy.AppendCertsFromPEM(ReadFixture("ca.pem")));
  EXPECT_EQ(copy.Len(), 3u);
  EXPECT_EQ(p.Len(), 2u);  // copies are independent
  EXPECT_TRUE(p.AddCertDER("not der"));
  auto sys = CertPool::System();
  ASSERT_TRUE(sys) << sys.error().String();
  EXPECT_GT(sys->Len(), 10u);
}

}  // namespace
}  // namespace base::tls
