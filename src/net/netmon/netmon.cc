/*
 * Watches the host network and reports changes to bus subscribers and callbacks. The pump thread
 * turns notifications of the OS watcher into requests on change_. The debounce thread takes a
 * request, reads the whole state afresh and passes it to handlePotentialChange, which compares it
 * with the kept state and sends out a ChangeDelta. A timer looks for wall-clock jumps and feeds
 * the same channel. mu_ guards the kept state, the flags, the callbacks and the gateway cache.
 * Close ends the parts in a fixed order: the watcher before the threads are joined, the bus client
 * last.
 */
#include "net/netmon/netmon.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "base/workerpool.h"
#include "net/netmon/winmon.h"
#include "util/clientmetric/clientmetric.h"

namespace net::netmon {

namespace {

util::clientmetric::Metric* metricChangeEq() {
  static auto* m = util::clientmetric::NewCounter("netmon_link_change_eq");
  return m;
}
util::clientmetric::Metric* metricChange() {
  static auto* m = util::clientmetric::NewCounter("netmon_link_change");
  return m;
}
util::clientmetric::Metric* metricChangeMajor() {
  static auto* m = util::clientmetric::NewCounter("netmon_link_change_major");
  return m;
}
util::clientmetric::Metric* metricChangeTimeJump() {
  static auto* m = util::clientmetric::NewCounter("netmon_link_change_timejump");
  return m;
}
// Registered at start, so the counters exist (at 0) before the first change.
[[maybe_unused]] const bool metricsRegistered = [] {
  metricChangeEq();
  metricChange();
  metricChangeMajor();
  metricChangeTimeJump();
  return true;
}();

// The threshold below comes to 22.5 s, so a poll that runs up to 7.5 s late is not mistaken for
// sleep.
constexpr base::Duration kPollWallTimeInterval = 15 * base::Second;
// A wall-clock advance beyond 1.5 poll periods means the machine slept.
constexpr base::Duration kJumpThreshold = kPollWallTimeInterval * 3 / 2;

std::vector<Prefix> filterRoutableIPs(const std::vector<Prefix>& ps) {
  std::vector<Prefix> out;
  for (const Prefix& p : ps) {
    Addr a = p.Addr();
    if (a.IsLinkLocalMulticast()) continue;
    if (isUsableV4(a) || isUsableV6(a)) out.push_back(p);
  }
  return out;
}

bool prefixesEqual(std::vector<Prefix> a, std::vector<Prefix> b) {
  if (a.size() != b.size()) return false;
  auto less = [](const Prefix& x, const Prefix& y) { return x.Addr().Compare(y.Addr()) < 0; };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Addr() != b[i].Addr() || a[i].Bits() != b[i].Bits()) return false;
  }
  return true;
}

// Whether an interface of `from` with routable addresses is gone from, or differs in, `to`.
bool anyInterestingChange(const State& from, const State& to) {
  for (const auto& [name, iface] : from.Interface) {
    auto ips = from.InterfaceIPs.find(name);
    std::vector<Prefix> routable =
        filterRoutableIPs(ips == from.InterfaceIPs.end() ? std::vector<Prefix>{} : ips->second);
    // Interfaces without routable addresses may come, go or change state without being noticed.
    if (routable.empty()) continue;
    auto other = to.Interface.find(name);
    auto otherIPs = to.InterfaceIPs.find(name);
    if (other == to.Interface.end() || otherIPs == to.InterfaceIPs.end()) return true;
    if (iface.IsUp() != other->second.IsUp()) return true;
    if (!prefixesEqual(routable, filterRoutableIPs(otherIPs->second))) return true;
  }
  return false;
}

bool isInterestingInterfaceChange(const State* old_state, const State& new_state) {
  if (!old_state) return true;
  // Both directions are needed: the first pass finds interfaces that vanished or changed, but one
  // that exists only in the new state shows up only in the second.
  return anyInterestingChange(*old_state, new_state) || anyInterestingChange(new_state, *old_state);
}

}  // namespace

types::logger::Logf DefaultLogf() {
  static const types::logger::Logf l(
      [](std::string_view format, std::span<const types::logger::Arg> args) {
        std::string line = types::logger::FormatLine(format, args);
        if (line.empty() || line.back() != '\n') line += '\n';
        // Writing the line in a single call keeps lines of different threads from mixing.
        fwrite(line.data(), 1, line.size(), stderr);
      });
  return l;
}

