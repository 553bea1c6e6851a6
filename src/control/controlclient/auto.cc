/*
 * Drives login, the streaming map poll and one-shot map updates from three threads that share
 * state under mu_ and sleep on two cancellable contexts. Login, SetPaused and the setters change
 * state first, then cancel a context or post to updateCh_, and the woken routine reads the state
 * again. A finished login renews the map context, which sends mapRoutine into its poll. Results
 * leave through sendStatus and deliverUpdate, which both run the observer on observerQueue_.
 * Release mu_ before calling sendStatus, updateControl or restartMap, because they lock it
 * themselves.
 */
#include "control/controlclient/auto.h"

#include <atomic>

#include "control/controlknobs/controlknobs.h"
#include "health/tracker.h"
#include "util/clientmetric/clientmetric.h"

namespace control::controlclient {

namespace {

struct autoMetrics {
  util::clientmetric::Metric* queued =
      util::clientmetric::NewCounter("controlclient_auto_status_queued");
  util::clientmetric::Metric* skippable =
      util::clientmetric::NewCounter("controlclient_auto_status_queue_skippable");
  util::clientmetric::Metric* skipped =
      util::clientmetric::NewCounter("controlclient_auto_status_queue_skipped");
};

// The function-local static builds the counters on first use, so a caller in another static
// initializer still finds them ready.
autoMetrics& metrics() {
  static autoMetrics m;
  return m;
}
// Calls metrics() during static initialization, so the counters exist before the first status is
// queued.
[[maybe_unused]] const autoMetrics& registeredAtStart = metrics();

// Update generations, shared by every client of the process.
std::atomic<int64_t> updateGen{0};

constexpr base::Duration kMaxBackoff = 30 * base::Second;
constexpr base::Duration kMaxRetryAfter = 300 * base::Second;
constexpr base::Duration kUpdateDeadline = 2 * base::Second;

const rateLimitError* asRateLimit(const base::Error& err) { return base::As<rateLimitError>(err); }

}  // namespace

// The map poll's receiver: hands full maps and incremental updates to the observer.
class Auto::mapRoutineState : public NetmapUpdater,
                              public NetmapDeltaUpdater,
                              public PacketFilterUpdater,
                              public UserProfileUpdater {
 public:
  // Keeps a raw pointer to the Backoff on mapRoutine's stack; both objects live there, and this
  // one is declared after it.
  mapRoutineState(Auto* c, util::backoff::Backoff* bo) : c_(c), bo_(bo) {}

  void UpdateFullNetmap(std::shared_ptr<const types::netmap::NetworkMap> nm) override {
    bool loggedIn;
    {
      // inMapPoll_ has to be true before sendStatus below, which drops the map when the flag is
      // false. The block ends first because sendStatus takes mu_ again.
      std::lock_guard l(c_->mu_);
      c_->inMapPoll_ = true;
      loggedIn = c_->loggedIn_;
      c_->logf_("[v1] mapRoutine: netmap received: loggedIn=%v inMapPoll=true", loggedIn);
      bo_->Reset();
    }
    if (loggedIn) c_->sendStatus("mapRoutine-got-netmap", nullptr, "", std::move(nm));
  }
  bool UpdateNetmapDelta(const std::vector<types::netmap::NodeMutation>& muts) override {
    // The mutations are captured by value because the closure can outlive this call: after a
    // timeout it may still be waiting on the observer queue.
    return c_->deliverUpdate<NetmapDeltaUpdater>(
        [muts](NetmapDeltaUpdater& u) { return u.UpdateNetmapDelta(muts); });
  }
  bool UpdatePacketFilter(const types::views::Slice<larkcfg::FilterRule>& rules,
                          const std::vector<wgengine::filter::filtertype::Match>& m) override {
    return c_->deliverUpdate<PacketFilterUpdater>(
        [rules, m](PacketFilterUpdater& u) { return u.UpdatePacketFilter(rules, m); });
  }
  bool UpdateUserProfiles(
      const std::map<larkcfg::UserID, larkcfg::UserProfileView>& profiles) override {
    return c_->deliverUpdate<UserProfileUpdater>(
        [profiles](UserProfileUpdater& u) { return u.UpdateUserProfiles(profiles); });
  }

 private:
  Auto* c_;
  util::backoff::Backoff* bo_;
};

// Asks the observer to take an incremental update and waits for its answer. U picks the optional
// interface to look for. The call goes through observerQueue_, so it stays in order with the
// statuses queued before it. False covers a client that is not in a map poll, an observer without
// U, a refusal, a timeout and a cancelled map context.
template <class U, class F>
bool Auto::deliverUpdate(F&& fn) {
  U* target = nullptr;
  base::Context mapCtx;
  {
    std::lock_guard l(mu_);
    if (!loggedIn_ || !inMapPoll_ || !observer_) return false;
    target = dynamic_cast<U*>(observer_);
    // The context is copied under mu_ because cancelMapCtxLocked replaces the member. Pausing,
    // logging in or shutting down cancels this copy and ends the wait below.
    mapCtx = mapCtx_;
  }
  if (!target) return false;
  auto [ctx, cancel] = base::WithTimeout(mapCtx, kUpdateDeadline, *clock_);
  // With room for one value, an answer that comes after the deadline can be stored without a
  // receiver. The closure holds its own channel handle, so it doesn't depend on this stack frame.
  base::Chan<bool> result(1);
  observerQueue_.Add(
      [target, result, fn = std::forward<F>(fn)]() mutable { result.TrySend(fn(*target)); });
  bool ok = false;
  base::Select(base::Recv(result, [&](bool v, bool) { ok = v; }), base::OnDone(ctx, [] {}));
  cancel();
  return ok;
}

base::Result<std::unique_ptr<Auto>> Auto::newNoStart(const Options& opts) {
  auto direct = Direct::NewDirect(opts);
  if (!direct) return base::Unexpected(direct.error());
  std::unique_ptr<Auto> c(new Auto());
  c->direct_ = std::move(*direct);
  c->logf_ = opts.Logf ? opts.Logf : types::logger::Logf();
  c->clock_ = opts.Clock ? opts.Clock : &base::RealClock();
  c->observer_ = opts.Observer;
  c->shutdownFn_ = opts.Shutdown;
  std::tie(c->authCtx_, c->authCancel_) = base::WithCancel(base::Background());
  std::tie(c->mapCtx_, c->mapCancel_) = base::WithCancel(base::Background());
  return c;
}

base::Result<std::unique_ptr<Auto>> Auto::New(const Options& opts) {
  auto c = newNoStart(opts);
  if (!c) return c;
  // Pausing comes before start so that each routine stops at its first waitUnpause instead of
  // contacting the server.
  if (opts.StartPaused) (*c)->SetPaused(true);
  if (!opts.SkipStartForTests) (*c)->start();
  return c;
}

Auto::~Auto() { Shutdown(); }

void Auto::start() {
  std::lock_guard l(mu_);
  // Refusing after Shutdown matters: Shutdown has already decided whether to join, so threads
  // created now would never be joined.
  if (started_ || closed_) return;
  started_ = true;
  authThread_ = std::thread([this] { authRoutine(); });
  mapThread_ = std::thread([this] { mapRoutine(); });
  updateThread_ = std::thread([this] { updateRoutine(); });
}

// Blocks while the client is paused. True tells the routine to run another pass, false tells it to
// exit because the client is closed.
bool Auto::waitUnpause(const std::string& routineLogName) {
  base::Chan<bool> ch(1);
  {
    std::lock_guard l(mu_);
    if (!paused_ || closed_) return !closed_;
    // Registered under the same lock as the paused_ check, so SetPaused(false) cannot slip in
    // between and leave this waiter asleep.
    unpauseWaiters_.push_back(ch);
  }
  logf_("%s: awaiting unpause", routineLogName);
  return ch.Recv().value_or(false);
}

// Marks the server's view of this node as out of date and wakes updateRoutine.
void Auto::updateControl() {
  int64_t gen = ++updateGen;
  {
    std::lock_guard l(mu_);
    // The generation is drawn before the lock, so two callers can arrive in reverse order. If 8 is
    // stored first, the caller holding 7 returns here, and the newer call does the waking.
    if (gen < lastUpdateGen_) return;
    lastUpdateGen_ = gen;
  }
  // The channel holds one token, so a burst of changes folds into one wake-up. A full channel
  // loses nothing, because updateRoutine reads lastUpdateGen_ rather than counting tokens.
  updateCh_.TrySend(std::monostate{});
}

void Auto::restartMap() {
  bool synced;
  {
    std::lock_guard l(mu_);
    cancelMapCtxLocked();
    synced = inMapPoll_;
  }
  logf_("[v1] restartMap: synced=%v", synced);
  updateControl();
}

// Cancels the current auth context and installs a fresh one for the next pass. Once closed_ is set
// no new one is made, so the member stays cancelled and a routine that picks it up cannot block on
// it.
void Auto::cancelAuthCtxLocked() {
  mu_.AssertHeld();
  if (authCancel_) authCancel_();
  if (!closed_) std::tie(authCtx_, authCancel_) = base::WithCancel(base::Background());
}

void Auto::cancelMapCtxLocked() {
  mu_.AssertHeld();
  if (mapCancel_) mapCancel_();
  if (!closed_) std::tie(mapCtx_, mapCancel_) = base::WithCancel(base::Background());
}

// Sleeps for the delay the server asked for, or until ctx ends. err must hold a rateLimitError,
// since the result of asRateLimit is used without a null check; callers test it first.
void Auto::waitRetryAfter(const base::Context& ctx, const std::string& routineLogName,
                          const base::Error& err) {
  const rateLimitError* rle = asRateLimit(err);
  // The cap is applied before the message is logged and the timer is made, so both use it: a delay
  // of 600 s is logged and waited as 300 s.
  if (rle->retryAfter > kMaxRetryAfter) rle->retryAfter = kMaxRetryAfter;
  logf_("%s: %s", routineLogName, rle->Message());
  base::Timer t = clock_->NewTimer(rle->retryAfter);
  base::Select(base::Recv(t.C(), [](base::Time, bool) {}), base::OnDone(ctx, [] {}));
  t.Stop();
}

void Auto::authRoutine() {
  util::backoff::Backoff bo("authRoutine", logf_, kMaxBackoff);
  health::Tracker* ht = direct_->healthTracker();
  while (waitUnpause("authRoutine")) {
    base::Context ctx;
    std::shared_ptr<LoginGoal> goal;
    bool loggedIn;
    {
      std::lock_guard l(mu_);
      // Context and goal are read under one lock. Login replaces both under that lock, so a goal
      // is never paired with the context of a later Login.
      ctx = authCtx_;
      goal = loginGoal_;
      loggedIn = loggedIn_;
      if (goal) {
        logf_("[v1] authRoutine: loggedIn=%v; wantLoggedIn=%v", loggedIn, true);
      } else {
        logf_("[v1] authRoutine: loggedIn=%v; goal=nil paused=%v", loggedIn, paused_);
      }
    }
    if (!goal) {
      if (ht) ht->SetAuthRoutineInError(nullptr);
      // Nothing to do until Login or a pause cancels this context. The next pass then reads the
      // goal again.
      ctx.Wait();
      logf_("[v1] authRoutine: context done.");
      continue;
    }
    std::string step = goal->url.empty() ? "TryLogin" : "WaitLoginURL";
    base::Result<std::string> url = goal->url.empty() ? direct_->TryLogin(ctx, goal->flags)
                                                      : direct_->WaitLoginURL(ctx, goal->url);
    if (!url) {
      base::Error err = url.error();
      if (ht) ht->SetAuthRoutineInError(err);
      logf_("[v1] %s: %v", step, err);
      // A cancelled context means the attempt was abandoned by a pause, a new Login, a logout or
      // shutdown, so its error is not shown to the observer.
      if (!ctx.Err()) sendStatus("authRoutine-report", err, "", nullptr);
      if (asRateLimit(err)) {
        waitRetryAfter(ctx, "authRoutine", err);
      } else {
        bo.BackOff(ctx, err);
      }
      continue;
    }
    if (!url->empty()) {
      if (direct_->panicOnUse()) base::Fatal("tainted client");
      {
        std::lock_guard l(mu_);
        // Pointer comparison detects a Login that came in during the request; its newer goal must
        // not be overwritten by this URL. Otherwise the goal becomes one with a URL, and the next
        // pass calls WaitLoginURL instead of TryLogin.
        if (loginGoal_ == goal) {
          loginGoal_ = std::make_shared<LoginGoal>(LoginGoal{.flags = 0, .url = *url});
        }
      }
      sendStatus("authRoutine-url", nullptr, *url, nullptr);
      // Getting back the URL that was already being waited on is treated as a failure, so the loop
      // backs off instead of spinning.
      if (*url == goal->url) {
        bo.BackOff(ctx, base::NewError("login URL not changing"));
      } else {
        bo.BackOff(ctx, nullptr);
      }
      continue;
    }
    if (ht) ht->SetAuthRoutineInError(nullptr);
    bool success = false;
    {
      std::lock_guard l(mu_);
      // An empty URL means the login is complete, but it counts only if the goal is still the one
      // this pass started with. Both fields change together, so AuthCantContinue doesn't see a
      // state in between.
      if (loginGoal_ == goal) {
        loggedIn_ = true;
        loginGoal_.reset();
        success = true;
      }
    }
    if (success) {
      sendStatus("authRoutine-success", nullptr, "", nullptr);
      // mapRoutine may be asleep on the old map context. Cancelling it after loggedIn_ is set
      // makes the next pass start polling.
      restartMap();
    }
    bo.BackOff(ctx, nullptr);
  }
  logf_("authRoutine: exiting");
}

void Auto::mapRoutine() {
  util::backoff::Backoff bo("mapRoutine", logf_, kMaxBackoff);
  health::Tracker* ht = direct_->healthTracker();
  mapRoutineState mrs(this, &bo);
  while (waitUnpause("mapRoutine")) {
    base::Context ctx;
    bool loggedIn;
    {
      std::lock_guard l(mu_);
      ctx = mapCtx_;
      loggedIn = loggedIn_;
      logf_("[v1] mapRoutine: loggedIn=%v", loggedIn);
    }
    if (!loggedIn) {
      {
        std::lock_guard l(mu_);
        inMapPoll_ = false;
      }
      // Logged out: sleeps until restartMap or another caller cancels the map context, then checks
      // loggedIn_ again.
      ctx.Wait();
      logf_("[v1] mapRoutine: context done.");
      continue;
    }
    if (ht) ht->SetOutOfPollNetMap();
    // Runs the streaming poll, with mrs receiving what it delivers. The call returns when the
    // stream ends, and the code below decides whether to report that and how long to wait.
    base::Error err = direct_->sendMapRequest(ctx, true, &mrs);
    if (ht) ht->SetOutOfPollNetMap();
    bool paused;
    {
      std::lock_guard l(mu_);
      inMapPoll_ = false;
      paused = paused_;
    }
    // A pause cancels the poll on purpose, so its error is neither reported nor counted towards
    // the backoff, and the poll after resuming starts without delay.
    if (paused) {
      bo.Reset();
      logf_("mapRoutine: paused");
    } else {
      // Rate-limit errors skip the backoff because waitRetryAfter below already waits for the
      // server's own delay.
      if (!asRateLimit(err)) bo.BackOff(ctx, err);
      logf_("[v1] %s: %v", "PollNetMap", err);
      base::Error wrapped = base::Errorf("%s: %w", "PollNetMap", err);
      if (!ctx.Err()) sendStatus("mapRoutine1", wrapped, "", nullptr);
    }
    if (asRateLimit(err)) waitRetryAfter(ctx, "mapRoutine", err);
  }
  logf_("mapRoutine: exiting");
}

void Auto::updateRoutine() {
  util::backoff::Backoff bo("updateRoutine", logf_, kMaxBackoff);
  int64_t lastSuccessfulGen = 0;
  while (waitUnpause("updateRoutine")) {
    base::Context ctx;
    int64_t gen;
    bool due;
    {
      std::lock_guard l(mu_);
      ctx = mapCtx_;
      // Read before the request goes out. If generation 5 is being sent when a change makes it 6,
      // success records 5, and the next pass finds 6 still due.
      gen = lastUpdateGen_;
      due = gen > 0 && gen != lastSuccessfulGen && loggedIn_;
    }
    if (!due) {
      // A token left over from work already done costs one extra pass. The context wakes the loop
      // for a pause, a login or shutdown.
      base::Select(base::Recv(updateCh_, [](std::monostate, bool) {}), base::OnDone(ctx, [] {}));
      continue;
    }
    base::Time t0 = clock_->Now();
    base::Error err = direct_->sendMapRequest(ctx, false, nullptr);
    base::Duration d = clock_->Since(t0).Round(base::Millisecond);
    if (err) {
      if (!ctx.Err()) logf_("lite map update error after %v: %v", d, err);
      if (asRateLimit(err)) {
        waitRetryAfter(ctx, "updateRoutine", err);
      } else {
        bo.BackOff(ctx, err);
      }
      // lastSuccessfulGen is unchanged here, so the next pass is still due and retries without
      // needing a new token.
      continue;
    }
    bo.BackOff(ctx, nullptr);
    logf_("[v1] successful lite map update in %v", d);
    lastSuccessfulGen = gen;
  }
  logf_("updateRoutine: exiting");
}

bool Auto::canSkipStatus(const Status* s, const Status* newest) {
  // A status is not skipped in favour of itself, so the newest one in the queue still reaches the
  // observer.
  if (!s || !newest || s == newest) return false;
  // Errors and login URLs must be seen even when something newer is queued; a map is a full
  // snapshot that a later one replaces.
  if (s->Err || !s->URL.empty()) return false;
  if (!types::persist::Equals(s->Persist.get(), newest->Persist.get())) return false;
  if (s->LoggedIn != newest->LoggedIn || s->InMapPoll != newest->InMapPoll) return false;
  if (s->URL != newest->URL) return false;
  return s->NetMap && newest->NetMap;
}

// Builds a Status from the current state and queues it for the observer. The map and persisted
// state are attached only while logged in and in a map poll.
void Auto::sendStatus(const std::string& who, base::Error err, const std::string& url,
                      std::shared_ptr<const types::netmap::NetworkMap> nm) {
  bool loggedIn, inMapPoll, hasGoal;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    loggedIn = loggedIn_;
    inMapPoll = inMapPoll_;
    hasGoal = loginGoal_ != nullptr;
  }
  logf_("[v1] sendStatus: %s: loggedIn=%v inMapPoll=%v", who, loggedIn, inMapPoll);
  PersistView p;
  if (nm && loggedIn && inMapPoll) {
    p = direct_->GetPersist();
  } else {
    nm.reset();
  }
  auto s = std::make_shared<Status>(Status{.Err = std::move(err),
                                           .URL = url,
                                           .LoggedIn = loggedIn && !hasGoal,
                                           .InMapPoll = inMapPoll,
                                           .NetMap = std::move(nm),
                                           .Persist = std::move(p)});
  if (!observer_) return;
  {
    std::lock_guard l(lastStatusMu_);
    // Stored before the closure is queued, so a status that is about to run can already see that a
    // newer one follows it.
    lastStatus_ = s;
  }
  metrics().queued->Add(1);
  observerQueue_.Add([this, s] {
    {
      std::lock_guard l(mu_);
      // Checked again at delivery time, since the client may have closed while this status was
      // queued.
      if (closed_) return;
    }
    std::shared_ptr<Status> newest;
    {
      std::lock_guard l(lastStatusMu_);
      newest = lastStatus_;
    }
    if (canSkipStatus(s.get(), newest.get())) {
      metrics().skippable->Add(1);
      controlknobs::Knobs* k = direct_->controlKnobs();
      if (!k || !k->DisableSkipStatusQueue.load()) {
        metrics().skipped->Add(1);
        return;
      }
    }
    Status copy = *s;
    // Called with neither mutex held, so the observer can call back into the client.
    observer_->SetControlClientStatus(this, copy);
    std::lock_guard l(lastStatusMu_);
    // Clears the slot only if nothing newer has replaced it, which stops a delivered status from
    // keeping its network map alive.
    if (lastStatus_ == s) lastStatus_.reset();
  });
}

