// The tray program's model against real daemons: the views a live daemon gives (signed out,
// signed in with seven peers of which five show, no service), the bus watch across a daemon
// restart (one refresh, a new subscription 2 s later), the daemon's own sign-in approved at the
// test Panel and a cancelled one, and the one-account road behind a proxy that answers the
// profile routes with the generic 404: the model signs in at the Panel itself, hands the token
// to the daemon and starts the node with the Panel's credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/http/proxy.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "panel_fixture.h"
#include "testing/panel/panel.h"
#include "windows/internal/core/app.h"

namespace e2e {
namespace {

namespace core = windows::internal::core;
using Clock = std::chrono::steady_clock;

// Every published view with the time it came.
class Views {
 public:
  std::function<void(const core::View&)> Sink() {
    return [this](const core::View& v) {
      std::lock_guard l(mu_);
      views_.push_back({Clock::now(), v});
      cv_.notify_all();
    };
  }
  // Waits up to limit for a view after index `from` that pred accepts; its index.
  std::optional<size_t> WaitFor(const std::function<bool(const core::View&)>& pred, size_t from = 0,
                                std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    std::optional<size_t> found;
    cv_.wait_for(l, limit, [&] {
      for (size_t i = from; i < views_.size(); i++)
        if (pred(views_[i].second)) {
          found = i;
          return true;
        }
      return false;
    });
    return found;
  }
  std::pair<Clock::time_point, core::View> At(size_t i) {
    std::lock_guard l(mu_);
    return views_.at(i);
  }
  size_t Size() {
    std::lock_guard l(mu_);
    return views_.size();
  }
  std::string AllJSON() {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& [t, v] : views_) out += base::json::Marshal(v).value_or("") + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, core::View>> views_;
};

// An App on the default pipe of the stand-in root (or, with unixSocket, on a plain Unix socket)
// with its opener recorded.
struct Model {
  explicit Model(const std::string& pipe, const std::string& panelURL, bool unixSocket = false) {
    lc.Socket = pipe;
    lc.UseSocketOnly = true;
    if (unixSocket)
      lc.Dial = [pipe](const base::Context& ctx, std::string_view, std::string_view) {
        return base::net::Dial(ctx, "unix", pipe);
      };
    auto d = std::make_shared<core::LocalDaemon>(&lc);
    app.Daemon = d;
    app.Accounts = d;
    app.PanelURL = panelURL;
    app.Version = "1.0.0-e2e";
    app.PollInterval = 200 * base::Millisecond;
    app.OnChange = views.Sink();
    app.OpenURL = [this](const std::string& l) {
      std::lock_guard lk(mu);
      opened.push_back(l);
    };
  }
  std::vector<std::string> Opened() {
    std::lock_guard lk(mu);
    return opened;
  }
  client::local::Client lc;
  Views views;
  std::mutex mu;
  std::vector<std::string> opened;
  core::App app;
};

// A code the model showed after view index from.
std::string WaitCode(Views& v, size_t from = 0) {
  auto i = v.WaitFor([](const core::View& x) { return x.SignIn.State == core::SignInStage::Code; },
                     from);
  return i ? v.At(*i).second.SignIn.Code : "";
}

TEST(TrayModel, LiveViewsBusAndDaemonSignIn) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "tm1", .Net = "10.108.0"});
  ASSERT_TRUE(m.Setup());
  TestPanel panel(m, 18051);
  const std::string authKey = m.AuthKey();
  panel.SetCredentials(m.ControlURL(), authKey);
  Node& a = *m.AddNode("ta");
  a.SetEnv("OSTREL_PANEL_ALLOW=" + panel.URL());

  // No daemon yet: no service.
  ClientRoot root(a.Root());
  Model md("", panel.URL());
  core::View v = md.app.Refresh(base::Background());
  EXPECT_EQ(v.Phase, core::Phase::NoService);
  EXPECT_EQ(v.Error, core::kServiceNotRunning);
  EXPECT_EQ(v.Version, "1.0.0-e2e");

  ASSERT_TRUE(a.Start());
  v = md.app.Refresh(base::Background());
  EXPECT_EQ(v.Phase, core::Phase::SignedOut) << base::json::Marshal(v).value_or("");
  EXPECT_TRUE(v.CanSwitch);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  core::LocalBus bus(&md.lc);
  std::thread watch([&, ctx = ctx] { md.app.Watch(ctx, bus, 2 * base::Second); });
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stopWatch{[&] {
    cancel();
    if (watch.joinable()) watch.join();
  }};

  // The daemon road: the code is shown, the link opened; the test Panel approves.
  md.app.BeginSignIn();
  const std::string code = WaitCode(md.views);
  ASSERT_FALSE(code.empty());
  // The hub's Panel speaks plain HTTP on a non-loopback address: its link is never opened.
  EXPECT_TRUE(md.Opened().empty());
  EXPECT_EQ(panel.Admin("POST", "/sign-ins/approve?user_code=" + code), "");
  md.app.WaitSignIn();
  EXPECT_EQ(md.app.View().SignIn.State, core::SignInStage::Idle) << md.app.View().SignIn.Message;
  // The model's sign-in leaves the host name to the machine; the fixture finds its node by its
  // own name.
  a.API("PATCH", "prefs", R"({"Hostname":"ta","HostnameSet":true})");
  ASSERT_TRUE(m.PushRelayMap(a));

  // Seven peers log in by auth key; the bus refreshes the view as they come.
  auto peers = m.AddNodes(7);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  ASSERT_TRUE(md.views.WaitFor([](const core::View& x) {
    return x.Connected && x.DevicesTotal == 7 && x.DevicesOnline == 7;
  })) << md.views.AllJSON();
  v = md.app.Refresh(base::Background());
  EXPECT_EQ(v.Phase, core::Phase::SignedIn);
  EXPECT_EQ(v.Devices.size(), 5u);
  EXPECT_EQ(v.MoreDevices, 2);
  EXPECT_EQ(v.Console, panel.URL() + "/app");
  EXPECT_FALSE(v.Address.empty());
  ASSERT_TRUE(v.Account);
  EXPECT_FALSE(v.Account->ID.empty());

  // The daemon goes away: one refresh shows no service at once; the next subscription comes
  // 2 s later.
  const size_t before = md.views.Size();
  const auto stopped = Clock::now();
  a.Stop();
  auto gone =
      md.views.WaitFor([](const core::View& x) { return x.Phase == core::Phase::NoService; },
                       before, std::chrono::seconds(10));
  ASSERT_TRUE(gone);
  EXPECT_LT(md.views.At(*gone).first - stopped, std::chrono::seconds(3));
  // Messages the daemon sent as it went have their refreshes just before the break's own; the
  // exact count after a break is the unit tests' (a scripted bus).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const size_t last = md.views.Size() - 1;
  ASSERT_TRUE(
      md.views.WaitFor([](const core::View&) { return true; }, last + 1, std::chrono::seconds(10)));
  EXPECT_GE(md.views.At(last + 1).first - md.views.At(last).first, std::chrono::milliseconds(1900));
  ASSERT_TRUE(a.Start());
  // Back: the watch subscribes again and the view shows the daemon's answers.
  ASSERT_TRUE(
      md.views.WaitFor([](const core::View& x) { return x.Phase != core::Phase::NoService; },
                       last + 1, std::chrono::seconds(30)))
      << md.views.AllJSON();

  // A cancelled sign-in ends with a DELETE: the daemon's flow is "canceled".
  const size_t mark = md.views.Size();
  md.app.BeginSignIn();
  ASSERT_FALSE(WaitCode(md.views, mark).empty());
  md.app.CancelSignIn();
  md.app.WaitSignIn();
  EXPECT_EQ(Jq(Call(a, "", "", "ostrel/sign-in").body, ".state"), "canceled");
  EXPECT_EQ(md.app.View().SignIn.State, core::SignInStage::Idle);

  // No device token or auth key in any view.
  const std::string dir = a.Root() + "/state/ostrel-devices";
  const std::string token = Sh("cat " + dir + "/*.json | jq -r .device_token | head -1");
  ASSERT_FALSE(token.empty());
  const std::string all = md.views.AllJSON();
  EXPECT_EQ(all.find(token), std::string::npos);
  EXPECT_EQ(all.find(authKey), std::string::npos);
}

