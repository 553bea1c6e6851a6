#include "winapi/webview2/webview2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testing/tmpdir.h"
#include "testing/webkit.h"
#include "testing/xdisplay_env.h"
#include "winapi/errors.h"

extern "C" const char* __lsan_default_suppressions() {
  // GTK, GLib, WebKit and fontconfig keep process-lifetime caches.
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libfontconfig\n"
         "leak:libX11\nleak:libcairo\nleak:libpango\nleak:libgio-2\nleak:libwebkit2gtk\n"
         "leak:libjavascriptcoregtk\nleak:libsoup-3\nleak:libdbus-1\n";
}

namespace winapi::webview2 {
namespace {

namespace wu = winapi::winuser;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::XDisplayEnv);

TEST(WebView2, ResponseChecksStatusReasonAndHeaders) {
  struct Case {
    int status;
    std::string reason, headers;
    bool ok;
  } cases[] = {
      {200, "OK", "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store", true},
      {404, "Not Found", "", true},
      {204, "No Content", "X-A: 1\r\n", true},
      {99, "Low", "", false},
      {600, "High", "", false},
      {200, "O\r\nK", "", false},
      {200, "OK", "Content-Type text/html", false},
      {200, "OK", ": empty", false},
      {200, "OK", "Bad Name: x", false},
      {200, "OK", "A: x\nB: y", false},
      {200, "OK", std::string("A: x\0y", 6), false},
  };
  for (const auto& c : cases) {
    auto r = Environment::CreateWebResourceResponse("body", c.status, c.reason, c.headers);
    EXPECT_EQ(r.has_value(), c.ok) << c.status << " " << c.reason << " " << c.headers;
    if (r) {
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, "body");
    } else {
      EXPECT_TRUE(base::Is(r.error(), MakeErrno(ERROR_INVALID_PARAMETER)));
    }
  }
}

TEST(WebView2, VersionIsTheLibrarys) {
  auto v = GetAvailableBrowserVersionString();
  ASSERT_TRUE(v.has_value()) << v.error().String();
  EXPECT_TRUE(std::regex_match(*v, std::regex(R"(2\.\d+\.\d+)"))) << *v;
}