void Auto::Login(LoginFlags flags) {
  logf_("client.Login(%v)", flags);
  std::lock_guard l(mu_);
  if (closed_) return;
  if (direct_->panicOnUse()) base::Fatal("tainted client");
  // The goal is set before the contexts are cancelled, all under mu_, so authRoutine wakes to the
  // new goal. Another Login with the same flags still makes a new pointer, which voids the attempt
  // in flight.
  loginGoal_ = std::make_shared<LoginGoal>(LoginGoal{.flags = flags});
  cancelMapCtxLocked();
  cancelAuthCtxLocked();
}

base::Error Auto::Logout(const base::Context& ctx) {
  logf_("client.Logout()");
  {
    std::lock_guard l(mu_);
    loginGoal_.reset();
    if (closed_) return base::NewError("client closed");
    if (direct_->panicOnUse()) base::Fatal("tainted client");
  }
  // The request runs without mu_, so the routines are not held up by it. If it fails, loggedIn_
  // keeps its value, although the login goal is already gone.
  if (base::Error err = direct_->TryLogout(ctx)) return err;
  {
    std::lock_guard l(mu_);
    loggedIn_ = false;
    cancelAuthCtxLocked();
    cancelMapCtxLocked();
  }
  sendStatus("authRoutine-wantout", nullptr, "", nullptr);
  return nullptr;
}