// Forwards the LocalAPI to a daemon's pipe, except the profile and sign-in routes, which get the
// generic 404 of a daemon without the Panel extension.
class OneAccountProxy {
 public:
  OneAccountProxy(const std::string& pipe, const std::string& path) {
    lc_.Socket = pipe;
    lc_.UseSocketOnly = true;
    proxy_.Transport = std::make_shared<toDaemon>(&lc_);
    proxy_.FlushInterval = -1 * base::Nanosecond;
    proxy_.Rewrite = [](base::http::ProxyRequest& pr) {
      pr.Out.URL.Scheme = "http";
      pr.Out.URL.Host = std::string(client::local::kPseudoHost);
    };
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      if (r.URL.Path.starts_with("/localapi/v0/ostrel/")) {
        w.WriteHeader(404);
        (void)w.WriteString("404 page not found\n");
        return;
      }
      proxy_.ServeHTTP(w, r);
    };
    auto l = base::net::Listen("unix", path);
    if (!l) {
      ADD_FAILURE() << l.error().String();
      return;
    }
    l_ = std::move(*l);
    thread_ = std::thread([this] { (void)srv_.Serve(*l_); });
  }
  ~OneAccountProxy() {
    (void)srv_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  class toDaemon final : public base::http::RoundTripper {
   public:
    explicit toDaemon(client::local::Client* lc) : lc_(lc) {}
    base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
      return lc_->DoLocalRequest(req);
    }

   private:
    client::local::Client* lc_;
  };
  client::local::Client lc_;
  base::http::ReverseProxy proxy_;
  base::http::Server srv_;
  std::unique_ptr<base::net::Listener> l_;
  std::thread thread_;
};