// A window with a controller over pages the test serves from a map.
class Page : public ::testing::Test {
 protected:
  static wu::LRESULT Proc(wu::HWND h, uint32_t m, wu::WPARAM w, wu::LPARAM l) {
    return m == wu::WM_CLOSE ? 0 : wu::DefWindowProc(h, m, w, l);
  }
  void SetUp() override {
    if (!testing::XDisplayEnv::Ok()) GTEST_SKIP() << testing::XDisplayEnv::Why();
    static bool registered = [] {
      wu::WNDCLASSEX wc;
      wc.lpfnWndProc = Proc;
      wc.lpszClassName = "WebView2Test";
      return !wu::RegisterClassEx(wc);
    }();
    ASSERT_TRUE(registered);
    auto h = wu::CreateWindowEx(0, "WebView2Test", "t", wu::WS_POPUP, 0, 0, 300, 200, 0);
    ASSERT_TRUE(h.has_value());
    hwnd_ = *h;
    testing::TmpName tmpl("webview2-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl.str();
    auto env = CreateEnvironment(dir_ + "/WebView2", {.sandbox = testing::WebKitSandboxWorks()});
    ASSERT_TRUE(env.has_value()) << env.error().String();
    env_ = *env;
    auto c = env_->CreateController(hwnd_);
    ASSERT_TRUE(c.has_value()) << c.error().String();
    ctl_ = std::move(*c);
    WebView& wv = ctl_->CoreWebView2();
    ASSERT_FALSE(wv.AddWebResourceRequestedFilter("http://t.localhost/*"));
    wv.OnWebResourceRequested([this](std::string_view uri) -> std::optional<WebResourceResponse> {
      seen_.emplace_back(uri);
      std::string path(uri.substr(std::string_view("http://t.localhost/").size()));
      path = path.substr(0, path.find('?'));
      if (path == "unanswered") return std::nullopt;
      auto it = files_.find(path);
      std::string type = path.ends_with(".js") ? "text/javascript" : "text/html; charset=utf-8";
      std::string headers = "Content-Type: " + type + "\r\nCache-Control: no-store";
      if (it == files_.end()) {
        return *Environment::CreateWebResourceResponse("", 404, "Not Found", headers);
      }
      return *Environment::CreateWebResourceResponse(it->second, 200, "OK", headers);
    });
    wv.OnWebMessageReceived([this](const WebMessage& m) { messages_.push_back(m); });
    wv.OnNavigationCompleted([this](bool ok) { loads_.push_back(ok); });
    wu::ShowWindow(hwnd_, wu::SW_SHOW);
  }
  void TearDown() override {
    ctl_.reset();
    env_.reset();
    if (hwnd_) (void)wu::DestroyWindow(hwnd_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Waits for a message whose JSON is json.
  bool WaitMessage(const std::string& json) {
    return testing::PumpUntil([&] {
      for (const auto& m : messages_) {
        if (m.json == json) return true;
      }
      return false;
    });
  }

  wu::HWND hwnd_ = 0;
  std::string dir_;
  std::shared_ptr<Environment> env_;
  std::unique_ptr<Controller> ctl_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> seen_;
  std::vector<WebMessage> messages_;
  std::vector<bool> loads_;
};

constexpr char kIndex[] =
    "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
    "'self'; style-src 'self'; script-src 'self'\"><script>chrome.webview.postMessage('inline')"
    "</script><script src=\"a.js\"></script></head><body>x</body></html>";

TEST_F(Page, MessagesBothWaysUnderThePagesURIs) {
  files_["index.html"] = kIndex;
  files_["a.js"] = R"JS(
    chrome.webview.addEventListener('message', e => chrome.webview.postMessage({echo: e.data}));
    chrome.webview.postMessage('hello');
    chrome.webview.postMessage({cmd: 'ready', n: 1});
    fetch('missing.txt').then(r => chrome.webview.postMessage(
        {status: r.status, reason: r.statusText, cache: r.headers.get('Cache-Control')}));
    fetch('unanswered').then(() => chrome.webview.postMessage('answered'),
                             () => chrome.webview.postMessage('refused'));
  )JS";
  WebView& wv = ctl_->CoreWebView2();
  ASSERT_FALSE(wv.Navigate("http://t.localhost/index.html?x=1"));
  ASSERT_TRUE(WaitMessage(R"({"cmd":"ready","n":1})"));
  EXPECT_EQ(wv.Source(), "http://t.localhost/index.html?x=1");
  ASSERT_TRUE(WaitMessage(R"({"status":404,"reason":"Not Found","cache":"no-store"})"));
  ASSERT_TRUE(WaitMessage(R"("refused")"));

  ASSERT_FALSE(wv.PostWebMessageAsJson(R"({"a":[1,2]})"));
  wv.PostWebMessageAsString("it's \"quoted\"");
  EXPECT_TRUE(base::Is(wv.PostWebMessageAsJson("{bad"), MakeErrno(ERROR_INVALID_PARAMETER)));
  ASSERT_TRUE(WaitMessage(R"({"echo":{"a":[1,2]}})"));
  ASSERT_TRUE(WaitMessage(R"({"echo":"it's \"quoted\""})"));

  bool hello = false;
  for (const auto& m : messages_) {
    EXPECT_NE(m.json, R"("inline")") << "the page's policy let an inline script run";
    if (m.json == R"("hello")") {
      hello = true;
      EXPECT_EQ(m.text, "hello");
    }
    if (m.json[0] == '{') EXPECT_FALSE(m.text.has_value()) << m.json;
  }
  EXPECT_TRUE(hello);
  EXPECT_EQ(seen_.at(0), "http://t.localhost/index.html?x=1");
  EXPECT_EQ(seen_.at(1), "http://t.localhost/a.js");
  EXPECT_EQ(loads_, std::vector<bool>{true});

  // The profile lives in the user-data folder, private to its user.
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/WebView2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Page, FiltersNameAnOriginAndOnlyMatchesGoToTheHandler) {
  WebView& wv = ctl_->CoreWebView2();
  for (const char* bad : {"t.localhost/*", "file:///x/*", "http://*.localhost/*", "http:///x"}) {
    EXPECT_TRUE(base::Is(wv.AddWebResourceRequestedFilter(bad), MakeErrno(ERROR_INVALID_PARAMETER)))
        << bad;
  }
  // Only index.html of the origin is filtered: the script's load fails without reaching the
  // handler.
  auto c = env_->CreateController(hwnd_);
  EXPECT_FALSE(c.has_value()) << "a second controller in one window";
  files_["index.html"] = "<!doctype html><script src=\"a.js\" onerror=\"\"></script>";
  files_["a.js"] = "chrome.webview.postMessage('ran')";
  ctl_.reset();
  auto c2 = env_->CreateController(hwnd_);
  ASSERT_TRUE(c2.has_value());
  ctl_ = std::move(*c2);
  WebView& wv2 = ctl_->CoreWebView2();
  ASSERT_FALSE(wv2.AddWebResourceRequestedFilter("http://t.localhost/index.html*"));
  wv2.OnWebResourceRequested([this](std::string_view uri) -> std::optional<WebResourceResponse> {
    seen_.emplace_back(uri);
    return *Environment::CreateWebResourceResponse(files_["index.html"], 200, "OK",
                                                   "Content-Type: text/html");
  });
  wv2.OnNavigationCompleted([this](bool ok) { loads_.push_back(ok); });
  ASSERT_FALSE(wv2.Navigate("HTTP://T.localhost/index.html"));
  ASSERT_TRUE(testing::PumpUntil([&] { return !loads_.empty(); }));
  testing::PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(seen_, std::vector<std::string>{"http://t.localhost/index.html"});
}

}  // namespace
}  // namespace winapi::webview2
