// The page bridge and the window placement: each of the three windows holds a web control over
// a page of the embedded ui/ tree, served from memory under a private .localhost host; pages
// post JSON commands that reach the model and the updater, and every new model or update view
// is rendered into them by a script call. The panel opens as a flyout at the tray, the sign-in
// window at the work area's corner, the update window in its middle.
//
//   Bridge b(ui, app, files);
//   b.Install();                     // the UI's Embed, ShowPanel and HidePanel hooks
//   app.OnChange = [&](const core::View& v) { b.Show(v); };
//   updater.OnChange = [&](const update::View& v, bool show) { b.ShowUpdate(v, show); };
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "base/reflect.h"
#include "base/sync.h"
#include "base/workerpool.h"
#include "winapi/webview2/webview2.h"
#include "windows/internal/core/app.h"
#include "windows/internal/update/updater.h"
#include "windows/internal/winui/ui.h"

namespace windows::internal::winui {

// The asset host and the pages' base address.
inline constexpr char kAssetHost[] = "brackwood.localhost";
inline constexpr char kBaseAddress[] = "http://brackwood.localhost/";

// The embedded files by path ("ui/panel.html", "assets/tray-dark.ico").
using Files = std::map<std::string, std::string, std::less<>>;

// The answer to one request URI of the asset host: the file under ui/ that the cleaned path
// names (200), or 404; headers "Content-Type: <type>\r\nCache-Control: no-store".
struct Served {
  int status = 0;
  std::string reason;
  std::string headers;
  std::string body;
  std::string path;  // the cleaned path, for the log
};
Served serveFile(const Files& files, std::string_view uri);

// One message from a page; keys other than these are ignored.
struct PageMessage {
  std::string cmd;
  bool on = false;
  std::string text;
  std::string url;
  std::string id;
  int64_t n = 0;
  int64_t height = 0;
  LK_RECORD(PageMessage, LK_FIELD(cmd, "cmd"), LK_FIELD(on, "on"), LK_FIELD(text, "text"),
            LK_FIELD(url, "url"), LK_FIELD(id, "id"), LK_FIELD(n, "n"), LK_FIELD(height, "height"));
};
// The message, or none when it is not a JSON object of that shape.
std::optional<PageMessage> parsePageMessage(std::string_view text);

// The web control of one window: the stand-in's controller.
class WebHost final : public WebControl {
 public:
  explicit WebHost(std::unique_ptr<winapi::webview2::Controller> c) : c_(std::move(c)) {}
  void NotifyParentWindowPositionChanged() override { c_->NotifyParentWindowPositionChanged(); }
  void SetBounds(const RECT& client) override { c_->SetBounds(client); }
  winapi::webview2::Controller& controller() { return *c_; }

 private:
  std::unique_ptr<winapi::webview2::Controller> c_;
};

class Bridge {
 public:
  Bridge(UI& ui, core::App& app, Files files);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // ---- settings, fixed before Install ----
  winapi::webview2::EnvironmentOptions WebOptions;
  // The tray's share of a new view (the icon, tool-tip and menu).
  std::function<void(const core::View&)> UpdateTray;
  // Shows a model operation's error; default: UI::report in a task.
  std::function<void(const base::Error&)> Report;
  base::Clock* Clock = &base::RealClock();  // the refresh poll's ticks

  // Sets the UI's Embed, ShowPanel and HidePanel hooks to this bridge.
  void Install();

  // From any task: copy the view and queue its rendering on the UI thread.
  void Show(const core::View& v);
  void ShowUpdate(const update::View& v, bool show);

  // ---- UI thread ----
  void embed(Window& w, std::string_view page, bool backdrop, winapi::webview2::Color bg);
  void eval(Window& w, std::string_view script);
  void command(Window& sender, std::string_view message);
  const core::View& view() const { return view_; }

  void showPanel(bool corner);
  void place(bool activate);
  void hidePanel();
  // The tray icon's left click.
  void togglePanel();
  void startPolling();
  void showSignIn();
  void placeSignIn(uint32_t flags);
  void signInForward();
  void hideSignIn();
  void beginSignIn();
  void showUpdate();

 private:
  void serve(std::string_view uri, std::optional<winapi::webview2::WebResourceResponse>* out);
  void report(base::Error err);
  // Runs fn on the shared pool; the destructor waits for it.
  void spawn(std::function<void()> fn);
  // Queues a model operation behind the earlier ones, off the UI thread, and reports its error.
  void modelCommand(std::function<base::Error(const base::Context&)> op);
  void focus(Window& w);
  void render(Window& w, bool guarded);
  void renderUpdate(Window& w, bool guarded, std::string_view fn);
  std::pair<LRESULT, bool> captionedEvent(Window& w, uint32_t msg, WPARAM wp, int width, int height,
                                          const std::function<void()>& close);
  void closeUpdate(Window& w);
  void stopPolling();

  UI& ui_;
  core::App& app_;
  const Files files_;
  std::shared_ptr<winapi::webview2::Environment> env_;
  core::View view_;  // the last model view (UI thread)
  // The model's commands, run one at a time in their order off the UI thread, so that a slow
  // daemon does not hold the windows.
  base::SerialQueue model_;
  base::WaitGroup tasks_;  // the pool tasks started by spawn
};

}  // namespace windows::internal::winui
