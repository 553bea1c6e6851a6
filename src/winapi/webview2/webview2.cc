/*
 * Hosts web pages in GTK windows and lets the program answer their requests for chosen origins.
 * CreateEnvironment prepares the profile folders and a web context with two private schemes; the
 * environment then makes one view object per window, which is both controller and web view. Adding
 * a filter records its origin, Navigate rewrites a URI of such an origin to a private scheme, and
 * WebKit's request comes back through OnScheme to the view's Serve, which asks the handler.
 * Messages travel over an injected script in both directions. Filters therefore have to be added
 * before the navigation that relies on them.
 */
#include "winapi/webview2/webview2.h"

#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"
#include "winapi/errors.h"
#include "winapi/registry.h"

namespace winapi::webview2 {

namespace {

// Stands for https, as kPrivateScheme stands for http, so the original scheme can be restored from
// the private one.
constexpr char kPrivateSchemeSecure[] = "webview2-virtual-secure";
// The same name is written out in kBridgeScript and in the signal detail in Init; all three must
// agree.
constexpr char kMessageHandler[] = "webview2";
// Key under which a web view carries a plain pointer to its ViewImpl. Init sets it, the destructor
// clears it and OnScheme reads it.
constexpr char kImplKey[] = "lk-webview2";

// chrome.webview for the page: postMessage sends the JSON of its argument over the script-message
// handler; the host's messages arrive through _deliver as "message" events.
constexpr char kBridgeScript[] = R"JS((() => {
  const handler = window.webkit.messageHandlers.webview2;
  const listeners = [];
  const webview = {
    postMessage(message) { handler.postMessage(JSON.stringify(message)); },
    addEventListener(type, fn) {
      if (type === 'message' && typeof fn === 'function') listeners.push(fn);
    },
    removeEventListener(type, fn) {
      const i = listeners.indexOf(fn);
      if (type === 'message' && i >= 0) listeners.splice(i, 1);
    },
  };
  Object.defineProperty(webview, '_deliver', {
    value: (data) => { for (const fn of listeners.slice()) fn({data}); },
  });
  window.chrome = window.chrome || {};
  Object.defineProperty(window.chrome, 'webview', {value: Object.freeze(webview)});
})();)JS";

base::Error InvalidParameter() { return MakeErrno(ERROR_INVALID_PARAMETER); }

// The characters HTTP allows in a header name. The ranges are spelled out so that the locale has
// no say.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Looks only for CR, LF and NUL: the first two would split a header line, and a NUL would cut the
// text short once it is passed on as a C string. Other control characters pass.
bool hasControl(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn(name, value) for each "Name: value" line; false when a line is malformed.
template <typename F>
bool forEachHeader(std::string_view headers, F fn) {
  // Lines are handled in order, so fn may already have run for earlier lines when a later one
  // makes the result false. Callers that must not act on half a list have to check it first, as
  // CreateWebResourceResponse does.
  while (!headers.empty()) {
    size_t end = headers.find("\r\n");
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    // Lets the text end in CRLF, and also tolerates blank lines in between.
    if (line.empty()) continue;
    // The split is on the CRLF pair, so a lone CR or LF is still inside the line here and is
    // refused.
    if (hasControl(line)) return false;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTokenChar(c)) return false;
    }
    fn(name, trimSpace(line.substr(colon + 1)));
  }
  return true;
}

// '*' matches any run of characters; everything else matches itself.
bool globMatch(std::string_view pat, std::string_view s) {
  // star is the position of the last '*' seen and mark the place in s where the text after it was
  // last tried. With "a*c" and "abcbc", the first 'c' matches but leaves "bc" over, so the search
  // resumes from mark and succeeds at the final 'c'.
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    // Tested before the literal comparison, so a '*' in the pattern is a wildcard even where s has
    // a '*' too.
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pat.size() && pat[p] == s[i]) {
      p++;
      i++;
    } else if (star != std::string_view::npos) {
      // Let the last '*' swallow one more character and retry the rest of the pattern. Going back
      // to the latest '*' is enough; earlier ones need no retry.
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') p++;
  // Trailing '*' match the empty run; anything else left in the pattern means s was too short.
  return p == pat.size();
}

// The private scheme for an http(s) scheme, and back.
const char* privateFor(std::string_view scheme) {
  if (scheme == "http") return kPrivateScheme;
  if (scheme == "https") return kPrivateSchemeSecure;
  // AddWebResourceRequestedFilter relies on this null to refuse other schemes.
  return nullptr;
}

