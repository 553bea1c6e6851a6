// The WebView2 host control over WebKitGTK 4.1: an environment (one web context per user-data
// folder), a controller that places a web view inside a window of winuser, and the web view's
// core operations (settings, resource interception, the web-message channel, navigation,
// scripts).
//
// Resource interception: a filter "http://<host>/*" maps that origin onto a private secure
// scheme inside WebKit, so the page and its relative loads never reach the network, and every
// request is handed back to the handler under its http:// URI. `chrome.webview` is injected at
// document start: postMessage sends the JSON of its argument, message listeners receive what
// PostWebMessageAsJson/AsString send.
//
// Everything here runs on the UI thread (winuser's), and every event is raised there. No GTK or
// WebKit header leaks out of this file.
//
//   auto env = webview2::CreateEnvironment(dataDir + "/WebView2", {});
//   auto ctl = (*env)->CreateController(hwnd);
//   webview2::WebView& wv = (*ctl)->CoreWebView2();
//   wv.AddWebResourceRequestedFilter("http://app.localhost/*");
//   wv.OnWebResourceRequested([](std::string_view uri) { ... });
//   wv.Navigate("http://app.localhost/index.html");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "winapi/winuser/winuser.h"

namespace winapi::webview2 {

// The installed runtime's version (WebKitGTK's, "2.50.6"), or ERROR_FILE_NOT_FOUND when its web
// process program is missing.
base::Result<std::string> GetAvailableBrowserVersionString();

// The private scheme an intercepted http:// origin is loaded under inside WebKit.
inline constexpr char kPrivateScheme[] = "webview2-virtual";

struct EnvironmentOptions {
  // The web processes run in WebKit's bubblewrap sandbox. Only tests turn it off, where the
  // sandbox cannot start (root inside a container).
  bool sandbox = true;
};

struct Color {
  uint8_t A = 255;
  uint8_t R = 255;
  uint8_t G = 255;
  uint8_t B = 255;
  bool operator==(const Color&) const = default;
};

// A response built by CreateWebResourceResponse.
struct WebResourceResponse {
  int status = 200;
  std::string reason;
  std::string headers;  // "Name: value" lines joined by CRLF
  std::string body;
};

// A message from the page: the JSON of what it posted, and the text when it posted a string
// (TryGetWebMessageAsString fails for anything else).
struct WebMessage {
  std::string json;
  std::optional<std::string> text;
};

// The settings that can be turned off. Status bar: WebKitGTK draws none. Browser accelerator
// keys: WebKitGTK binds none but the inspector's, which follows AreDevToolsEnabled.
struct Settings {
  bool AreDefaultContextMenusEnabled = true;
  bool AreDevToolsEnabled = true;
  bool IsStatusBarEnabled = true;
  bool IsZoomControlEnabled = true;
  bool AreBrowserAcceleratorKeysEnabled = true;
  bool IsBuiltInErrorPageEnabled = true;
};

class WebView;
class Controller;

class Environment : public std::enable_shared_from_this<Environment> {
 public:
  virtual ~Environment() = default;
  // A controller with its web view filling the window's client area; the window must exist
  // and have no web view yet.
  virtual base::Result<std::unique_ptr<Controller>> CreateController(winuser::HWND parent) = 0;
  // A response for OnWebResourceRequested: status 100 to 599, a reason and header lines without
  // CR or LF inside them, every header line "Name: value" with a token name.
  static base::Result<WebResourceResponse> CreateWebResourceResponse(std::string body, int status,
                                                                     std::string_view reason,
                                                                     std::string_view headers);
  virtual const std::string& UserDataFolder() const = 0;
};

// An environment whose profile lives in userDataFolder (made 0700 when missing). UI thread.
base::Result<std::shared_ptr<Environment>> CreateEnvironment(const std::string& userDataFolder,
                                                             const EnvironmentOptions& opts);

class WebView {
 public:
  virtual ~WebView() = default;
  virtual Settings GetSettings() const = 0;
  virtual void PutSettings(const Settings& s) = 0;
  // Requests whose http:// URI matches the pattern ('*' matches any run of characters) go to
  // the resource handler. The pattern must name an origin: "http://<host>[:port]/..." (https
  // too); anything else is ERROR_INVALID_PARAMETER.
  virtual base::Error AddWebResourceRequestedFilter(std::string_view uriPattern) = 0;
  // The handler answers a filtered request, or leaves it unanswered (nullopt), which fails the
  // load with a network error.
  using ResourceHandler = std::function<std::optional<WebResourceResponse>(std::string_view uri)>;
  virtual void OnWebResourceRequested(ResourceHandler h) = 0;
  virtual void OnWebMessageReceived(std::function<void(const WebMessage&)> h) = 0;
  // Called when a top-level navigation ends, with whether it succeeded.
  virtual void OnNavigationCompleted(std::function<void(bool ok)> h) = 0;
  // Navigates to an absolute URI; an intercepted origin loads under the private scheme.
  virtual base::Error Navigate(std::string_view uri) = 0;
  // Runs script in the top frame without awaiting its result.
  virtual void ExecuteScript(std::string_view script) = 0;
  // Raises the page's chrome.webview "message" event; json must be valid JSON.
  virtual base::Error PostWebMessageAsJson(std::string_view json) = 0;
  virtual void PostWebMessageAsString(std::string_view text) = 0;
  // The top-level document's URI, with the private scheme mapped back.
  virtual std::string Source() const = 0;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual WebView& CoreWebView2() = 0;
  // The web view fills the parent's client area; bounds are kept for callers to read.
  virtual void SetBounds(const winuser::RECT& bounds) = 0;
  virtual winuser::RECT Bounds() const = 0;
  virtual void SetDefaultBackgroundColor(Color c) = 0;
  virtual Color DefaultBackgroundColor() const = 0;
  // Moves the keyboard focus into the page (programmatic reason).
  virtual void MoveFocus() = 0;
  // Whether the page holds the keyboard focus of its window.
  virtual bool HasFocus() const = 0;
  // The parent moved: nothing to recompute here, since the web view is a child widget.
  virtual void NotifyParentWindowPositionChanged() = 0;
};

}  // namespace winapi::webview2
