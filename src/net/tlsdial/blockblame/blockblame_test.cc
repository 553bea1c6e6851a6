/*
 * Runs made-up issuers and e-mail addresses through VerifyCertificate and compares the name of the
 * row that matched. The cases cover differing letter case, makers with two accepted words, row
 * order and certificates that must not match.
 */
#include "net/tlsdial/blockblame/blockblame.h"

#include <gtest/gtest.h>

namespace net::tlsdial::blockblame {
namespace {

TEST(BlockBlame, Table) {
  struct Case {
    std::string issuer;
    std::vector<std::string> emails;
    std::string want;  // empty: no match
  } cases[] = {
      {"CN=ArubaOS,O=Aruba", {}, "Aruba Networks"},
      {"CN=Edge,O=CISCO SYSTEMS", {}, "Cisco"},
      {"CN=FortiGate CA,O=Fortinet", {}, "Fortinet"},
      {"CN=Box", {"SUPPORT@Fortinet.com"}, "Fortinet"},
      {"CN=Box", {"x", "Mobile@HUAWEI.com"}, "Huawei"},
      {"CN=fw,O=Palo Alto Networks", {}, "Palo Alto Networks"},
      {"CN=PAN-FW-01", {}, "Palo Alto Networks"},
      {"CN=UTM,O=sophos", {}, "Sophos"},
      {"CN=UniFi Gateway", {}, "Ubiquiti"},
      {"CN=R2,O=Ubiquiti Inc.", {}, "Ubiquiti"},
      // The first matching row wins.
      {"CN=Cisco on Aruba", {}, "Aruba Networks"},
      {"CN=ISRG Root X1,O=Internet Security Research Group", {"support@example.com"}, ""},
      {"CN=Huawei CA", {}, ""},  // the Huawei row looks at e-mail addresses only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer);
    // A fresh value per case, so addresses from one case cannot match in the next.
    base::tls::CertificateInfo info;
    info.Issuer = c.issuer;
    info.EmailAddresses = c.emails;
    auto m = VerifyCertificate(info);
    // No match is turned into an empty name, the same form the table uses.
    EXPECT_EQ(m ? m->Name : "", c.want);
  }
}

}  // namespace
}  // namespace net::tlsdial::blockblame
