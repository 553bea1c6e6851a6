// The upgrade response reader and the key-certificate lookup.
#include <gtest/gtest.h>

#include "base/io/io.h"
#include "varu/varuhttp/testutil_test.h"

namespace varu::varuhttp::testing {
namespace {

TEST(UpgradeResponseTest, Cases) {
  struct Case {
    std::string in;
    std::string status, body, err, rest;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: VARU\r\n\r\n\x01\x00",
       "101 Switching Protocols", "", "", "\x01\x00"},
      // The standard reason stands in for whatever the server wrote.
      {"HTTP/1.0 200 ok\r\nContent-type: text/html\r\n\r\n<HTML>page", "200 OK", "<HTML>page", "",
       ""},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabcdef", "404 Not Found", "abc", "",
       "def"},
      {"HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "500 Internal Server Error", "abcde", "", "\r\n"},
      {"HTTP/1.1 299 Odd\r\n\r\n", "299 Odd", "", "", ""},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(3000, 'x'), "200 OK", std::string(1024, 'x'), "",
       std::string(3000 - 1024, 'x')},
      {"SSH-2.0-OpenSSH\r\n\r\n", "", "", "malformed HTTP response \"SSH-2.0-OpenSSH\"", ""},
      {"HTTP/1.1 1x1 Nope\r\n\r\n", "", "", "malformed HTTP response \"HTTP/1.1 1x1 Nope\"", ""},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade", "", "", "unexpected EOF", ""},
      {"HTTP/1.1 200 OK\r\n bad: continuation\r\n\r\n", "", "",
       "malformed MIME header line:  bad: continuation", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "", "", "bad Content-Length \"-1\"", ""},
      {"", "", "", "unexpected EOF", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in.substr(0, 40));
    base::io::StringReader r(tc.in);
    base::io::BufReader br(r, 4096);
    auto resp = ReadUpgradeResponse(br);
    if (!tc.err.empty()) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().String(), tc.err);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().String();
    EXPECT_EQ(resp->Status, tc.status);
    EXPECT_EQ(resp->Body, tc.body);
    EXPECT_EQ(base::io::ReadAll(br).value_or(""), tc.rest);
  }
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 200; i++) many += "X: y\r\n";
  base::io::StringReader r(many + "\r\n");
  base::io::BufReader br(r);
  EXPECT_EQ(ReadUpgradeResponse(br).error().String(), "too many HTTP response headers");
}

TEST(MetaCertTest, FirstQualifyingCertificate) {
  Certs certs;
  auto der = [](const std::string& file) {
    auto d = base::tls::ParseCertificatesPEM(base::tls::testing::ReadFile(file));
    EXPECT_TRUE(d && !d->empty());
    return d && !d->empty() ? d->front() : std::string();
  };
  std::string leaf = der(certs.files.CertFile), meta = der(certs.files.MetaFile),
              meta256 = der(certs.files256.MetaFile);
  MetaCert m = parseMetaCert({leaf, meta});
  EXPECT_EQ(m.key, certs.serverKey.Public());
  EXPECT_EQ(m.version, 2);
  EXPECT_TRUE(parseMetaCert({leaf, meta256}).key.IsZero());  // serial 256 does not qualify
  EXPECT_EQ(parseMetaCert({meta256, meta}).version, 2);
  EXPECT_TRUE(parseMetaCert({leaf, "not a certificate"}).key.IsZero());
  EXPECT_EQ(parseMetaCert({}).version, 0);
}

}  // namespace
}  // namespace varu::varuhttp::testing
