// Dialing a node through tinyproxy with Basic authorization, as proxy discovery names it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/net/net.h"
#include "feature/hooks.h"
#include "feature/hooks_http.h"
#include "net/lkhttpproxy/lkhttpproxy.h"
#include "testing/nettest/nettest.h"
#include "varu/varuhttp/testutil_test.h"

namespace varu::varuhttp::testing {
namespace {

using ::testing::HasSubstr;

std::mutex proxyMu;                       // guards proxyURL
std::optional<base::http::URL> proxyURL;  // what discovery answers; none: dial directly

// The proxy hooks of this binary: discovery answers proxyURL, authorization comes from its
// user name and password.
const bool kHooks = [] {
  feature::HookProxyFromEnvironment.Set(
      [](const base::http::Request&) -> base::Result<std::optional<base::http::URL>> {
        std::lock_guard lock(proxyMu);
        return proxyURL;
      });
  feature::HookProxyGetAuthHeader.Set([](const std::string& u) -> base::Result<std::string> {
    auto url = base::http::ParseURL(u);
    if (!url) return base::Unexpected(url.error());
    return net::lkhttpproxy::GetAuthHeader(*url);
  });
  return true;
}();

void SetProxy(std::optional<std::string> u) {
  std::lock_guard lock(proxyMu);
  proxyURL.reset();
  if (u) proxyURL = *base::http::ParseURL(*u);
}

TEST(ProxyTest, ConnectThroughTinyproxyWithBasicAuth) {
  ASSERT_TRUE(kHooks);
  Certs certs;
  const int pport = FreePort();
  std::ofstream(certs.dir + "/tinyproxy.conf") << base::Sprintf(
      "Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Info\n"
      "BasicAuth alice secret\n",
      pport);
  Proc proxy({"tinyproxy", "-d", "-c", certs.dir + "/tinyproxy.conf"});
  ASSERT_TRUE(::testing::nettest::Eventually(
      [&] {
        return base::net::Dial(base::Background(), "tcp", base::Sprintf("127.0.0.1:%d", pport))
            .has_value();
      },
      5 * base::Second))
      << proxy.Output();

  vs::Server srv(certs.ServerOptions(true));
  ASSERT_FALSE(srv.Start());
  const std::string target = base::Sprintf("127.0.0.1:%d", srv.Port());
  struct Case {
    const char* name;
    std::string proxy, host, want;
  } cases[] = {
      {"authorised", base::Sprintf("http://alice:secret@127.0.0.1:%d", pport), "127.0.0.1", ""},
      {"no credentials", base::Sprintf("http://127.0.0.1:%d", pport), "127.0.0.1",
       base::Sprintf("invalid response status from HTTP proxy http://127.0.0.1:%d on CONNECT to "
                     "%s: 407 Proxy Authentication Required",
                     pport, target)},
      // tinyproxy answers credentials it refuses with 401.
      {"wrong password", base::Sprintf("http://alice:guess@127.0.0.1:%d", pport), "127.0.0.1",
       base::Sprintf("invalid response status from HTTP proxy http://alice:xxxxx@127.0.0.1:%d on "
                     "CONNECT to %s: 401 Unauthorized",
                     pport, target)},
      {"bad host name", base::Sprintf("http://alice:secret@127.0.0.1:%d", pport), "bad host",
       "varuhttp: invalid VARU node hostname \"bad host\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetProxy(tc.proxy);
    Logs logs;
    auto c = NewTestClient(certs, Region({Node("n", srv.Port(), tc.host)}), logs.Logf());
    base::Error err = c->Connect(base::Background());
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.String();
      EXPECT_EQ(c->ServerPublicKey(), certs.serverKey.Public());
      EXPECT_EQ(logs.Count("varuhttp: CONNECT dial to " + target + ": 200 OK"), 1);
    } else {
      EXPECT_THAT(err.String(), HasSubstr(tc.want));
    }
    EXPECT_EQ(logs.Count("secret"), 0);  // the password never reaches a log line
  }
  SetProxy(std::nullopt);
  EXPECT_EQ(srv.Logins(), 1u);
}

}  // namespace
}  // namespace varu::varuhttp::testing