void Auto::SetPaused(bool paused) {
  std::lock_guard l(mu_);
  if (paused == paused_ || closed_) return;
  logf_("setPaused(%v)", paused);
  paused_ = paused;
  if (paused) {
    // Cancelling breaks the routines out of requests and sleeps so that they come back to
    // waitUnpause. Fresh contexts are installed at once, ready for the resume.
    cancelMapCtxLocked();
    cancelAuthCtxLocked();
    return;
  }
  for (auto& ch : unpauseWaiters_) ch.TrySend(true);
  unpauseWaiters_.clear();
}

bool Auto::AuthCantContinue() {
  std::lock_guard l(mu_);
  // True with no goal or while the user must finish at a URL. A goal without a URL gives false,
  // because authRoutine can still make progress alone.
  return !loggedIn_ && (!loginGoal_ || !loginGoal_->url.empty());
}

bool AuthCantContinue(Client* c) { return !c || c->AuthCantContinue(); }

void Auto::SetHostinfo(const larkcfg::Hostinfo* hi) {
  if (!hi) base::Fatal("nil Hostinfo");
  // A lite update is requested only when Direct's setter returns true; the setters below follow
  // the same pattern, except the disco key, which requests one every time.
  if (direct_->SetHostinfo(hi)) updateControl();
}

