// An in-memory daemon side for the serve commands' tests, and a harness that runs one command.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/io/io.h"
#include "base/json/json.h"
#include "client/local/local.h"
#include "cmd/larkspire/cli/serve.h"

namespace cmd::larkspire::cli {

using vav::ServeConfig;

// SetServeConfig returns this for a stale etag. It carries the PreconditionsFailedError type, so
// code that tests for that type sees a lost race.
inline const base::Error& kPrecondition = base::Sentinel(
    base::MakeError<client::local::PreconditionsFailedError>(base::NewError("etag mismatch")));

class fakeWatcher final : public serveBusWatcher {
 public:
  explicit fakeWatcher(std::deque<vav::Notify> q) : q_(std::move(q)) {}
  // Hands out the queued notifications in order, then ErrEOF once the queue is empty, so a loop
  // waiting on the bus ends with an error and cannot hang a test.
  base::Result<vav::Notify> Next() override {
    if (q_.empty()) return base::Unexpected(base::json::ErrEOF);
    auto n = q_.front();
    q_.pop_front();
    return n;
  }
  base::Error Close() override { return nullptr; }

 private:
  std::deque<vav::Notify> q_;
};

// The daemon side the serve commands talk to, in memory.
class fakeClient final : public localServeClient {
 public:
  ServeConfig config;
  std::string etag = "v1";
  vav::Prefs prefs;
  vav::ipnstate::Status status;
  client::local::QueryFeatureResponse feature{
      .Complete = true, .Text = "", .URL = "", .ShouldWait = false};
  std::deque<vav::Notify> bus;
  int sets = 0, edits = 0;
  std::vector<std::string> counters;
  // Runs before the etag comparison, so a test can change etag here and make the pending write
  // lose.
  std::function<void()> beforeSet;  // a concurrent writer

  fakeClient() {
    status.BackendState = "Running";
    status.Self = std::make_shared<vav::ipnstate::PeerStatus>();
    status.Self->DNSName = "node-a.example.ts.net.";
    // Only "https" is granted. With these defaults CheckFunnelAccess gets past the HTTPS check and
    // stops at the missing "funnel" attribute.
    status.Self->CapMap["https"] = std::nullopt;
    status.LarkspireIPs = std::vector{*base::netip::ParseAddr("100.64.0.1")};
    status.CurrentLarknet = std::make_shared<vav::ipnstate::LarknetStatus>();
    status.CurrentLarknet->RurerUZOSuffix = "example.ts.net";
  }
  // Applies AdvertiseServices only, and only when its mask bit is set. The call is counted either
  // way.
  base::Result<vav::Prefs> EditPrefs(const base::Context&, const vav::MaskedPrefs& mp) override {
    edits++;
    if (mp.AdvertiseServicesSet) prefs.AdvertiseServices = mp.AdvertiseServices;
    return prefs;
  }
  base::Result<vav::Prefs> GetPrefs(const base::Context&) override { return prefs; }
  base::Result<ServeConfig> GetServeConfig(const base::Context&) override {
    // A clone keeps a command's edits out of the stored record until SetServeConfig accepts them.
    auto c = *config.Clone();
    c.ETag = etag;
    return c;
  }
  base::Error IncrementCounter(const base::Context&, std::string_view n, int64_t) override {
    counters.push_back(std::string(n));
    return nullptr;
  }
  base::Result<client::local::QueryFeatureResponse> QueryFeature(const base::Context&,
                                                                 std::string_view) override {
    return feature;
  }
  base::Error SetServeConfig(const base::Context&, const ServeConfig* sc) override {
    if (beforeSet) beforeSet();
    // An empty ETag skips the check and overwrites unconditionally. A record read at "v1" is
    // refused once etag has moved on, leaving config and sets as they were.
    if (!sc->ETag.empty() && sc->ETag != etag) return kPrecondition;
    sets++;
    config = *sc->Clone();
    // sets is already incremented, so the first accepted write yields "v2", distinct from the
    // initial "v1".
    etag = "v" + std::to_string(sets + 1);
    return nullptr;
  }
  base::Result<vav::ipnstate::Status> StatusWithoutPeers(const base::Context&) override {
    return status;
  }
  base::Result<std::unique_ptr<serveBusWatcher>> WatchVAVBus(const base::Context&,
                                                             vav::NotifyWatchOpt) override {
    // The watcher gets its own copy of bus, so a second watch replays the notifications from the
    // start.
    return std::unique_ptr<serveBusWatcher>(new fakeWatcher(bus));
  }
};

// Calls share lc, the buffers and the prompt count, so output and state build up when one harness
// runs several commands.
struct Harness {
  std::shared_ptr<fakeClient> lc = std::make_shared<fakeClient>();
  base::io::Buffer out, err, flagOut;
  int prompts = 0;
  bool answer = true;

  base::Error operator()(serveMode mode, std::vector<std::string> args) {
    auto env = std::make_shared<serveEnv>();
    env->lc = lc;
    env->testStdout = &out;
    env->testStderr = &err;
    env->testFlagOut = &flagOut;
    // The hook captures this, so the harness must stay alive and in place while the command runs.
    env->testPrompt = [this](std::string_view, bool) {
      prompts++;
      return answer;
    };
    auto cmd = newServeV2Command(env, mode);
    if (base::Error e = cmd->Parse(args)) return e;
    return cmd->Run(base::Background());
  }
  std::string J() const { return *base::json::Marshal(lc->config); }
};

// Maps success to "", so a test can compare success and failure with one string check.
inline std::string errText(const base::Error& e) { return e ? e.String() : ""; }

}  // namespace cmd::larkspire::cli