// "scheme://authority" of an absolute URI with a non-empty authority, lower-cased scheme and
// host; the rest (path, query, fragment) in *rest.
std::optional<std::pair<std::string, std::string>> splitOrigin(std::string_view uri,
                                                               std::string* rest) {
  size_t sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme(uri.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view after = uri.substr(sep + 3);
  size_t end = after.find_first_of("/?#");
  std::string auth(after.substr(0, end));
  // User names and passwords in the authority are refused, which keeps the comparison with stored
  // origins a plain string match.
  if (auth.empty() || auth.find('@') != std::string::npos) return std::nullopt;
  for (char& c : auth) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  *rest = end == std::string_view::npos ? std::string() : std::string(after.substr(end));
  return std::make_pair(std::move(scheme), std::move(auth));
}

// Declared ahead because ViewImpl holds a pointer to it while EnvImpl creates ViewImpl objects.
class EnvImpl;

// One object serves both interfaces, so the WebView reference from CoreWebView2 is valid only as
// long as the controller lives. Init must run once before use and before destruction, since the
// destructor releases ucm_.
class ViewImpl final : public Controller, public WebView {
 public:
  // Holds its own reference to the web view, which outlives a window destroyed first.
  ViewImpl(std::shared_ptr<EnvImpl> env, WebKitWebView* wv) : env_(std::move(env)), wv_(wv) {
    // A new widget starts with a floating reference; sinking it makes that reference ours, apart
    // from the one the window takes when the view is added.
    g_object_ref_sink(wv_);
  }
  ~ViewImpl() override {
    // The order matters: first the key goes, so OnScheme no longer finds this object, then the
    // signal handlers, which hold a bare this and could otherwise run while the widget is being
    // destroyed. The references are dropped last. env_ goes after this body, so the context
    // outlasts the view's teardown.
    g_object_set_data(G_OBJECT(wv_), kImplKey, nullptr);
    g_signal_handlers_disconnect_by_data(ucm_, this);
    g_signal_handlers_disconnect_by_data(wv_, this);
    gtk_widget_destroy(GTK_WIDGET(wv_));
    g_object_unref(wv_);
    g_object_unref(ucm_);
  }

  void Init(WebKitUserContentManager* ucm) {
    // Takes over the caller's reference to ucm; the destructor releases it.
    ucm_ = ucm;
    g_object_set_data(G_OBJECT(wv_), kImplKey, this);
    webkit_user_content_manager_register_script_message_handler(ucm_, kMessageHandler);
    g_signal_connect(ucm_, "script-message-received::webview2", G_CALLBACK(OnScriptMessage), this);
    // Runs before the page's own scripts, so they find chrome.webview ready. It goes into the top
    // frame only, so child frames do not get the bridge.
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, script);
    webkit_user_script_unref(script);
    g_signal_connect(wv_, "context-menu", G_CALLBACK(OnContextMenu), this);
    g_signal_connect(wv_, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(wv_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(wv_, "notify::zoom-level", G_CALLBACK(OnZoom), this);
    // Brings the WebKit side in line with the defaults in settings_.
    PutSettings(settings_);
  }

  // ---- Controller ----
  WebView& CoreWebView2() override { return *this; }
  void SetBounds(const winuser::RECT& bounds) override {
    // The rectangle is only stored and does not size the widget; the call merely asks GTK for a
    // new layout pass.
    bounds_ = bounds;
    gtk_widget_queue_resize(GTK_WIDGET(wv_));
  }
  winuser::RECT Bounds() const override { return bounds_; }
  void SetDefaultBackgroundColor(Color c) override {
    color_ = c;
    // GDK wants channels from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
    GdkRGBA rgba{c.R / 255.0, c.G / 255.0, c.B / 255.0, c.A / 255.0};
    webkit_web_view_set_background_color(wv_, &rgba);
  }
  Color DefaultBackgroundColor() const override { return color_; }
  void MoveFocus() override { gtk_widget_grab_focus(GTK_WIDGET(wv_)); }
  bool HasFocus() const override { return gtk_widget_is_focus(GTK_WIDGET(wv_)); }
  void NotifyParentWindowPositionChanged() override {}

  // ---- WebView ----
  Settings GetSettings() const override { return settings_; }
  void PutSettings(const Settings& s) override {
    // The context menu, error page and zoom callbacks read settings_ when their event fires, so a
    // change there needs no further call. The lines below deal with what WebKit has to be told at
    // once.
    settings_ = s;
    WebKitSettings* ws = webkit_web_view_get_settings(wv_);
    webkit_settings_set_enable_developer_extras(ws, s.AreDevToolsEnabled);
    if (!s.AreDevToolsEnabled) {
      WebKitWebInspector* insp = webkit_web_view_get_inspector(wv_);
      // Turning the setting off does not by itself rely on WebKit closing an inspector that is
      // already open, so it is closed here.
      if (insp) webkit_web_inspector_close(insp);
    }
    if (!s.IsZoomControlEnabled) webkit_web_view_set_zoom_level(wv_, 1.0);
  }
  base::Error AddWebResourceRequestedFilter(std::string_view pattern) override;
  void OnWebResourceRequested(ResourceHandler h) override { resource_ = std::move(h); }
  void OnWebMessageReceived(std::function<void(const WebMessage&)> h) override {
    message_ = std::move(h);
  }
  void OnNavigationCompleted(std::function<void(bool)> h) override { completed_ = std::move(h); }
  base::Error Navigate(std::string_view uri) override {
    std::string rest;
    auto o = splitOrigin(uri, &rest);
    size_t colon = uri.find(':');
    // URIs without an authority, such as "about:blank", are let through; text with no scheme, such
    // as "index.html", is refused.
    if (!o && (colon == 0 || colon == std::string_view::npos)) return InvalidParameter();
    std::string target(uri);
    if (o && mapped(o->first, o->second))
      target = privateFor(o->first) + ("://" + o->second + rest);
    webkit_web_view_load_uri(wv_, target.c_str());
    return {};
  }
  void ExecuteScript(std::string_view script) override {
    // The length is passed along, so script need not end in a NUL.
    webkit_web_view_evaluate_javascript(wv_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  base::Error PostWebMessageAsJson(std::string_view json) override {
    // The text is pasted into a script as the argument of a call, so it has to be one complete
    // JSON value; otherwise the script would fail to parse or mean something else.
    if (!base::json::Valid(json)) return InvalidParameter();
    ExecuteScript(base::Sprintf("window.chrome.webview._deliver(%s)", json));
    return {};
  }
  void PostWebMessageAsString(std::string_view text) override {
    std::string q;
    // Quoting turns any text into a JSON string, which then takes the same route as other
    // messages.
    base::json::AppendQuoted(q, text);
    (void)PostWebMessageAsJson(q);
  }
  std::string Source() const override {
    const char* u = webkit_web_view_get_uri(wv_);
    return u ? publicURI(u) : std::string();
  }

  // The http(s) form of a private-scheme URI; others unchanged.
  static std::string publicURI(std::string_view u) {
    for (auto [priv, pub] : {std::pair{kPrivateSchemeSecure, "https"}, {kPrivateScheme, "http"}}) {
      std::string prefix = std::string(priv) + "://";
      if (u.substr(0, prefix.size()) == prefix)
        return pub + ("://" + std::string(u.substr(prefix.size())));
    }
    return std::string(u);
  }

  // A request under the private scheme: answered by the handler when a filter matches, else
  // failed.
  void Serve(WebKitURISchemeRequest* req) {
    // Filters and handler both work on the public form of the URI, never on the private scheme.
    std::string uri = publicURI(webkit_uri_scheme_request_get_uri(req));
    std::optional<WebResourceResponse> r;
    if (resource_ && filtered(uri)) r = resource_(uri);
    if (!r) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not answered");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    // g_bytes_new copies the body, so the stream does not depend on r, which is gone when this
    // function returns while WebKit may still be reading.
    GBytes* bytes = g_bytes_new(r->body.data(), r->body.size());
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(in, static_cast<gint64>(r->body.size()));
    g_object_unref(in);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r->status), r->reason.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string type;
    forEachHeader(r->headers, [&](std::string_view name, std::string_view value) {
      std::string n(name), v(value);
      // Appending keeps repeated headers as separate entries. The content type is also noted,
      // whatever its case, because WebKit takes it through a call of its own; the last one wins.
      soup_message_headers_append(h, n.c_str(), v.c_str());
      if (g_ascii_strcasecmp(n.c_str(), "Content-Type") == 0) type = v;
    });
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
  }

 private:
  // An exact comparison; both sides come from splitOrigin and are already lower-case.
  bool mapped(const std::string& scheme, const std::string& auth) const {
    for (const auto& f : origins_) {
      if (f.first == scheme && f.second == auth) return true;
    }
    return false;
  }
  bool filtered(std::string_view uri) const {
    for (const auto& p : filters_) {
      if (globMatch(p, uri)) return true;
    }
    return false;
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
    auto* self = static_cast<ViewImpl*>(d);
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    // The bridge posts the output of JSON.stringify, which is a string. For undefined or a
    // function it yields undefined, and such a message is dropped here.
    if (!self->message_ || !jsc_value_is_string(v)) return;
    char* s = jsc_value_to_string(v);
    WebMessage m{.json = s ? s : "", .text = std::nullopt};
    g_free(s);
    std::string text;
    // A leading quote marks a posted string. Posting "hi" gives the json "hi" with its quotes and
    // the text without them; posting {a: 1} gives {"a":1} and no text.
    if (!m.json.empty() && m.json[0] == '"' && !base::json::Unmarshal(m.json, text)) {
      m.text = std::move(text);
    }
    self->message_(m);
  }
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer d) {
    // Returning true tells WebKit that the event is handled, which suppresses its menu.
    return !static_cast<ViewImpl*>(d)->settings_.AreDefaultContextMenusEnabled;
  }
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer d) {
    auto* self = static_cast<ViewImpl*>(d);
    // WebKit still reports the load as finished after a failure, so the outcome is kept here until
    // OnLoadChanged passes it on.
    self->failed_ = true;
    // True stops WebKit from showing its own error page.
    return !self->settings_.IsBuiltInErrorPageEnabled;
  }
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent e, gpointer d) {
    auto* self = static_cast<ViewImpl*>(d);
    // Clears the result of the previous navigation, or one failure would mark later loads as
    // failed too.
    if (e == WEBKIT_LOAD_STARTED) self->failed_ = false;
    if (e == WEBKIT_LOAD_FINISHED && self->completed_) self->completed_(!self->failed_);
  }
  static void OnZoom(GObject*, GParamSpec*, gpointer d) {
    auto* self = static_cast<ViewImpl*>(d);
    // Setting the level raises this notification again; the comparison with 1.0 ends that
    // recursion.
    if (!self->settings_.IsZoomControlEnabled && webkit_web_view_get_zoom_level(self->wv_) != 1.0) {
      webkit_web_view_set_zoom_level(self->wv_, 1.0);
    }
  }

  std::shared_ptr<EnvImpl> env_;
  WebKitWebView* wv_;
  WebKitUserContentManager* ucm_ = nullptr;
  Settings settings_;
  winuser::RECT bounds_;
  Color color_;
  bool failed_ = false;
  std::vector<std::string> filters_;
  std::vector<std::pair<std::string, std::string>> origins_;  // intercepted (scheme, authority)
  ResourceHandler resource_;
  std::function<void(const WebMessage&)> message_;
  std::function<void(bool)> completed_;
};