void Auto::SetNetInfo(const larkcfg::NetInfo* ni) {
  if (!ni) base::Fatal("nil NetInfo");
  if (direct_->SetNetInfo(ni)) updateControl();
}

void Auto::SetLKAHead(const std::string& head) {
  if (direct_->SetLKAHead(head)) updateControl();
}

void Auto::SetIPForwardingBroken(bool broken) {
  if (direct_->SetIPForwardingBroken(broken)) updateControl();
}

void Auto::UpdateEndpoints(const std::vector<larkcfg::Endpoint>& endpoints) {
  if (direct_->newEndpoints(endpoints)) updateControl();
}

void Auto::SetDiscoPublicKey(const types::key::DiscoPublic& key) {
  direct_->SetDiscoPublicKey(key);
  updateControl();
}

base::Error Auto::SendAuditLog(const base::Context& ctx, const larkcfg::AuditLogRequest& req) {
  return direct_->sendAuditLog(ctx, req);
}

// Stops everything once; later calls, including the destructor's, return early. It must not run on
// one of the three routine threads, since a thread cannot join itself.
void Auto::Shutdown() {
  bool started;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    logf_("client.Shutdown ...");
    // Set before the cancels below so that they create no fresh contexts, and waitUnpause returns
    // false from here on.
    closed_ = true;
    started = started_;
    observerQueue_.Shutdown();
    cancelAuthCtxLocked();
    cancelMapCtxLocked();
    for (auto& ch : unpauseWaiters_) ch.TrySend(false);
    unpauseWaiters_.clear();
  }
  if (shutdownFn_) shutdownFn_();
  // A client that never started has no routines to wait for.
  if (started) {
    authThread_.join();
    mapThread_.join();
    updateThread_.join();
  }
  // Closed after the joins because the routines use direct_ until they exit.
  direct_->Close();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
  // Gives a callback that is already running up to 5 s to finish.
  observerQueue_.ShutdownAndWait(ctx);
  cancel();
  logf_("Client.Shutdown done.");
}

}  // namespace control::controlclient
