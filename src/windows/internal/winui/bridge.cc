/*
 * Joins web pages to the model and the updater through one object that answers page requests from
 * memory, turns posted messages into calls and pushes state back as script. Install must run
 * before the UI makes its windows, since embed is reached through the hook it sets. A page loads,
 * posts "ready" and gets the stored view; later views arrive through Show and ShowUpdate, which
 * move to the UI thread before touching view_ or the windows. Slow work leaves that thread by
 * modelCommand, which keeps order, or by spawn, which does not.
 */
#include "windows/internal/winui/bridge.h"

#include <cctype>
#include <vector>

#include "base/context.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/json/json.h"
#include "base/workerpool.h"
#include "windows/ui/ui.h"

namespace windows::internal::winui {

namespace wv2 = winapi::webview2;
namespace wu = winapi::winuser;

namespace {

template <typename T>
std::string toJSON(const T& v) {
  auto j = base::json::Marshal(v);
  // A value that can't be marshalled becomes the literal null, so the script built around it still
  // parses.
  return j ? *j : "null";
}

}  // namespace

Served serveFile(const Files& files, std::string_view uri) {
  std::string_view path = uri;
  std::string_view base = kBaseAddress;
  // A URI outside the base address keeps its scheme and host as part of the path, so it matches no
  // embedded file and ends as a 404.
  if (uri.substr(0, base.size()) == base) path = uri.substr(base.size());
  path = path.substr(0, path.find_first_of("?#"));
  Served s;
  // Cleaning after the leading slash is added stops ".." at the root: "fonts/../../panel.html"
  // becomes "/panel.html" and is looked up as "ui/panel.html". Percent escapes are not decoded
  // here, so "..%2Fassets/x" stays an unknown name.
  s.path = base::http::CleanPath("/" + std::string(path));
  // The type comes from the requested name, before the lookup, so a 404 for missing.html still
  // says text/html.
  s.headers = "Content-Type: " + std::string(windows::ui::ContentType(path)) +
              "\r\nCache-Control: no-store";
  auto it = files.find("ui/" + s.path.substr(1));
  if (s.path != "/" && it != files.end()) {
    s.status = 200;
    s.reason = "OK";
    s.body = it->second;
  } else {
    s.status = 404;
    s.reason = "Not Found";
  }
  return s;
}

std::optional<PageMessage> parsePageMessage(std::string_view text) {
  PageMessage m;
  if (text.empty() || text.front() != '{') return std::nullopt;
  // One key of the wrong type refuses the whole message, as with "on":"yes"; an absent key keeps
  // its default from PageMessage.
  if (base::json::Unmarshal(text, m)) return std::nullopt;
  return m;
}

Bridge::Bridge(UI& ui, core::App& app, Files files)
    : ui_(ui), app_(app), files_(std::move(files)) {}

// The order matters: a model operation that fails can start a task through report, so the queue is
// closed before the wait for tasks. Tasks use this bridge, the UI and the model, which must all
// outlive them.
Bridge::~Bridge() {
  stopPolling();
  model_.Close();
  tasks_.Wait();
}

void Bridge::spawn(std::function<void()> fn) {
  // Counted before the submit, so that a task still waiting for a worker is already seen by the
  // destructor's Wait.
  tasks_.Add(1);
  base::WorkerPool::Shared().Submit([this, fn = std::move(fn)] {
    base::Defer done([this] { tasks_.Done(); });
    fn();
  });
}

void Bridge::modelCommand(std::function<base::Error(const base::Context&)> op) {
  model_.Add([this, op = std::move(op)] { report(op(base::Background())); });
}

void Bridge::Install() {
  ui_.Embed = [this](UI& ui, Window& w, std::string_view page) {
    // The theme is read at each embedding. Colours are alpha first: 255, 22, 23, 25 is opaque
    // srgb(22,23,25).
    const bool dark = ui.look().darkApps;
    embed(w, page, ui.look().backdrop,
          dark ? wv2::Color{255, 22, 23, 25} : wv2::Color{255, 250, 250, 251});
  };
  ui_.ShowPanel = [this](UI&, bool corner) { showPanel(corner); };
  ui_.HidePanel = [this](UI&) { hidePanel(); };
}

void Bridge::embed(Window& w, std::string_view page, bool backdrop, wv2::Color bg) {
  // The first window creates the environment and later ones share it, with one data directory and
  // one set of options. WebOptions therefore has no effect after the first embedding.
  if (!env_) {
    auto env = wv2::CreateEnvironment(ui_.DataDir + "/WebView2", WebOptions);
    if (!env) base::Fatal("WebView2 did not start");
    env_ = *env;
  }
  auto c = env_->CreateController(w.hwnd);
  if (!c) base::Fatal("WebView2 did not start");
  auto host = std::make_unique<WebHost>(std::move(*c));
  // This reference stays valid when host moves into w.web below, because the move passes on the
  // pointer and leaves the control where it is. The handlers also hold w by reference, so the
  // window must outlive its control.
  wv2::WebView& wv = host->controller().CoreWebView2();
  // The panel, made by the UI, gets its commands here; the other two set theirs at creation.
  if (!w.onMessage) w.onMessage = [this, &w](std::string_view m) { command(w, m); };
  // Only the embedded pages give commands: a document that got into the control from
  // elsewhere is not heard.
  wv.OnWebMessageReceived([&w, &wv](const wv2::WebMessage& m) {
    if (!wv.Source().starts_with(kBaseAddress)) return;
    if (w.onMessage && m.text) w.onMessage(*m.text);
  });
  // Set, with its filter, before Navigate: the page itself and its scripts are fetched through
  // this handler.
  wv.OnWebResourceRequested([this](std::string_view uri) {
    std::optional<wv2::WebResourceResponse> r;
    serve(uri, &r);
    return r;
  });
  (void)wv.AddWebResourceRequestedFilter(std::string(kBaseAddress) + "*");
  wv.PutSettings({.AreDefaultContextMenusEnabled = false,
                  .AreDevToolsEnabled = false,
                  .IsStatusBarEnabled = false,
                  .IsZoomControlEnabled = false,
                  .AreBrowserAcceleratorKeysEnabled = false,
                  .IsBuiltInErrorPageEnabled = false});
  // With a backdrop the control is fully transparent, so what the window draws behind it shows
  // through; the page learns the same choice from the query.
  host->controller().SetDefaultBackgroundColor(backdrop ? wv2::Color{0, 0, 0, 0} : bg);
  w.page = std::string(page);
  if (auto rc = wu::GetClientRect(w.hwnd)) host->SetBounds(*rc);
  std::string uri = std::string(kBaseAddress) + w.page + (backdrop ? "?backdrop=1" : "?backdrop=0");
  w.web = std::move(host);
  (void)wv.Navigate(uri);
}

void Bridge::serve(std::string_view uri, std::optional<wv2::WebResourceResponse>* out) {
  Served s = serveFile(files_, uri);
  auto r =
      wv2::Environment::CreateWebResourceResponse(std::move(s.body), s.status, s.reason, s.headers);
  // On failure out stays empty and the request goes back without a response from here.
  if (!r) {
    if (ui_.Logf) ui_.Logf("ui %s: %v", s.path, r.error());
    return;
  }
  *out = std::move(*r);
}

void Bridge::eval(Window& w, std::string_view script) {
  if (auto* host = static_cast<WebHost*>(w.web.get())) {
    host->controller().CoreWebView2().ExecuteScript(script);
  }
}

void Bridge::focus(Window& w) {
  if (auto* host = static_cast<WebHost*>(w.web.get())) host->controller().MoveFocus();
}

void Bridge::render(Window& w, bool guarded) {
  // The guard makes the script do nothing while the page has not yet defined window.bw; that page
  // catches up when its "ready" is answered. The answer itself is sent unguarded.
  eval(w, std::string(guarded ? "window.bw && " : "") + "window.bw.render(" + toJSON(view_) + ")");
}

void Bridge::renderUpdate(Window& w, bool guarded, std::string_view fn) {
  eval(w, base::Sprintf("%swindow.bw.%s(%s)", guarded ? "window.bw && " : "", fn,
                        toJSON(ui_.updView)));
}

void Bridge::report(base::Error err) {
  if (!err) return;
  if (Report) {
    Report(err);
    return;
  }
  spawn([this, err = std::move(err)] { ui_.report(err); });
}

void Bridge::Show(const core::View& v) {
  ui_.Do([this, v] {
    // The old view is kept because the sign-in window reacts to changes of stage, not to the stage
    // alone. Code to Idle hides it, None to Idle does not, and a second Failed in a row does not
    // bring it forward again.
    core::View prev = std::move(view_);
    view_ = v;
    if (UpdateTray) UpdateTray(view_);
    render(ui_.panel(), true);
    if (!ui_.signIn) return;
    render(*ui_.signIn, true);
    using Stage = core::SignInStage;
    const Stage was = prev.SignIn.State;
    const Stage now = view_.SignIn.State;
    if (now == Stage::Idle && was != Stage::Idle && was != Stage::None) {
      hideSignIn();
    } else if (now == Stage::Failed && was != Stage::Failed) {
      signInForward();
    }
  });
}

void Bridge::ShowUpdate(const update::View& v, bool show) {
  ui_.Do([this, v, show] {
    ui_.updView = v;
    renderUpdate(ui_.panel(), true, "update");
    // This may create the update window, so the check for one comes after it. A window just made
    // gets the stored view once its page is ready.
    if (show) showUpdate();
    if (!ui_.upd) return;
    renderUpdate(*ui_.upd, true, "render");
    if (ui_.updView.State == "idle") wu::ShowWindow(ui_.upd->hwnd, wu::SW_HIDE);
  });
}

void Bridge::command(Window& sender, std::string_view message) {
  auto m = parsePageMessage(message);
  if (!m) return;
  const std::string& cmd = m->cmd;
  const bool fromPanel = &sender == &ui_.panel();
  update::Updater* up = ui_.Updater;

  // Page and window commands.
  if (cmd == "ready") {
    if (&sender == ui_.upd.get()) {
      renderUpdate(sender, false, "render");
      return;
    }
    render(sender, false);
    if (fromPanel) renderUpdate(sender, false, "update");
  } else if (cmd == "size") {
    if (m->height < 1) return;
    // Clamped while still 64 bits wide, so the cast can't overflow: 3000000 becomes 1048576.
    const int h = static_cast<int>(std::min<int64_t>(m->height, 1 << 20));
    if (&sender == ui_.signIn.get()) {
      // An unchanged height returns early, so a page that repeats its size does not move the
      // window.
      if (h == ui_.signInContent) return;
      ui_.signInContent = h;
      if (wu::IsWindowVisible(sender.hwnd)) placeSignIn(0);
    } else {
      if (h == ui_.panelHeight) return;
      ui_.panelHeight = h;
      if (wu::IsWindowVisible(ui_.panel().hwnd)) place(false);
    }
  } else if (cmd == "hide") {
    hidePanel();
  } else if (cmd == "quit") {
    ui_.Quit();
  } else if (cmd == "copy") {
    copy(ui_.Logf, m->text);
  } else if (cmd == "open-url") {
    if (!core::ParseWebLink(m->url)) return;
    if (fromPanel) hidePanel();
    openURL(ui_.Logf, m->url);
  } else if (cmd == "open-console") {
    hidePanel();
    // The shell's open verb also runs files: the console goes to it only as a web address.
    if (core::WebURL(view_.Console)) openURL(ui_.Logf, view_.Console);
  } else if (cmd == "licenses") {
    hidePanel();
    openURL(ui_.Logf, ui_.Licenses);
  }
  // Model commands.
  else if (cmd == "retry") {
    // Runs outside the model queue, so it does not wait behind a held command, and its error is
    // dropped.
    spawn([this] { (void)app_.Refresh(base::Background()); });
  } else if (cmd == "connect") {
    modelCommand(
        [this, on = m->on](const base::Context& ctx) { return app_.SetConnected(ctx, on); });
  } else if (cmd == "allow-incoming") {
    modelCommand(
        [this, on = m->on](const base::Context& ctx) { return app_.SetAllowIncoming(ctx, on); });
  } else if (cmd == "switch") {
    modelCommand(
        [this, id = m->id](const base::Context& ctx) { return app_.SwitchAccount(ctx, id); });
  } else if (cmd == "switch-index") {
    // An index that does not fit an int, such as 3000000000, is dropped rather than narrowed to a
    // different account's index.
    if (m->n < INT32_MIN || m->n > INT32_MAX) return;
    modelCommand([this, n = static_cast<int>(m->n)](const base::Context& ctx) {
      return app_.SwitchToIndex(ctx, n);
    });
  } else if (cmd == "sign-out") {
    modelCommand([this](const base::Context& ctx) { return app_.SignOut(ctx); });
  } else if (cmd == "remove-account") {
    modelCommand(
        [this, id = m->id](const base::Context& ctx) { return app_.RemoveAccount(ctx, id); });
  }
  // Sign-in and offer commands.
  else if (cmd == "sign-in") {
    ui_.Do([this] { beginSignIn(); });
  } else if (cmd == "sign-in-again") {
    // The client is copied now, so a view that arrives before the queued step runs can't change
    // whom the sign-in is for. The window is shown first because Show renders sign-in views only
    // into an existing one.
    ui_.Do([this, client = view_.SignIn.Client] {
      showSignIn();
      app_.BeginSignInFor(client);
    });
  } else if (cmd == "cancel-sign-in") {
    app_.CancelSignIn();
    hideSignIn();
  } else if (cmd == "accept-offer") {
    ui_.Do([this] {
      hidePanel();
      showSignIn();
      app_.AcceptOffer();
    });
  } else if (cmd == "dismiss-offer") {
    app_.DismissOffer();
  }
  // Update commands.
  else if (!up) {
    return;
  } else if (cmd == "check-updates") {
    hidePanel();
    spawn([up] { up->Check(base::Background(), true); });
  } else if (cmd == "show-update") {
    hidePanel();
    up->Show();
  } else if (cmd == "update-now") {
    // Installing can last as long as the download and the installer, so it runs on the pool; that
    // leaves the UI thread free to take "update-cancel" meanwhile.
    spawn([up] { up->UpdateNow(base::Background()); });
  } else if (cmd == "update-later" || cmd == "update-close") {
    up->Later();
  } else if (cmd == "update-skip") {
    up->Skip();
  } else if (cmd == "update-cancel") {
    up->Cancel();
  } else if (cmd == "update-retry") {
    spawn([up] { up->Retry(base::Background()); });
  }
}

}  // namespace windows::internal::winui