base::Result<ChangeDelta> NewChangeDelta(StatePtr old_state, StatePtr new_state,
                                         base::Duration jump, bool force_viable) {
  if (!new_state) {
    DefaultLogf()("[unexpected] NewChangeDelta called with nil new state");
    return base::Unexpected(base::Errorf("new state cannot be nil"));
  }
  ChangeDelta d;
  d.old_ = old_state;
  d.new_ = new_state;
  d.JumpDuration = jump;
  const State& n = *new_state;
  if (old_state) {
    const State& o = *old_state;
    d.AvailableProtocolsChanged = o.HaveV4 != n.HaveV4 || o.HaveV6 != n.HaveV6;
    d.DefaultInterfaceChanged = o.DefaultRouteInterface != n.DefaultRouteInterface;
    // Only the move from an expensive to a cheaper network counts, not the reverse.
    d.IsLessExpensive = o.IsExpensive && !n.IsExpensive;
    d.HasPACOrProxyConfigChanged = o.PAC != n.PAC || o.HTTPProxy != n.HTTPProxy;
    d.InterfaceIPsChanged = isInterestingInterfaceChange(&o, n);
  } else {
    // With no old state there is nothing to compare, so the flags are set as if everything named
    // here were new.
    d.DefaultInterfaceChanged = !n.DefaultRouteInterface.empty();
    d.HasPACOrProxyConfigChanged = true;
    d.InterfaceIPsChanged = true;
    d.IsInitialState = true;
  }
  d.DefaultRouteInterface = n.DefaultRouteInterface;
  if (force_viable) {
    d.DefaultInterfaceMaybeViable = true;
  } else if (auto it = n.Interface.find(n.DefaultRouteInterface);
             it != n.Interface.end() && it->second.IsUp()) {
    d.DefaultInterfaceMaybeViable = true;
  }
  // A default interface that may work is the precondition: without it no rebind is advised,
  // whatever else changed. A jump counts by itself only from 600 s on, so a sleep of 60 s yields a
  // delta but needs another reason for a rebind.
  d.RebindLikelyRequired = d.DefaultInterfaceMaybeViable &&
                           (!old_state || jump >= 600 * base::Second || d.DefaultInterfaceChanged ||
                            d.InterfaceIPsChanged || d.IsLessExpensive ||
                            d.HasPACOrProxyConfigChanged || d.AvailableProtocolsChanged);
  return d;
}

bool ChangeDelta::InterfaceIPDisappeared(const Addr& a) const {
  if (!old_) return false;
  if (!old_->HasIP(a)) return false;
  // Reached only if the old state had the address; a null new state then counts as having lost it.
  return !new_ || !new_->HasIP(a);
}

std::string ChangeDelta::StateDesc() const {
  std::string s =
      base::Sprintf("old: %v new: %v", StateString(old_.get()), StateString(new_.get()));
  if (old_ && new_) {
    if (std::string diff = InterfaceDiff(old_.get(), new_.get()); !diff.empty()) {
      s += base::Sprintf(" diff: %s", diff);
    }
  }
  if (RebindLikelyRequired) {
    // The reasons are tested one by one and can add up. An initial state lists at least
    // initial-state, ips-changed and pac-proxy-changed, because NewChangeDelta sets those flags
    // for it.
    std::vector<std::string> r;
    if (!old_) r.push_back("initial-state");
    if (TimeJumped())
      r.push_back(base::Sprintf("time-jumped(%v)", JumpDuration.Round(base::Second)));
    if (DefaultInterfaceChanged) r.push_back("default-if-changed");
    if (InterfaceIPsChanged) r.push_back("ips-changed");
    if (IsLessExpensive) r.push_back("less-expensive");
    if (HasPACOrProxyConfigChanged) r.push_back("pac-proxy-changed");
    if (AvailableProtocolsChanged) r.push_back("protocols-changed");
    std::string joined;
    for (size_t i = 0; i < r.size(); i++) joined += (i ? "," : "") + r[i];
    s += base::Sprintf(" rebind-reason=[%s]", joined);
  }
  return s;
}

Monitor::Monitor(Options opts)
    : logf_(types::logger::WithPrefix(opts.Logf, "monitor: ")),
      clock_(opts.Clock ? opts.Clock : &base::RealClock()),
      getState_(opts.GetState ? std::move(opts.GetState) : [] { return GetState(); }),
      homeRouter_(opts.LikelyHomeRouterIP ? std::move(opts.LikelyHomeRouterIP)
                                          : [] { return LikelyHomeRouterIP(); }),
      wallNow_(std::move(opts.WallNow)) {
  // Sets the mark for the first jump check, which would otherwise measure from an unset time.
  lastWall_ = wallNow();
}

