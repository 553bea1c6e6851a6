/*
 * Keeps reported facts and raised Warnables under mu_ and publishes a Change when what is visible
 * changes. Most inputs store a fact and then call selfCheckLocked, which derives the built-in
 * Warnables from the stored facts; a few act on one Warnable directly or wait for the next
 * evaluation. Raising and clearing meet in setUnhealthyLocked and setHealthyLocked, which choose
 * between publishing at once, arming a visibility timer and staying silent. Timer callbacks hold
 * weak references and take mu_ themselves. Methods ending in Locked need the caller to hold mu_,
 * and stopped_ keeps timers from being armed again once the bus client has ended.
 */
#include "health/tracker.h"

#include <cstdio>
#include <mutex>

#include "base/format.h"
#include "base/stack.h"
#include "lkd/lkd.h"
#include "util/cibuild/cibuild.h"

namespace health {

namespace {

using Lock = std::lock_guard<base::Mutex>;

constexpr base::Duration kNoiseDialRecent = 120 * base::Second;

// Installs NewTracker as the System's tracker constructor at program start.
const bool providerInstalled = [] {
  // The hook is given a bus and no clock, so a tracker made through it runs on the real one.
  lkd::SubsystemProviders().NewTracker = [](const std::shared_ptr<util::eventbus::Bus>& bus) {
    return NewTracker(bus);
  };
  return true;
}();

}  // namespace

std::string String(ReceiveFunc f) {
  switch (f) {
    case ReceiveFunc::ReceiveIPv4:
      return "ReceiveIPv4";
    case ReceiveFunc::ReceiveIPv6:
      return "ReceiveIPv6";
    case ReceiveFunc::ReceiveVARU:
      return "ReceiveVARU";
  }
  // Reached by an integer cast to the enum from outside its range: 5 gives "ReceiveFunc(5)".
  return base::Sprintf("ReceiveFunc(%d)", static_cast<int>(f));
}

// Leaves clock_, eventClient_ and changePub_ null, so an operation must test absent_ before it
// touches any of them.
Tracker::Tracker(Absent) : absent_(true) {}

Tracker::Tracker(std::shared_ptr<util::eventbus::Bus> bus, base::Clock* clock)
    : clock_(clock ? clock : &base::RealClock()) {
  eventClient_ = bus->Client("health.Tracker");
  changePub_ = util::eventbus::Publish<Change>(eventClient_);
}

Tracker::~Tracker() {
  if (absent_) return;
  // Weak references no longer lock at this point, so a callback that fires late returns without
  // touching the object.
  awaitEventClientDone();
  // Ends the monitor task too; it holds only a weak reference to this tracker.
  eventClient_->Close();
}

std::shared_ptr<Tracker> NewTracker(std::shared_ptr<util::eventbus::Bus> bus, base::Clock* clock) {
  if (!bus) base::Fatal("no eventbus set");
  // The constructor is private, which rules out make_shared. The timer and the monitor are set up
  // here and not in the constructor because a weak reference needs the shared_ptr to exist first.
  std::shared_ptr<Tracker> t(new Tracker(std::move(bus), clock));
  std::weak_ptr<Tracker> weak = t;
  {
    // The callback takes mu_ and resets timer_, so holding the lock makes it wait until timer_ has
    // been assigned.
    Lock lk(t->mu_);
    t->timer_ = t->clock_->AfterFunc(kSelfCheckPeriod, [weak] {
      if (auto t = weak.lock()) t->timerSelfCheck();
    });
  }
  // The monitor task blocks until the client ends. A strong reference held during that wait would
  // keep the tracker alive for as long as the bus is open.
  t->eventClient_->Monitor([weak](util::eventbus::Client& c) {
    c.Done().Recv();
    if (auto t = weak.lock()) t->awaitEventClientDone();
  });
  return t;
}

Tracker* OrNil(Tracker* t) {
  if (t != nullptr) return t;
  // Built on first use and never deleted, so the pointer stays valid through program shutdown.
  static Tracker* absent = new Tracker(Tracker::Absent{});
  return absent;
}

// Callers write "return nil(), value" to warn and give back the zero result in one statement.
// Outside CI the call is silent.
void Tracker::nil() const {
  if (!util::cibuild::On()) return;
  std::string msg = "## WARNING: (non-fatal) nil health.Tracker (being strict in CI):\n" +
                    base::CurrentStack(1024) + "\n";
  std::fwrite(msg.data(), 1, msg.size(), stderr);
}

void Tracker::awaitEventClientDone() {
  Lock lk(mu_);
  // Set under the same lock as the stops below, so no other operation can arm a timer in between.
  // May run twice, from the monitor and from the destructor; the second run finds no pending
  // entries.
  stopped_ = true;
  for (auto& [w, pt] : pendingVisibleTimers_) pt.timer.Stop();
  pendingVisibleTimers_.clear();
  timer_.Stop();
  warmingTimer_.Stop();
}

void Tracker::doOnceInit() {
  // Both callers run this before they use a record and without holding mu_, so the names are
  // complete before Name() can be read through a pointer this tracker handed out.
  initOnce_.Do([this] {
    for (int i = 0; i < 3; i++) {
      MagicSockReceiveFuncs[i].name_ = String(static_cast<ReceiveFunc>(i));
    }
  });
}

health::ReceiveFuncStats* Tracker::ReceiveFuncStats(ReceiveFunc f) {
  if (absent_) return nullptr;
  int i = static_cast<int>(f);
  // An enum made by a cast can hold any int, so both ends are checked before indexing.
  if (i < 0 || i >= 3)
    base::Fatal(base::Sprintf("health: receive function index %d out of range", i));
  doOnceInit();
  // Points into the tracker itself, so it must not be used after the tracker is gone.
  return &MagicSockReceiveFuncs[i];
}

// Publishing under mu_ makes events leave in the order in which the state changed.
void Tracker::publishLocked(Change c) { changePub_->Publish(std::move(c)); }

// Direct operations.

void Tracker::SetUnhealthy(const health::Warnable* w, std::optional<Args> args) {
  if (absent_) return nil();
  Lock lk(mu_);
  setUnhealthyLocked(w, std::move(args));
}

void Tracker::SetHealthy(const health::Warnable* w) {
  if (absent_) return nil();
  Lock lk(mu_);
  setHealthyLocked(w);
}

bool Tracker::IsUnhealthy(const health::Warnable* w) {
  if (absent_) return nil(), false;
  Lock lk(mu_);
  return warnableVal_.contains(w);
}

void Tracker::ProbeLocks() {
  if (absent_) return nil();
  Lock lk(mu_);
}

void Tracker::setUnhealthyLocked(const health::Warnable* w, std::optional<Args> args) {
  mu_.AssertHeld();
  if (w == nullptr) return;
  // One reading serves both BrokenSince and the wait below, so the two agree.
  base::Time now = this->now();
  base::Time start = now;
  std::optional<warningState> prev;
  if (auto it = warnableVal_.find(w); it != warnableVal_.end()) {
    // A copy, because the map entry is overwritten before the comparison needs the old state.
    prev = it->second;
    start = prev->BrokenSince;
  } else if (w != &testWarnable) {
    // test-warnable stands in only while nothing else was ever raised, so it does not count.
    warnables_.push_back(w);
  }
  warningState ws{start, std::move(args)};
  warnableVal_[w] = ws;
  // A repeat with nothing new ends here and leaves a pending timer running; otherwise frequent
  // reports would keep rebuilding it.
  if (Equal(prev ? &*prev : nullptr, &ws)) return;

  // Built once and shared with the timer callback, so a delayed event carries the record as it was
  // at the report.
  auto rec = std::make_shared<const UnhealthyState>(w->unhealthyState(ws));
  // A replaced report's pending timer would publish a stale record: retire it first.
  if (auto it = pendingVisibleTimers_.find(w); it != pendingVisibleTimers_.end()) {
    it->second.timer.Stop();
    pendingVisibleTimers_.erase(it);
  }
  if (w->IsVisible(&ws, *clock_)) {
    publishLocked(Change{.WarnableChanged = true, .Warnable = w, .UnhealthyState = rec});
    return;
  }
  // After the stop the state above is still recorded, but a delayed event is no longer scheduled.
  if (stopped_) return;
  // Stopping a timer cannot recall a callback that already waits for mu_. If timer 1 is replaced
  // by timer 2 meanwhile, callback 1 finds generation 2 in the entry and returns.
  uint64_t gen = ++timerGen_;
  std::weak_ptr<Tracker> weak = weak_from_this();
  // Counted from the first report, not this one: with a delay of 10 s and new args after 3 s, the
  // new timer waits 7 s.
  base::Duration wait = w->TimeToVisible - now.Sub(start);
  base::Timer timer = clock_->AfterFunc(wait, [weak, w, gen, rec] {
    auto t = weak.lock();
    if (!t) return;
    // Declared after t, so the lock is released first. If t is the last reference, the destructor
    // then takes mu_ without deadlock.
    Lock lk(t->mu_);
    auto it = t->pendingVisibleTimers_.find(w);
    if (it == t->pendingVisibleTimers_.end() || it->second.gen != gen) return;
    t->pendingVisibleTimers_.erase(it);
    if (!t->warnableVal_.contains(w)) return;
    t->publishLocked(Change{.WarnableChanged = true, .Warnable = w, .UnhealthyState = rec});
  });
  // The callback needs mu_, so it cannot look for this entry before it is stored, even when the
  // wait is very short.
  pendingVisibleTimers_[w] = pendingTimer{timer, gen};
}

void Tracker::setHealthyLocked(const health::Warnable* w) {
  mu_.AssertHeld();
  auto it = warnableVal_.find(w);
  if (it == warnableVal_.end()) return;
  // Copied because the visibility test below needs the state after its entry is erased.
  warningState prev = it->second;
  warnableVal_.erase(it);
  if (auto pt = pendingVisibleTimers_.find(w); pt != pendingVisibleTimers_.end()) {
    pt->second.timer.Stop();
    pendingVisibleTimers_.erase(pt);
  }
  // Clients never heard of a warning that was still pending, so its end is not announced: raised
  // with a 10 s delay and cleared after 3 s, it produces no event.
  if (w->IsVisible(&prev, *clock_)) {
    publishLocked(Change{.WarnableChanged = true, .Warnable = w});
  }
}

// A raised Warnable counts as healthy while a dependency is itself effectively unhealthy. With A
// depending on B and B on C, all raised, C hides B; B then counts as healthy, so A is shown unless
// it lists C too. Dependencies must not form a cycle, or the recursion would not end.
bool Tracker::isEffectivelyHealthyLocked(const health::Warnable* w) {
  mu_.AssertHeld();
  if (!warnableVal_.contains(w)) return true;
  for (const health::Warnable* d : w->DependsOn) {
    if (!isEffectivelyHealthyLocked(d)) return true;
  }
  return false;
}

// Inputs.

void Tracker::selfCheckLocked() {
  mu_.AssertHeld();
  if (vavState_.empty()) return;  // nothing is evaluated before the backend's first report
  updateBuiltinWarnablesLocked();
}

void Tracker::SetVAVState(std::string state, bool wantRunning) {
  if (absent_) return nil();
  Lock lk(mu_);
  // Read before the overwrite below, since warming up starts on the change from false to true.
  bool prevWantRunning = vavWantRunning_;
  vavState_ = std::move(state);
  vavWantRunning_ = wantRunning;
  if (vavState_ == "Running") {
    setHealthyLocked(&warmingUpWarnable);
  } else if (wantRunning && !prevWantRunning && vavWantRunningLastTrue_.IsZero()) {
    vavWantRunningLastTrue_ = now();
    setUnhealthyLocked(&warmingUpWarnable, std::nullopt);
    if (!stopped_) {
      // If want-running goes off and on again after 3 s, the old timer would otherwise fire 2 s
      // into the new 5 s period.
      warmingTimer_.Stop();
      std::weak_ptr<Tracker> weak = weak_from_this();
      warmingTimer_ = clock_->AfterFunc(kWarmingUpPeriod, [weak] {
        auto t = weak.lock();
        if (!t) return;
        Lock lk(t->mu_);
        t->updateWarmingUpWarnableLocked();
      });
    }
  } else if (!wantRunning) {
    // Clearing the time lets the next change to want-running start a new warming-up period.
    vavWantRunningLastTrue_ = base::Time();
  }
  selfCheckLocked();
}

void Tracker::SetAnyInterfaceUp(bool up) {
  if (absent_) return nil();
  Lock lk(mu_);
  anyInterfaceUp_.Set(up);
  selfCheckLocked();
}

// Acts on its Warnable directly, so it works before the first backend state arrives.
void Tracker::SetUDP4Unbound(bool unbound) {
  if (absent_) return nil();
  Lock lk(mu_);
  if (unbound) {
    setUnhealthyLocked(&noUDP4BindWarnable, std::nullopt);
  } else {
    setHealthyLocked(&noUDP4BindWarnable);
  }
}

void Tracker::SetAuthRoutineInError(base::Error err) {
  if (absent_) return nil();
  Lock lk(mu_);
  // Going from no error to no error changes nothing; an error that replaces another is stored and
  // evaluated.
  if (!err && !lastLoginErr_) return;
  lastLoginErr_ = std::move(err);
  selfCheckLocked();
}

void Tracker::SetLatestVersion(std::shared_ptr<const larkcfg::ClientVersion> v) {
  if (absent_) return nil();
  Lock lk(mu_);
  latestVersion_ = std::move(v);
  selfCheckLocked();
}

void Tracker::SetAutoUpdatePrefs(bool check, types::opt::Bool apply) {
  if (absent_) return nil();
  Lock lk(mu_);
  if (check == checkForUpdates_ && apply == applyUpdates_) return;
  checkForUpdates_ = check;
  applyUpdates_ = std::move(apply);
  selfCheckLocked();
}

void Tracker::SetControlHealth(std::map<larkcfg::DisplayMessageID, larkcfg::DisplayMessage> msgs) {
  if (absent_) return nil();
  Lock lk(mu_);
  // Replaces the whole set: a message missing from msgs is dropped.
  controlMessages_ = std::move(msgs);
  selfCheckLocked();
}

void Tracker::GotStreamedMapResponse() {
  if (absent_) return nil();
  Lock lk(mu_);
  lastStreamedMapResponse_ = now();
  inMapPoll_ = true;
  selfCheckLocked();
}

void Tracker::SetOutOfPollNetMap() {
  if (absent_) return nil();
  Lock lk(mu_);
  // Repeated calls keep the first end time, so they cannot stretch the grace period measured from
  // it.
  if (!inMapPoll_) return;
  inMapPoll_ = false;
  lastMapPollEndedAt_ = now();
  selfCheckLocked();
}

bool Tracker::GetInPollNetMap() {
  if (absent_) return nil(), false;
  Lock lk(mu_);
  return inMapPoll_;
}

// The request's content is not used; its arrival just prompts an evaluation.
void Tracker::NoteMapRequestHeard(const larkcfg::MapRequest&) {
  if (absent_) return nil();
  Lock lk(mu_);
  selfCheckLocked();
}

void Tracker::SetMagicSockVARUHome(larkcfg::VARURegionID region, bool homeless) {
  if (absent_) return nil();
  Lock lk(mu_);
  varuHomeRegion_ = region;
  varuHomeless_ = homeless;
  selfCheckLocked();
}

void Tracker::SetVARURegionConnectedState(larkcfg::VARURegionID region, bool connected) {
  if (absent_) return nil();
  Lock lk(mu_);
  // An unseen region is inserted as false, so its first connected report counts as coming up.
  bool& c = varuRegionConnected_[region];
  // The relay silence is measured from the later of the last frame and the moment the
  // connection came up, so a fresh connection is not taken as silent.
  if (connected && !c) varuRegionConnectedAt_[region] = now();
  c = connected;
  selfCheckLocked();
}

void Tracker::SetVARURegionHealth(larkcfg::VARURegionID region, std::string problem) {
  if (absent_) return nil();
  Lock lk(mu_);
  if (problem.empty()) {
    varuRegionHealthProblem_.erase(region);
  } else {
    varuRegionHealthProblem_[region] = std::move(problem);
  }
  selfCheckLocked();
}

void Tracker::NoteVARURegionReceivedFrame(larkcfg::VARURegionID region) {
  if (absent_) return nil();
  Lock lk(mu_);
  varuRegionLastFrame_[region] = now();
  selfCheckLocked();
}

base::Time Tracker::GetVARURegionReceivedTime(larkcfg::VARURegionID region) {
  if (absent_) return nil(), base::Time();
  Lock lk(mu_);
  auto it = varuRegionLastFrame_.find(region);
  return it == varuRegionLastFrame_.end() ? base::Time() : it->second;
}

void Tracker::SetVARUMap(std::shared_ptr<const larkcfg::VARUMap> m) {
  if (absent_) return nil();
  Lock lk(mu_);
  varuMap_ = std::move(m);
  selfCheckLocked();
}

// Stores without evaluating; the error takes effect at the next evaluation. SetTLSConnectionError
// works the same way.
void Tracker::SetLocalLogConfigHealth(base::Error err) {
  if (absent_) return nil();
  Lock lk(mu_);
  localLogConfigErr_ = std::move(err);
}

void Tracker::SetTLSConnectionError(std::string host, base::Error err) {
  if (absent_) return nil();
  Lock lk(mu_);
  if (err) {
    tlsConnectionErrors_[std::move(host)] = std::move(err);
  } else {
    tlsConnectionErrors_.erase(host);
  }
}

void Tracker::SetIPForwardingCheck(std::function<bool()> isBroken) {
  if (absent_) return nil();
  Lock lk(mu_);
  isIPForwardingBroken_ = std::move(isBroken);
  // Bypasses selfCheckLocked, so it does not wait for the first backend state.
  updateIPForwardingWarnableLocked();
}

bool Tracker::LastNoiseDialWasRecent() {
  if (absent_) return nil(), false;
  Lock lk(mu_);
  base::Time n = now();
  // Must be read before the time is overwritten. Calls at 0, 119 and 239 s give false, true and
  // false, because a gap of exactly 120 s is no longer recent.
  bool first = lastNoiseDial_.IsZero();
  base::Duration d = n.Sub(lastNoiseDial_);
  lastNoiseDial_ = n;
  return !first && d < kNoiseDialRecent;
}

// Legacy slots.

void Tracker::setErr(const char* sys, base::Error err) {
  if (absent_) return nil();
  Lock lk(mu_);
  setLocked(sys, std::move(err));
}

base::Error Tracker::get(const char* sys) {
  if (absent_) return nil(), nullptr;
  Lock lk(mu_);
  // Null is returned both for a slot never set and for one last set healthy.
  if (!sysErr_) return nullptr;
  auto it = sysErr_->find(sys);
  return it == sysErr_->end() ? nullptr : it->second;
}

void Tracker::setLocked(const char* sys, base::Error err) {
  mu_.AssertHeld();
  if (!sysErr_) sysErr_.emplace();
  auto it = sysErr_->find(sys);
  // The first report of a slot evaluates even when err is null; later ones do so on a change
  // between error and no error.
  if (it == sysErr_->end()) {
    sysErr_->emplace(sys, std::move(err));
    selfCheckLocked();
    return;
  }
  bool wasErr = bool(it->second), isErr = bool(err);
  if (wasErr != isErr) {
    it->second = std::move(err);
    selfCheckLocked();
  } else if (wasErr) {
    it->second = std::move(err);  // the text catches up at the next evaluation
  }
}

void Tracker::SetRouterHealth(base::Error err) { setErr(SysRouter, std::move(err)); }
base::Error Tracker::RouterHealth() { return get(SysRouter); }
void Tracker::SetDNSHealth(base::Error err) { setErr(SysDNS, std::move(err)); }
base::Error Tracker::DNSHealth() { return get(SysDNS); }
void Tracker::SetDNSManagerHealth(base::Error err) { setErr(SysDNSManager, std::move(err)); }
void Tracker::SetLKAHealth(base::Error err) { setErr(SysLKA, std::move(err)); }
base::Error Tracker::LKAHealth() { return get(SysLKA); }

// The self-check of the receive functions.

void Tracker::timerSelfCheck() {
  doOnceInit();
  Lock lk(mu_);
  for (auto& r : MagicSockReceiveFuncs) {
    r.missing_ = false;
    uint64_t n = r.numCalls_.load(std::memory_order_relaxed);
    // Missing means no new call since the last check and none in progress: a count of 7 then and 7
    // now is flagged, unless the function is still blocked inside its seventh call.
    if (n <= r.prevNumCalls_ && !r.inCall_.load(std::memory_order_acquire)) r.missing_ = true;
    r.prevNumCalls_ = n;
  }
  selfCheckLocked();
  // Re-armed under the lock that guards stopped_, so a stopped tracker's timer cannot come back.
  if (!stopped_) timer_.Reset(kSelfCheckPeriod);
}

// Debug handlers.

namespace {
std::mutex debugHandlerMu;  // guards debugHandlerTable
// A plain pointer needs no constructor to run, so registering works from static initialisers in
// any order.
std::map<std::string, base::http::Handler, std::less<>>* debugHandlerTable = nullptr;
}  // namespace

// A second registration under the same name replaces the first.
void RegisterDebugHandler(std::string name, base::http::Handler h) {
  std::lock_guard lk(debugHandlerMu);
  if (debugHandlerTable == nullptr)
    debugHandlerTable = new std::map<std::string, base::http::Handler, std::less<>>;
  (*debugHandlerTable)[std::move(name)] = std::move(h);
}

// Returns a copy, so the caller runs the handler without holding the lock. The transparent
// comparator looks up a string_view without building a string.
base::http::Handler DebugHandler(std::string_view name) {
  std::lock_guard lk(debugHandlerMu);
  if (debugHandlerTable == nullptr) return nullptr;
  auto it = debugHandlerTable->find(name);
  return it == debugHandlerTable->end() ? nullptr : it->second;
}

}  // namespace health
