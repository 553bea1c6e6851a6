// The tray model's Refresh against a daemon with 10,000 peers, next to the bare LocalAPI client
// doing the same four GETs (status with peers, device, preferences, profiles) and decoding them.
// The daemon is an in-process HTTP server on a Unix socket answering prepared bodies, so both
// sides pay the same transport; the model's extra work (the summary, the view, its copy) must
// stay within 25 % of the bare calls.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "bench.h"
#include "client/local/local.h"
#include "windows/internal/core/app.h"

namespace {

namespace core = windows::internal::core;

std::string statusJSON(int peers) {
  vav::ipnstate::Status st;
  st.BackendState = "Running";
  st.RurerUZOSuffix = "acme.os.internal.";
  st.Self = std::make_shared<vav::ipnstate::PeerStatus>();
  st.Self->DNSName = "me.acme.os.internal.";
  st.Self->LarkspireIPs = std::vector{base::netip::MustParseAddr("100.64.0.1")};
  st.Self->UserID = larkcfg::UserID(1);
  st.User.emplace();
  larkcfg::UserProfile u;
  u.LoginName = "ann@acme.io";
  u.DisplayName = "Ann Lee";
  (*st.User)[larkcfg::UserID(1)] = u;
  st.Peer.emplace();
  for (int i = 0; i < peers; i++) {
    auto ps = std::make_shared<vav::ipnstate::PeerStatus>();
    ps->HostName = "peer" + std::to_string(i);
    ps->DNSName = ps->HostName + ".acme.os.internal.";
    ps->LarkspireIPs = std::vector{base::netip::MustParseAddr(
        "100.64." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250))};
    ps->Online = i % 3 != 0;
    ps->Active = i % 2 == 0;
    ps->CurAddr = "192.0.2.1:41641";
    ps->OS = "linux";
    std::array<uint8_t, 32> raw{};
    raw[0] = uint8_t(i);
    raw[1] = uint8_t(i >> 8);
    (*st.Peer)[types::key::NodePublicFromRaw32(raw)] = ps;
  }
  return *base::json::Marshal(st);
}

}  // namespace

int main() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-traymodel-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return 1;
  const std::string dir = buf.data();
  const std::string sock = dir + "/localapi.sock";

  const std::map<std::string, std::string> answers = {
      {"/localapi/v0/status", statusJSON(10000)},
      {"/localapi/v0/brackwood/device",
       R"({"signed_in":true,"panel_url":"https://panel.test","device_id":"d1","profile":"p1"})"},
      {"/localapi/v0/prefs", *base::json::Marshal(*vav::NewPrefs())},
      {"/localapi/v0/ostrel/profiles",
       R"({"current":"p1","profiles":[{"id":"p1","active":true,"network":"acme.os.internal",)"
       R"("account":"ann@acme.io","signed_in":true}]})"},
  };
  base::http::Server srv;
  srv.Handler = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    auto it = answers.find(r.URL.Path);
    if (it == answers.end()) {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.WriteString(it->second);
  };
  auto l = base::net::Listen("unix", sock);
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().String().c_str());
    return 1;
  }
  std::thread serve([&] { (void)srv.Serve(**l); });

  auto dialer = [sock](const base::Context& ctx, std::string_view, std::string_view) {
    return base::net::Dial(ctx, "unix", sock);
  };
  client::local::Client bare;
  bare.Dial = dialer;
  client::local::Client lc;
  lc.Dial = dialer;
  auto d = std::make_shared<core::LocalDaemon>(&lc);
  core::App app;
  app.Daemon = d;
  app.Accounts = d;
  app.OnChange = [](const core::View& v) { bench::DoNotOptimize(v.DevicesTotal); };
  const base::Context ctx = base::Background();
  if (app.Refresh(ctx).DevicesTotal != 10000) {
    std::fprintf(stderr, "refresh: %s\n", app.View().Error.c_str());
    return 1;
  }

  core::LocalDaemon bareCalls(&bare);
  auto baseline = [&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      auto st = bare.Status(ctx);
      auto dev = bareCalls.Device(ctx);
      auto pr = bare.GetPrefs(ctx);
      auto ps = bareCalls.Profiles(ctx);
      bench::DoNotOptimize(st && dev && pr && ps);
    }
  };
  auto candidate = [&](int64_t n) {
    for (int64_t i = 0; i < n; i++) bench::DoNotOptimize(app.Refresh(ctx).DevicesTotal);
  };
  // Short turns of each side, many of them, and the median of the per-turn ratios: a refresh is
  // a few large decodes on two threads (this one and the server's), whose time moves with what
  // else the machine runs; a turn of three refreshes meets the same machine on both sides, where
  // second-long runs of each did not.
  constexpr int kTurns = 21, kPerTurn = 3;
  auto timed = [](const std::function<void(int64_t)>& op) {
    return [op] {
      auto t0 = std::chrono::steady_clock::now();
      op(kPerTurn);
      return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                 .count() /
             kPerTurn;
    };
  };
  baseline(kPerTurn);  // warm both sides' caches and the allocator
  candidate(kPerTurn);
  const auto res = bench::AlternateRounds(kTurns, timed(candidate), timed(baseline));
  const bool ok = bench::Report("Refresh, 10,000 peers", "ms", res.candidate / 1e6,
                                res.baseline / 1e6, res.ratio, true, 1.25);
  (void)srv.Close();
  serve.join();
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
