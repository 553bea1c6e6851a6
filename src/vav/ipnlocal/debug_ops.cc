// Debug operations of the backend: verbose logging of one component until a given time, kept
// across restarts in the state store.

#include <mutex>

#include "lkd/lkd.h"
#include "vav/ipnlocal/local_backend.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

namespace {

// The components whose verbose logging can be switched, in order. "sockstats" is one of them by
// name, but this backend has no socket-statistics logger and refuses it.
constexpr std::string_view kDebuggableComponents[] = {"magicsock", "sockstats", "syspolicy"};

vav::StateKey componentStateKey(std::string_view component) {
  return vav::StateKey("_debug_" + std::string(component) + "_until");
}

}  // namespace

std::function<void(bool)> LocalBackend::componentDebugSwitchLocked(std::string_view component) {
  mu_.AssertHeld();
  if (component == "magicsock") {
    std::shared_ptr<wgengine::magicsock::Conn> mc = magicConn_;
    if (!mc) return nullptr;
    return [mc](bool on) { mc->SetDebugLoggingEnabled(on); };
  }
  if (component == "syspolicy") {
    return [this](bool on) { PolicyClient().SetDebugLoggingEnabled(on); };
  }
  return nullptr;
}

base::Error LocalBackend::SetComponentDebugLogging(std::string_view component, base::Time until) {
  std::lock_guard lk(mu_);
  bool known = false;
  for (std::string_view c : kDebuggableComponents) known = known || c == component;
  std::function<void(bool)> setEnabled = known ? componentDebugSwitchLocked(component) : nullptr;
  if (!setEnabled) return base::Errorf("unknown component %q", component);

  if (store_) {
    // A store error only loses the setting across a restart.
    (void)vav::PutStoreInt(*store_, componentStateKey(component),
                           until.IsZero() ? 0 : until.Unix());
  }
  base::Time now = clock_->Now();
  bool on = now.Before(until);
  setEnabled(on);
  if (on) {
    logf_("debugging logging for component %q enabled for %v (until %v)", component,
          until.Sub(now).Round(base::Second), until.FormatRFC3339());
  } else {
    logf_("debugging logging for component %q disabled", component);
  }

  std::string name(component);
  componentLogState& st = componentLogUntil_[name];
  st.timer.Stop();
  st.until = until;
  st.timer = base::Timer();
  if (on) {
    st.timer = clock_->AfterFunc(until.Sub(now), [this, name, until, setEnabled] {
      std::lock_guard lk(mu_);
      auto it = componentLogUntil_.find(name);
      // A later call replaced this state: its own timer decides.
      if (it == componentLogUntil_.end() || it->second.until != until) return;
      setEnabled(false);
      logf_("debugging logging for component %q disabled (by timer)", name);
    });
  }
  return nullptr;
}

base::Time LocalBackend::GetComponentDebugLogging(std::string_view component) {
  std::lock_guard lk(mu_);
  auto it = componentLogUntil_.find(std::string(component));
  if (it == componentLogUntil_.end() || it->second.until.Before(clock_->Now())) return {};
  return it->second.until;
}

void LocalBackend::restoreComponentDebugLogging() {
  if (!store_) return;
  base::Time now = clock_->Now();
  for (std::string_view c : kDebuggableComponents) {
    base::Result<int64_t> until = vav::ReadStoreInt(*store_, componentStateKey(c));
    if (!until || *until <= 0) continue;
    base::Time t = base::Time::Unix(*until, 0);
    if (!now.Before(t)) continue;
    if (base::Error err = SetComponentDebugLogging(c, t)) {
      logf_("failed to restore debug logging for %q: %v", c, err);
    }
  }
}

}  // namespace ipnlocal