base::Result<std::shared_ptr<Monitor>> Monitor::New(std::shared_ptr<util::eventbus::Bus> bus,
                                                    types::logger::Logf logf) {
  Options o;
  o.Bus = std::move(bus);
  o.Logf = std::move(logf);
  return NewWithOptions(std::move(o));
}

base::Result<std::shared_ptr<Monitor>> Monitor::NewWithOptions(Options opts) {
  if (!opts.Bus) base::Fatal("netmon.New called with nil bus");
  auto bus = opts.Bus;
  // Must be taken out, like the bus above, before opts is moved into the constructor.
  auto newOSMon = std::move(opts.NewOSMon);
  std::shared_ptr<Monitor> m(new Monitor(std::move(opts)));
  m->b_ = bus->Client("netmon");
  m->changed_ = util::eventbus::Publish<ChangeDelta>(m->b_);
  base::Result<std::unique_ptr<OSMon>> om;
  if (newOSMon) {
    om = newOSMon(*m);
  } else {
    // A raw pointer is enough because the monitor owns the watcher and closes it in Close. A
    // shared pointer here would form a cycle and keep the monitor alive forever.
    Monitor* raw = m.get();
    auto w = winMon::New(
        m->logf_, [raw] { return raw->isActive(); }, lookupDefaultInterfaceIndex, m->clock_);
    if (w) {
      om = std::unique_ptr<OSMon>(std::move(*w));
    } else {
      om = base::Unexpected(w.error());
    }
  }
  if (!om) {
    // Returning also destroys m, whose destructor closes the client again, so closing it twice
    // must be harmless. The same goes for the watcher further down.
    m->b_->Close();
    return base::Unexpected(om.error());
  }
  if (!*om) {
    m->b_->Close();
    return base::Unexpected(base::Errorf("newOSMon returned nil, nil"));
  }
  m->om_ = std::move(*om);
  auto st = m->getState_();
  if (!st) {
    m->om_->Close();
    m->b_->Close();
    return base::Unexpected(st.error());
  }
  m->ifState_ = *st;
  return m;
}

std::shared_ptr<Monitor> Monitor::NewStatic() {
  Options o;
  std::shared_ptr<Monitor> m(new Monitor(std::move(o)));
  m->static_ = true;
  // If the state can't be read, the monitor is still returned, just without a state. Start and
  // Close return at once on a static monitor.
  if (auto st = m->getState_()) m->ifState_ = *st;
  return m;
}

Monitor::~Monitor() { Close(); }

// The monotonic reading may stand still while the machine sleeps. Dropping it makes the difference
// between two results include the time slept.
base::Time Monitor::wallNow() { return (wallNow_ ? wallNow_() : clock_->Now()).StripMono(); }

bool Monitor::isActive() {
  std::lock_guard lk(mu_);
  return started_ && !closed_;
}

void Monitor::Start() {
  std::lock_guard lk(mu_);
  // A second Start does nothing, and a closed monitor can't be started again.
  if (static_ || started_ || closed_) return;
  started_ = true;
  // The timer runs on the pool and may outlive the monitor: it holds only a weak reference.
  std::weak_ptr<Monitor> weak = weak_from_this();
  wallTimer_ = clock_->AfterFunc(kPollWallTimeInterval, [weak] {
    if (auto self = weak.lock()) self->pollWallTime();
  });
  // Both threads use the bare this pointer, which holds because Close, also run by the destructor,
  // joins them before the members go away.
  pumpTask_ = std::jthread([this](std::stop_token st) { pump(st); });
  debounceTask_ = std::jthread([this](std::stop_token st) { debounce(st); });
}

base::Error Monitor::Close() {
  base::Error err;
  {
    std::unique_lock lk(mu_);
    // A second call returns at once without an error, possibly while the first is still waiting
    // for the threads.
    if (static_ || closed_) return {};
    closed_ = true;
    stop_.Close();
    wallTimer_.Stop();
  }
  // A publication waiting for a busy bus gives up, so the debounce task can end.
  if (changed_) changed_->Close();
  // The watcher waits for its running notification handlers, and those take mu_ (isActive):
  // close it with the lock released.
  if (om_) err = om_->Close();
  // The pump may be blocked in Receive, so the watcher has to be closed before this join. Neither
  // thread may call Close itself, as it would wait for its own end.
  if (pumpTask_.joinable()) pumpTask_.join();
  if (debounceTask_.joinable()) debounceTask_.join();
  if (b_) b_->Close();
  return err;
}