base::Error ViewImpl::AddWebResourceRequestedFilter(std::string_view pattern) {
  std::string rest;
  auto o = splitOrigin(pattern, &rest);
  // A '*' in the host is refused because Navigate looks origins up by exact match. A wildcard is
  // possible only after the authority.
  if (!o || !privateFor(o->first) || o->second.find('*') != std::string::npos) {
    return InvalidParameter();
  }
  filters_.emplace_back(o->first + "://" + o->second + rest);
  // Several patterns may share an origin, which is then stored once.
  if (!mapped(o->first, o->second)) origins_.push_back(*o);
  return {};
}

class EnvImpl final : public Environment {
 public:
  // Takes over the caller's reference to ctx; the destructor drops it.
  EnvImpl(std::string folder, WebKitWebContext* ctx) : folder_(std::move(folder)), ctx_(ctx) {}
  ~EnvImpl() override { g_object_unref(ctx_); }

  base::Result<std::unique_ptr<Controller>> CreateController(winuser::HWND parent) override {
    auto* win = static_cast<GtkWidget*>(winuser::GtkWindowOf(parent));
    if (!win) return std::unexpected(MakeErrno(winuser::ERROR_INVALID_WINDOW_HANDLE));
    // A GtkBin holds a single child, so an occupied window is refused before anything is created.
    if (gtk_bin_get_child(GTK_BIN(win))) return std::unexpected(InvalidParameter());
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Both properties can be set only at construction, hence the generic g_object_new.
    auto* wv = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_,
                                            "user-content-manager", ucm, nullptr));
    auto impl =
        std::make_unique<ViewImpl>(std::static_pointer_cast<EnvImpl>(shared_from_this()), wv);
    // Handlers, bridge and key are in place before the caller gets the view and can load a page.
    impl->Init(ucm);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(wv));
    if (gtk_widget_get_visible(win)) gtk_widget_show(GTK_WIDGET(wv));
    return impl;
  }
  const std::string& UserDataFolder() const override { return folder_; }

  static void OnScheme(WebKitURISchemeRequest* req, gpointer) {
    WebKitWebView* wv = webkit_uri_scheme_request_get_web_view(req);
    // The callback is registered once per context and serves all its views, so the view is found
    // through the request. It may be gone by then, in which case the request is finished with an
    // error and not left pending.
    auto* impl = wv ? static_cast<ViewImpl*>(g_object_get_data(G_OBJECT(wv), kImplKey)) : nullptr;
    if (!impl) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no web view");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    impl->Serve(req);
  }

 private:
  std::string folder_;
  WebKitWebContext* ctx_;
};

