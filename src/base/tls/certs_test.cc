#include "base/tls/testutil_test.h"
#include "gmock/gmock.h"

#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "base/tls/internal.h"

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

// The pool's and the verifying store's sizes after reading the system roots.
std::pair<int, int> SystemRootCounts() {
  auto pool = CertPool::System();
  X509_STORE* st = detail::SystemStore();
  int objs = sk_X509_OBJECT_num(X509_STORE_get0_objects(st));
  X509_STORE_free(st);
  return {pool ? int(pool->Len()) : -1, objs};
}

// Sets SSL_CERT_FILE and SSL_CERT_DIR to one test CA, reads the roots, unsets them and reads again;
// exits 0 when both reads found that CA alone.
void ReadRootsTwice() {
  setenv("SSL_CERT_FILE", testing::Fixture("ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  const auto first = SystemRootCounts();
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  const auto again = SystemRootCounts();
  std::fprintf(stderr, "first %d %d again %d %d\n", first.first, first.second, again.first,
               again.second);
  std::_Exit(first == std::pair{1, 1} && again == first ? 0 : 1);
}

// The system roots come from SSL_CERT_FILE and SSL_CERT_DIR when set (how tests trust a test
// CA), else /etc/ssl/certs, and are read once per process: a later change of the variables
// changes nothing. Run in a fresh process, which has read no roots yet.
TEST(Certs, SystemRootsAreReadOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ReadRootsTwice(), ::testing::ExitedWithCode(0), "first 1 1 again 1 1");
}

}  // namespace
}  // namespace base::tls
