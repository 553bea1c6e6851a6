#include "net/lkhttpproxy/lkhttpproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "net/lkhttpproxy/internal.h"
#include "testing/savedenv.h"
#include "testing/tmpdir.h"
#include "util/clientmetric/clientmetric.h"
#include "winapi/registry.h"

namespace net::lkhttpproxy {
namespace {

using ::testing::HasSubstr;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "LK_DEBUG_FAKE_PROXY_AUTH"}) {
      env_.Unset(k);
    }
    SetLogfForTest([this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(mu_);
      logs_.push_back(types::logger::FormatLine(f, a));
    });
    SetSysProxyFunc([this](const base::http::Request&) -> ProxyResult {
      sysCalls_++;
      if (sysAnswer_.empty()) return std::optional<URL>();
      return std::optional<URL>(*base::http::ParseURL(sysAnswer_));
    });
    ResetForTest();
  }
  void TearDown() override {
    SetSysProxyFunc(ProxyFromWinHTTPOrCache);
    SetLogfForTest(types::logger::Logf());
    ResetForTest();
  }
  std::string Proxy(const std::string& url) {
    auto req = base::http::NewRequest(base::Background(), "GET", url);
    EXPECT_TRUE(req);
    auto p = ProxyFromEnvironment(*req);
    EXPECT_TRUE(p) << url;
    return p && *p ? (*p)->String() : "";
  }
  int CountLogs(const std::string& sub) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.find(sub) != std::string::npos;
    return n;
  }

  ::testing::SavedEnv env_;
  std::mutex mu_;
  std::vector<std::string> logs_;  // guarded by mu_
  std::atomic<int> sysCalls_{0};
  std::string sysAnswer_;
};

TEST_F(ProxyTest, EnvironmentChoosesBySchemeAndExclusions) {
  env_.Set("HTTP_PROXY", "http://plain.proxy:8080");
  env_.Set("https_proxy", "secure.proxy:3128");
  env_.Set("NO_PROXY", "internal.example, .corp.example,10.0.0.0/8, 192.0.2.9,svc.example:8443");
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://www.example.com/", "http://plain.proxy:8080"},
      {"https://www.example.com/", "http://secure.proxy:3128"},
      {"https://internal.example/", ""},
      {"https://a.internal.example/", ""},
      {"https://b.corp.example/", ""},
      {"https://10.1.2.3/", ""},
      {"https://192.0.2.9/", ""},
      {"https://192.0.2.10/", "http://secure.proxy:3128"},
      {"https://svc.example:8443/", ""},
      {"https://svc.example/", "http://secure.proxy:3128"},
      {"https://localhost/", ""},
      {"http://127.0.0.1:99/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Proxy(c.url), c.want) << c.url;
  EXPECT_EQ(sysCalls_, 8);  // every request without an environment proxy asks the system
  EXPECT_EQ(CountLogs("lkhttpproxy: using proxy \"http://secure.proxy:3128\""), 1);
}

// A proxy that points at the daemon's own listener is dropped; requests then use discovery.
TEST_F(ProxyTest, SetSelfProxy) {
  env_.Set("HTTPS_PROXY", "http://127.0.0.1:3128");
  env_.Set("HTTP_PROXY", "http://[::1]:3128");
  EXPECT_EQ(Proxy("https://ctl.example/"), "http://127.0.0.1:3128");
  sysAnswer_ = "http://discovered.proxy:80";
  SetSelfProxy({"localhost:3128"});
  SetSelfProxy({"localhost:3128"});
  EXPECT_EQ(CountLogs("lkhttpproxy: skipping HTTPS_PROXY pointing to self: \"localhost:3128\""), 1);
  EXPECT_EQ(CountLogs("lkhttpproxy: skipping HTTP_PROXY pointing to self: \"localhost:3128\""), 1);
  EXPECT_EQ(Proxy("https://ctl.example/"), "http://discovered.proxy:80");
  EXPECT_EQ(Proxy("http://ctl.example/"), "http://discovered.proxy:80");
}

TEST_F(ProxyTest, AuthHeader) {
  SetSysAuthHeaderFunc(
      [](const URL& u) -> base::Result<std::string> { return "Negotiate for " + u.Hostname(); });
  struct Case {
    const char* proxy;
    const char* want;
  } cases[] = {
      {"http://alice:secret@proxy:3128", "Basic YWxpY2U6c2VjcmV0"},
      {"http://alice@proxy:3128", ""},
      {"http://proxy.corp:3128", "Negotiate for proxy.corp"},
  };
  for (const auto& c : cases) {
    auto h = GetAuthHeader(*base::http::ParseURL(c.proxy));
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, c.want) << c.proxy;
  }
  env_.Set("LK_DEBUG_FAKE_PROXY_AUTH", "Fake xyz");
  EXPECT_EQ(*GetAuthHeader(*base::http::ParseURL("http://alice:secret@proxy:3128")), "Fake xyz");
  SetSysAuthHeaderFunc(SysAuthHeaderWindows);
  EXPECT_EQ(Redacted(*base::http::ParseURL("http://alice:secret@proxy:3128")),
            "http://alice:xxxxx@proxy:3128");
}

// The sum of the discovery counters: it moves by one per WinHTTP lookup.
int64_t Lookups() {
  int64_t n = 0;
  for (const char* m : {"winhttp_proxy_success", "winhttp_proxy_err_detection_failed",
                        "winhttp_proxy_err_invalid_param", "winhttp_proxy_err_download_script",
                        "winhttp_proxy_err_timeout", "winhttp_proxy_err_other"}) {
    n += (*util::clientmetric::GetOrNew(m, util::clientmetric::Type::Counter))->Value();
  }
  return n;
}

// "DisableWpad" of 1 under WinHttp keeps WinHTTP closed; 2 does not.
TEST(WinHTTP, DisableWpadValue) {
  ::testing::TmpName tmpl("dial-wpad-XXXXXX");
  std::string root = mkdtemp(tmpl);
  ::testing::SavedEnv env;
  env.Set("LK_WINAPI_ROOT", root);
  env.Set("LK_WINAPI_RESOLV_CONF", "/dev/null");  // no search domain: detection fails at once
  auto key = winapi::Key::Create(
      winapi::HKEY::kLocalMachine,
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp",
      winapi::KEY_ALL_ACCESS);
  if (!key) GTEST_SKIP() << "cannot write HKLM here: " << key.error().String();
  auto req = base::http::NewRequest(base::Background(), "GET", "https://ctl.example/");
  ASSERT_FALSE(key->SetDWordValue("DisableWpad", 1));
  int64_t before = Lookups();
  auto r = ProxyFromWinHTTPOrCache(*req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(Lookups(), before);
  ASSERT_FALSE(key->SetDWordValue("DisableWpad", 2));
  r = ProxyFromWinHTTPOrCache(*req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(Lookups(), before + 1);
  ResetForTest();
  std::system(("rm -rf " + root).c_str());
}

TEST(WinHTTPProxyString, FirstEntryWithScheme) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"proxy1:8080;proxy2:8080", "http://proxy1:8080"},
      {"https://secure:8443", "https://secure:8443"},
      {"http://already:3128", "http://already:3128"},
      {"10.0.0.1:3128", "http://10.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    auto u = internal::ParseWinHTTPProxy(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(*u ? (*u)->String() : "", c.want) << c.in;
  }
}

}  // namespace
}  // namespace net::lkhttpproxy
