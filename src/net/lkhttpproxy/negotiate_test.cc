// Negotiate against squid's Kerberos helper, with a realm, a KDC and a user ticket made by the
// test in a namespace of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/format.h"
#include "base/http/client.h"
#include "net/lkhttpproxy/lkhttpproxy.h"
#include "net/lkhttpproxy/testutil_test.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "types/logger/capture_test.h"

namespace net::lkhttpproxy {
namespace {

using ::testing::HasSubstr;
namespace nt = ::testing::nettest;

TEST(Negotiate, SquidKerberosHelper) {
  LK_NETTEST_REQUIRE_ROOT();
  for (const char* tool : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit", "squid"}) {
    if (nt::Shell(std::string("command -v ") + tool).first != 0) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  auto ns = nt::Netns::New("dialkrb");
  ASSERT_TRUE(ns);
  ::testing::TmpName tmpl("dial-krb-XXXXXX");
  std::string dir = mkdtemp(tmpl);
  nt::Shell("chmod 755 " + dir);
  std::ofstream(dir + "/krb5.conf") << base::Sprintf(
      "[libdefaults]\n default_realm = DIAL.TEST\n dns_lookup_kdc = false\n dns_lookup_realm = "
      "false\n"
      " dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n"
      "[realms]\n DIAL.TEST = {\n  kdc = 127.0.0.1:88\n  database_name = %s/principal\n"
      "  key_stash_file = %s/stash\n  acl_file = %s/kadm5.acl\n }\n",
      dir, dir, dir);
  std::ofstream(dir + "/kdc.conf") << base::Sprintf(
      "[kdcdefaults]\n kdc_ports = 88\n kdc_tcp_ports = 88\n[realms]\n DIAL.TEST = {\n"
      "  database_name = %s/principal\n  key_stash_file = %s/stash\n  acl_file = %s/kadm5.acl\n"
      " }\n",
      dir, dir, dir);
  std::ofstream(dir + "/kadm5.acl") << "";
  std::string env =
      base::Sprintf("export KRB5_CONFIG=%s/krb5.conf KRB5_KDC_PROFILE=%s/kdc.conf; ", dir, dir);
  auto [rc, out] = nt::Shell(
      env +
      base::Sprintf("kdb5_util create -s -r DIAL.TEST -P masterpw >/dev/null && "
                    "kadmin.local -r DIAL.TEST -q 'addprinc -pw alicepw alice' && "
                    "kadmin.local -r DIAL.TEST -q 'addprinc -randkey HTTP/127.0.0.1' && "
                    "kadmin.local -r DIAL.TEST -q 'ktadd -k %s/http.keytab HTTP/127.0.0.1' && "
                    "chmod 644 %s/http.keytab",
                    dir, dir));
  ASSERT_EQ(rc, 0) << out;
  auto kdc = ns->Start(env + "krb5kdc -n");
  std::ofstream(dir + "/squid.conf") << base::Sprintf(
      "http_port 127.0.0.1:3128\n"
      "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -k %s/http.keytab -s "
      "HTTP/127.0.0.1@DIAL.TEST\nauth_param negotiate children 2\n"
      "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n"
      "cache deny all\ncache_mem 8 MB\npid_filename %s/squid.pid\ncache_log %s/cache.log\n"
      "access_log %s/access.log\ncoredump_dir %s\ndns_nameservers 127.0.0.1\n"
      "shutdown_lifetime 0 seconds\n",
      dir, dir, dir, dir, dir);
  nt::Shell("chmod 777 " + dir);
  auto squid = ns->Start(env + "KRB5RCACHETYPE=none squid -N -f " + dir + "/squid.conf");
  nt::Shell(
      base::Sprintf("cd %s && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-keyout t.key -out t.pem -subj /CN=target -days 2 >/dev/null 2>&1",
                    dir));
  auto target = ns->Start(base::Sprintf(
      "ip addr add 198.18.0.20/32 dev lo; exec openssl s_server -accept 198.18.0.20:8443 "
      "-cert %s/t.pem -key %s/t.key -www -quiet",
      dir, dir));
  ASSERT_TRUE(nt::Eventually(
      [&] {
        return ns->Run(
                     "bash -c 'exec 3<>/dev/tcp/127.0.0.1/3128' && "
                     "bash -c 'exec 3<>/dev/tcp/127.0.0.1/88' && "
                     "bash -c 'exec 3<>/dev/tcp/198.18.0.20/8443'")
                   .first == 0;
      },
      20 * base::Second))
      << squid->Output() << kdc->Output();

  types::logger::testing::Capture logs;
  SetLogfForTest(logs.Logf());
  setenv("KRB5_CONFIG", (dir + "/krb5.conf").c_str(), 1);
  setenv("KRB5CCNAME", ("FILE:" + dir + "/alice.ccache").c_str(), 1);
  ns->RunIn([&] {
    auto [krc, kout] =
        ns->Run(env + "echo alicepw | KRB5CCNAME=FILE:" + dir + "/alice.ccache kinit alice");
    ASSERT_EQ(krc, 0) << kout;
    auto proxy = base::http::ParseURL("http://127.0.0.1:3128");
    auto h = GetAuthHeader(*proxy);
    ASSERT_TRUE(h) << h.error().String();
    EXPECT_TRUE(h->starts_with("Negotiate ")) << *h;

    setenv("HTTPS_PROXY", "http://127.0.0.1:3128", 1);
    ResetForTest();
    auto code = testing::Fetch("https://198.18.0.20:8443/");
    ASSERT_TRUE(code) << code.error().String() << nt::Shell("cat " + dir + "/cache.log").second;
    EXPECT_EQ(*code, 200);
    EXPECT_EQ(logs.Matching("(auth \"Negotiate (").size(), 1u);
  });
  EXPECT_THAT(nt::Shell("cat " + dir + "/access.log").second, HasSubstr("alice@DIAL.TEST"));
  unsetenv("HTTPS_PROXY");
  unsetenv("KRB5CCNAME");
  unsetenv("KRB5_CONFIG");
  SetLogfForTest(types::logger::Logf());
  ResetForTest();
  squid.reset();
  target.reset();
  kdc.reset();
  ns.reset();
  nt::Shell("rm -rf " + dir);
}

}  // namespace
}  // namespace net::lkhttpproxy