TEST(TrayModel, OneAccountDaemonSignsInAtThePanel) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "tm2", .Net = "10.108.1"});
  ASSERT_TRUE(m.Setup());
  // The model talks to this Panel from the test's own namespace.
  testing::panel::Server panel({.IntervalSeconds = 1});
  auto panelURL = panel.ListenHTTP("127.0.0.1:0");
  ASSERT_TRUE(panelURL) << panelURL.error().String();
  const std::string authKey = m.AuthKey();
  panel.SetCredentials(m.ControlURL(), authKey);
  Node& b = *m.AddNode("tb");
  b.SetEnv("OSTREL_PANEL_ALLOW=" + *panelURL);
  ASSERT_TRUE(b.Start());
  const std::string sock = m.Dir() + "/oneaccount.sock";
  ClientRoot root(b.Root());
  OneAccountProxy proxy("", sock);

  Model md(sock, *panelURL, true);
  core::View v = md.app.Refresh(base::Background());
  EXPECT_EQ(v.Phase, core::Phase::SignedOut) << base::json::Marshal(v).value_or("");
  EXPECT_FALSE(v.CanSwitch);

  md.app.BeginSignIn();
  const std::string code = WaitCode(md.views);
  ASSERT_FALSE(code.empty());
  // The code shows before the link opens: wait (bounded) for the opener.
  for (int i = 0; i < 500 && md.Opened().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(md.Opened().size(), 1u);
  EXPECT_NE(md.Opened()[0].find(code), std::string::npos) << md.Opened()[0];
  ASSERT_TRUE(panel.SetSignInState(code, "approved"));
  md.app.WaitSignIn();
  ASSERT_EQ(md.app.View().SignIn.State, core::SignInStage::Idle)
      << md.app.View().SignIn.Message << "\n"
      << b.Log();
  // The Panel's preferences leave the host name to the machine; the fixture finds its node by
  // its own name.
  b.API("PATCH", "prefs", R"({"Hostname":"tb","HostnameSet":true})");
  ASSERT_TRUE(m.PushRelayMap(b));
  ASSERT_TRUE(WaitFor([&] { return b.Status(".BackendState") == "Running"; })) << b.Log();
  EXPECT_EQ(Jq(Call(b, "", "", "prefs").body, ".ShieldsUp, .WantRunning"), "true\ntrue");
  const auto devices = panel.Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(Jq(Call(b, "", "", "brackwood/device").body, ".signed_in, .device_id"),
            "true\n" + devices.begin()->first);

  v = md.app.Refresh(base::Background());
  EXPECT_EQ(v.Phase, core::Phase::SignedIn) << base::json::Marshal(v).value_or("");
  EXPECT_FALSE(v.CanSwitch);
  ASSERT_EQ(v.Accounts.size(), 1u);
  EXPECT_EQ(v.Accounts[0].ID, "");
  EXPECT_TRUE(v.Connected);

  // Signed in with one account: a link's offer asks for a sign-out first.
  auto [action, client, ok] = core::ParseLink("ostrel://sign-in?client=greywharf");
  ASSERT_TRUE(ok);
  md.app.OfferSignIn(action, client);
  ASSERT_TRUE(md.app.View().Offer);
  EXPECT_TRUE(md.app.View().Offer->SignOutFirst);

  const std::string all = md.views.AllJSON();
  EXPECT_EQ(all.find(devices.begin()->second), std::string::npos);
  EXPECT_EQ(all.find(authKey), std::string::npos);
  for (const auto& r : panel.Requests()) {
    if (r.path == "/api/v1/device-sign-ins/token") {
      EXPECT_EQ(all.find(r.body), std::string::npos);  // the device code never shows
    }
  }
}

}  // namespace
}  // namespace e2e
