/*
 * Runs one loop that sends reports and fetches configurations, each on its own due time, and
 * sleeps until the earlier one. A fetch waits until a report has gone through for the current node
 * key, and an applied configuration can change the poll interval, move the agent to another Panel
 * address and make a new report due. Other threads reach the loop only through two one-slot
 * channels and an atomically swapped client, so the schedule itself needs no lock.
 */
#include "panel/bwconfig/agent.h"

#include <algorithm>

namespace panel::bwconfig {

namespace {

constexpr base::Duration kDefaultReportEvery = 60 * base::Second;
constexpr base::Duration kDefaultIdleWait = 2 * base::Second;
constexpr base::Duration kStartPoll = 30 * base::Second;
// Until a report has gone through for the current node key, reports are retried this often.
constexpr base::Duration kFirstReportRetry = 5 * base::Second;
// Covers gathering the connections and service health as well as the request, since all of them
// get the same limited context.
constexpr base::Duration kReportTimeout = 20 * base::Second;
// The longest poll interval a duration holds; a larger poll_seconds would wrap around.
constexpr int64_t kMaxPollSeconds = base::kMaxDuration / base::Second;

}  // namespace

// Every public method calls this first, so whichever comes first does the work, once. Client and
// Backend are read here, so they must be set before that; a later change to the Client field has
// no effect.
void Agent::setup() {
  once_.Do([this] {
    poke_ = base::Chan<bool>(1);
    reportCh_ = base::Chan<bool>(1);
    client_.Store(std::make_shared<const bwconfig::Client>(Client));
    since_ = base::Time::Unix(clock().Now().Unix(), 0);
    // Totals at the agent's start. Reports send the difference, so with 100 bytes here and 350
    // later, 250 are reported for the time since since_.
    if (auto* tc = dynamic_cast<TrafficCounter*>(Backend)) base_ = tc->TrafficTotals();
  });
}

void Agent::Poke() {
  setup();
  poke_.TrySend(true);
}

void Agent::ReportNow() {
  setup();
  reportCh_.TrySend(true);
}

std::shared_ptr<const bwconfig::Client> Agent::CurrentClient() {
  setup();
  return client_.Load();
}

void Agent::Run(const base::Context& ctx) {
  setup();
  base::Clock& clk = clock();
  const base::Duration every = ReportEvery > base::Duration() ? ReportEvery : kDefaultReportEvery;
  const base::Duration idle = IdleWait > base::Duration() ? IdleWait : kDefaultIdleWait;
  base::Duration poll = kStartPoll;
  std::string etag, lastKey, lastLogged;
  bool reported = false;  // a report went through for lastKey
  base::Time nextReport = clk.Now(), nextFetch = nextReport;

  // Logs an error only when its text differs from the last one logged.
  auto logError = [&](std::string_view prefix, const base::Error& err) {
    std::string text = std::string(prefix) + ": " + err.String();
    if (text == lastLogged) return;
    lastLogged = text;
    Logf("ostrel: %s", text);
  };

  while (!ctx.Err()) {
    base::Duration wait = idle;
    if (std::string key = Backend->NodeKey(); !key.empty()) {
      // A new key makes the node start over: both due times become now, and fetching stops until a
      // report under this key succeeds.
      if (key != lastKey) {
        lastKey = key;
        nextReport = nextFetch = clk.Now();
        reported = false;
      }
      if (!clk.Now().Before(nextReport)) {
        nextReport = clk.Now().Add(every);
        base::Error err = report(ctx, key);
        // A call cut short by the end of the context is not logged as a failure.
        if (ctx.Err()) return;
        if (err) {
          logError("report", err);
          // Takes the shorter of the two intervals: 5 s when reports run every 60 s, but 2 s if
          // ReportEvery is 2 s.
          if (!reported) nextReport = clk.Now().Add(std::min(every, kFirstReportRetry));
        } else {
          reported = true;
        }
      }
      if (!reported) {
        // Ties the fetch to the next report attempt, which also overrides a Poke. Once that report
        // succeeds, the fetch is already due and runs in the same pass.
        nextFetch = nextReport;
      } else if (!clk.Now().Before(nextFetch)) {
        auto got = CurrentClient()->Config(ctx, etag);
        if (ctx.Err()) return;
        if (!got) {
          logError("engine config", got.error());
        } else if (got->config) {
          const EngineConfig& cfg = *got->config;
          // On failure the old etag is kept, so the next poll does not claim to have this
          // configuration. The etag moves on only after Apply has succeeded.
          if (base::Error err = Backend->Apply(cfg)) {
            logError("apply engine config", err);
          } else {
            followPanel(cfg.panel_url);
            // Zero or a negative value keeps the interval used so far.
            if (cfg.poll_seconds > 0) {
              poll = std::min(cfg.poll_seconds, kMaxPollSeconds) * base::Second;
            }
            nextReport = clk.Now();
            etag = got->etag;
          }
        }
        // Set after every attempt, including failed ones, so errors are retried at the poll
        // interval and not in a tight loop.
        nextFetch = clk.Now().Add(poll);
      }
      base::Time next = nextFetch.Before(nextReport) ? nextFetch : nextReport;
      // An overdue time would give a negative wait; it becomes zero, which takes the branch below
      // that does not sleep.
      wait = std::max(next.Sub(clk.Now()), base::Duration());
    }

    auto onReport = base::Recv(reportCh_, [&](bool, bool) { nextReport = clk.Now(); });
    auto onPoke = base::Recv(poke_, [&](bool, bool) { nextFetch = clk.Now(); });
    if (wait <= base::Duration()) {
      // Due now: take a pending request or the end of the context, but do not wait.
      base::Select(std::move(onReport), std::move(onPoke), base::OnDone(ctx, [] {}),
                   base::Default([] {}));
      continue;
    }
    base::Timer t = clk.NewTimer(wait);
    base::Select(base::Recv(t.C(), [](base::Time, bool) {}), std::move(onReport), std::move(onPoke),
                 base::OnDone(ctx, [] {}));
    t.Stop();
  }
}

base::Error Agent::report(const base::Context& ctx, const std::string& nodeKey) {
  auto [limited, cancel] = base::WithTimeout(ctx, kReportTimeout);
  bwconfig::Report r;
  r.node_key = nodeKey;
  r.app_version = AppVersion;
  r.os_version = OSVersion;
  r.connections = Backend->Connections(limited);
  r.services = Backend->Health(limited);
  if (auto* cr = dynamic_cast<CertificateReporter*>(Backend)) r.certificate = cr->Certificate();
  if (auto* tc = dynamic_cast<TrafficCounter*>(Backend)) {
    bwconfig::TrafficTotals d = tc->TrafficTotals().sub(base_);
    r.traffic = Traffic{since_, d.DirectTx, d.DirectRx, d.RelayedTx, d.RelayedRx};
  }
  // Held back until the Panel has accepted the report. After a failed report it is not called, so
  // the backend does not take the SSH state as delivered.
  std::function<void()> commit;
  if (auto* sr = dynamic_cast<SSHReporter*>(Backend)) {
    auto got = sr->SSHReport();
    r.ssh = std::move(got.first);
    commit = std::move(got.second);
  }
  base::Error err = CurrentClient()->Report(limited, r);
  cancel();
  if (!err && commit) commit();
  return err;
}

void Agent::followPanel(const std::string& url) {
  auto cur = CurrentClient();
  if (url.empty() || sameOrigin(url, cur->Panel)) return;
  if (base::Error err = CheckPanel(url)) {
    Logf("ostrel: the Panel named another address; staying on %s: %v", cur->Panel, err);
    return;
  }
  // The client is copied, changed and then swapped in, never edited in place, so a caller still
  // holding the old pointer keeps a consistent one. The copy keeps the token, which is why the
  // address is checked first.
  auto next = std::make_shared<bwconfig::Client>(*cur);
  next->Panel = origin(url);  // scheme://host, no trailing "/"
  client_.Store(next);
  Logf("ostrel: the Panel moved to %s", next->Panel);
  if (OnPanelURL) OnPanelURL(next->Panel);
}

}  // namespace panel::bwconfig