base::Error makeFolder(const std::string& path) {
  std::error_code ec;
  // An existing folder is no error.
  std::filesystem::create_directories(path, ec);
  if (ec) return MakeLinuxErrno(ec.value());
  // Applied on each call, so the mode does not depend on the umask and an existing folder is
  // narrowed to its owner as well.
  if (::chmod(path.c_str(), 0700) != 0) return MakeLinuxErrno(errno);
  return {};
}

}  // namespace

base::Result<std::string> GetAvailableBrowserVersionString() {
  // Any reason for which the program cannot be executed, including missing permission, is reported
  // as file not found.
  if (::access(LK_WEBKIT_WEB_PROCESS, X_OK) != 0) return std::unexpected(ErrFileNotFound);
  return base::Sprintf("%d.%d.%d", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
}

base::Result<WebResourceResponse> Environment::CreateWebResourceResponse(std::string body,
                                                                         int status,
                                                                         std::string_view reason,
                                                                         std::string_view headers) {
  // The header walk runs with an empty callback purely as a check. The text is stored as given and
  // parsed again in Serve.
  if (status < 100 || status > 599 || hasControl(reason) ||
      !forEachHeader(headers, [](auto, auto) {})) {
    return std::unexpected(InvalidParameter());
  }
  return WebResourceResponse{.status = status,
                             .reason = std::string(reason),
                             .headers = std::string(headers),
                             .body = std::move(body)};
}

namespace {

// Pages see the user's app theme as their preferred colour scheme: WebKit takes it from GTK's
// dark-theme preference, set here from the Personalize key's AppsUseLightTheme (0 is dark).
void followAppTheme() {
  // These settings belong to the whole screen, so the preference reaches the program's other GTK
  // widgets too.
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  bool dark = false;
  auto key =
      Key::Open(HKEY::kCurrentUser,
                "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", KEY_READ);
  if (key.has_value()) {
    auto light = key->GetIntegerValue("AppsUseLightTheme");
    // A missing key or value leaves dark false, which means the light theme.
    dark = light.has_value() && *light == 0;
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace

base::Result<std::shared_ptr<Environment>> CreateEnvironment(const std::string& userDataFolder,
                                                             const EnvironmentOptions& opts) {
  if (userDataFolder.empty()) return std::unexpected(InvalidParameter());
  // Checked before any GTK or WebKit object is made, since those need a display.
  if (!winuser::DisplayAvailable()) {
    return std::unexpected(MakeErrno(winuser::ERROR_INVALID_THREAD_ID));
  }
  // The empty suffix comes first, so the profile folder already has its 0700 mode when the
  // subfolders are made inside it.
  for (const char* sub : {"", "/data", "/cache"}) {
    if (base::Error err = makeFolder(userDataFolder + sub)) return std::unexpected(err);
  }
  followAppTheme();
  std::string data = userDataFolder + "/data", cache = userDataFolder + "/cache";
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr);
  // The context holds its own reference to the manager.
  g_object_unref(mgr);
  // Has to come before the context starts its first web process; WebKit does not allow the change
  // later.
  webkit_web_context_set_sandbox_enabled(ctx, opts.sandbox);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  for (const char* scheme : {kPrivateScheme, kPrivateSchemeSecure}) {
    // Both schemes are registered up front, whatever filters follow, so views can add filters at
    // any time without touching the context. Marking them secure avoids mixed-content blocking,
    // and enabling CORS lets them be the target of cross-origin requests.
    webkit_web_context_register_uri_scheme(ctx, scheme, EnvImpl::OnScheme, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
  }
  return std::make_shared<EnvImpl>(userDataFolder, ctx);
}

}  // namespace winapi::webview2