StatePtr Monitor::InterfaceState() {
  std::lock_guard lk(mu_);
  return ifState_;
}

std::function<void()> Monitor::RegisterChangeCallback(ChangeFunc cb) {
  if (static_) return [] {};
  std::lock_guard lk(mu_);
  util::set::Handle h = cbs_.Add(std::move(cb));
  std::weak_ptr<Monitor> weak = weak_from_this();
  // The returned function may be called after the monitor is gone. It stops future calls only: a
  // callback already handed to the pool can still run afterwards.
  return [weak, h] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->mu_);
      self->cbs_.Delete(h);
    }
  };
}

// Waits until mu_ is free and lets it go again, so a call that does not return reveals a stuck
// lock.
void Monitor::ProbeLocks() { std::lock_guard lk(mu_); }

// False means that callbacks run only if the state really changed. The send never waits; dropping
// a poll while another is queued loses nothing, as debounce reads the whole state anyway.
void Monitor::Poll() { change_.TrySend(false); }

// True makes handlePotentialChange go ahead even if the state is the same as before.
void Monitor::InjectEvent() { change_.TrySend(true); }

void Monitor::pump(std::stop_token) {
  for (;;) {
    if (stop_.TryRecv().has_value() || stopped()) return;
    auto msg = om_->Receive();
    if (!msg) {
      if (stopped()) return;
      logf_("error from link monitor: %v", msg.error());
      // The pause keeps a watcher that fails over and over from spinning this loop; closing stop_
      // cuts it short.
      auto t = clock_->NewTimer(base::Second);
      base::Select(base::Recv(t.C()), base::Recv(stop_));
      t.Stop();
      continue;
    }
    if (msg->ignore() || static_) continue;
    Poll();
  }
}

// TryRecv yields no value both for an open, empty channel and for a closed one; the flag tells
// them apart.
bool Monitor::stopped() {
  bool closed = false;
  stop_.TryRecv(&closed);
  return closed;
}

void Monitor::debounce(std::stop_token) {
  for (;;) {
    std::optional<bool> forced;
    base::Select(base::Recv(change_,
                            [&](bool v, bool ok) {
                              if (ok) forced = v;
                            }),
                 base::Recv(stop_));
    // No value arrived, so either stop_ fired or change_ was closed.
    if (!forced) return;
    auto st = getState_();
    if (!st) {
      // The request is used up even though the read failed; the kept state stays as it was until
      // the next request.
      logf_("interfaces.State: %v", st.error());
    } else {
      handlePotentialChange(*st, *forced);
    }
    // The first change of a burst is handled at once, then a second passes before the next request
    // is taken. Changes in that second are covered by the next full read of the state.
    auto t = clock_->NewTimer(base::Second);
    bool stop = false;
    base::Select(base::Recv(t.C()), base::Recv(stop_, [&](std::monostate, bool) { stop = true; }));
    t.Stop();
    if (stop) return;
  }
}

void Monitor::handlePotentialChange(StatePtr newState, bool forceCallbacks) {
  std::lock_guard lk(mu_);
  StatePtr old = ifState_;
  // Runs before the comparison because waking from sleep is worth reporting even if the interfaces
  // look the same.
  bool timeJumped = checkWallTimeAdvanceLocked();
  if (!timeJumped && !forceCallbacks && StatesEqual(old, newState)) {
    metricChangeEq()->Add(1);
    return;
  }
  auto delta = NewChangeDelta(old, newState, jumpDuration_, false);
  if (!delta) {
    logf_("[unexpected] error creating ChangeDelta: %v", delta.error());
    return;
  }
  // Cleared before the delta goes out, so that a subscriber who then asks for the gateway gets a
  // fresh lookup.
  if (delta->RebindLikelyRequired) gwValid_ = false;
  ifState_ = newState;
  if (timeJumped) {
    // The jump is now recorded in the delta. Left in place, it would make each later check report
    // the same jump again.
    jumpDuration_ = base::Duration(0);
    logf_("time jump detected (slept %v), probably wake from sleep",
          delta->JumpDuration.Round(base::Second));
  }
  metricChange()->Add(1);
  if (delta->RebindLikelyRequired) metricChangeMajor()->Add(1);
  if (delta->JumpDuration > base::Duration(0)) metricChangeTimeJump()->Add(1);
  // Must precede the move of the delta in the next statement.
  changed_->Publish(*delta);
  auto shared = std::make_shared<const ChangeDelta>(std::move(*delta));
  for (const auto& [h, cb] : cbs_) {
    // Callbacks run on the pool and not under mu_, so they may call back into the monitor. Each
    // task holds its own copy of the callback, which survives unregistering. Calls for two
    // successive changes may overlap.
    base::SharedPool().Submit([cb = cb, shared] { cb(*shared); });
  }
}

void Monitor::pollWallTime() {
  std::lock_guard lk(mu_);
  // The timer may already have fired when Close stops it; without this check the Reset below would
  // start it again.
  if (closed_) return;
  if (checkWallTimeAdvanceLocked() && !static_) InjectEvent();
  // The timer fires once per setting, so each poll has to arm the next.
  wallTimer_.Reset(kPollWallTimeInterval);
}

bool Monitor::checkWallTimeAdvanceLocked() {
  mu_.AssertHeld();
  base::Time now = wallNow();
  // If the last check was at 12:00:00 and it is now 12:10:00, the jump is 600 s. A clock set back
  // gives a negative difference and is no jump.
  if (base::Duration d = now.Sub(lastWall_); d > kJumpThreshold) jumpDuration_ = d;
  lastWall_ = now;
  // Stays true until handlePotentialChange resets the duration, so a jump found by the timer is
  // still seen when the debounce thread checks moments later.
  return jumpDuration_ != base::Duration(0);
}

GatewaySelf Monitor::GatewayAndSelfIP() {
  if (static_) return {};
  std::lock_guard lk(mu_);
  if (gwValid_) return {gw_, gwSelfIP_, true};
  // Runs with mu_ held, so the lookup must not call a method of this monitor that takes the lock.
  GatewaySelf r = homeRouter_();
  // Only a successful lookup is cached; after a failure the next call tries again. The old values
  // outlive an invalidation, so the log line appears only if they really differ.
  if (r.ok) {
    if (r.gw != gw_ || r.self != gwSelfIP_) {
      logf_("gateway and self IP changed: gw=%v self=%v", r.gw, r.self);
    }
    gw_ = r.gw;
    gwSelfIP_ = r.self;
    gwValid_ = true;
  }
  return r;
}

base::Result<uint32_t> Monitor::WindowsDefaultInterfaceIndex(uint32_t family) {
  if (family != winapi::AF_INET_WIN && family != winapi::AF_INET6_WIN) {
    return base::Unexpected(base::Errorf("invalid address family for Windows default interface"));
  }
  // A static monitor has no watcher and asks the system directly.
  if (om_) return om_->DefaultInterfaceIndex(family);
  return lookupDefaultInterfaceIndex(family);
}

base::Result<bool> Monitor::HasCGNATInterface() {
  auto ifs = DefaultStateSources().Interfaces();
  if (!ifs) return base::Unexpected(ifs.error());
  return HasCGNATInterfaceIn(*ifs);
}

types::logger::Logf LinkChangeLogLimiter(const base::Context& ctx, types::logger::Logf logf,
                                         Monitor& mon) {
  struct Limiter {
    std::mutex mu;  // guards last
    std::unordered_map<std::string, int64_t> last;
  };
  // Shared by the bus subscription and the returned logger, so it lives as long as either of them.
  auto lim = std::make_shared<Limiter>();
  if (const auto& cli = mon.BusClient()) {
    // A client of its own on the monitor's bus, so that several limiters can subscribe.
    auto own = cli->bus()->Client("netmon.LinkChangeLogLimiter");
    util::eventbus::SubscribeFunc<ChangeDelta>(own, [lim](ChangeDelta d) {
      // Only a change that calls for a rebind lets suppressed lines through again early.
      if (!d.RebindLikelyRequired) return;
      std::lock_guard lk(lim->mu);
      lim->last.clear();
    });
    // Once ctx ends, the logger keeps limiting but link changes no longer reset it.
    base::AfterFunc(ctx, [own] { own->Close(); });
  }
  return types::logger::Logf(
      [lim, logf](std::string_view format, std::span<const types::logger::Arg> args) {
        int64_t now = base::RealClock().Now().Unix();
        {
          std::lock_guard lk(lim->mu);
          // The key is the format string and not the finished text, so lines that differ only in
          // their arguments share one limit.
          auto it = lim->last.find(std::string(format));
          // A line logged at second 1000 is held back through second 1299 and passes again at
          // 1300. Dropped lines don't renew the time, so a steady stream still gets one line
          // through every 300 s.
          if (it != lim->last.end() && now - it->second < 300) return;
          lim->last[std::string(format)] = now;
        }
        // Called after the lock is released, so a slow logger doesn't hold up other threads or the
        // reset.
        logf.Call(format, args);
      });
}

}  // namespace net::netmon
