// The report history and the choice of the preferred (home) relay region, damped so that the
// home region does not flap between regions of similar latency.

#include "net/netcheck/netcheck.h"
#include "net/netcheck/state.h"

namespace net::netcheck {

namespace {

constexpr base::Duration kHistorySpan = 305 * base::Second;
// A home region that carried relay traffic this recently is busy.
constexpr base::Duration kRecentActivity = 8 * base::Second;
// A new home region must be this much faster than the old one.
constexpr base::Duration kMinAbsoluteGain = 10 * base::Millisecond;
// Relay traffic this recent keeps a home region when nothing was measured.
constexpr base::Duration kKeepHomeActivity = 120 * base::Second;

// The latency scaled by the region's score; scores of 0 or less do not scale.
base::Duration Scaled(const larkcfg::VARUMap& dm, VARURegionID id, base::Duration d) {
  if (!dm.HomeParams || !dm.HomeParams->RegionScore) return d;
  auto it = dm.HomeParams->RegionScore->find(id);
  if (it == dm.HomeParams->RegionScore->end() || !(it->second > 0)) return d;
  return base::Duration(int64_t(double(d.Nanoseconds()) * it->second));
}

}  // namespace

void Client::SetForcePreferredVARU(VARURegionID region) {
  std::lock_guard lk(mu_);
  forcePreferredVARU_ = region;
}

std::map<VARURegionID, base::Duration> Client::RecentRegionLatency() {
  std::lock_guard lk(mu_);
  std::map<VARURegionID, base::Duration> out;
  for (const auto& [t, r] : prev_) {
    for (const auto& [id, d] : r->RegionLatency) {
      auto it = out.find(id);
      if (it == out.end() || d < it->second) out[id] = d;
    }
  }
  return out;
}

void Client::addReportAndPruneExpiredLocked(base::Time now, std::shared_ptr<const Report> r) {
  mu_.AssertHeld();
  prev_[now] = r;
  last_ = std::move(r);
  std::erase_if(prev_, [&](const auto& e) { return now.Sub(e.first) > kHistorySpan; });
}

void Client::addReportHistoryAndSetPreferredVARU(const reportState& rs, Report& r,
                                                 const larkcfg::VARUMap& dm, base::Time now) {
  std::lock_guard lk(mu_);
  const VARURegionID oldHome = last_ ? last_->PreferredVARU : VARURegionID();
  r.Now = now;
  // The history as it will be once r is stored: reports of the last 305 s plus r.
  RegionLatency historyBest = r.RegionLatency;
  for (const auto& [t, p] : prev_) {
    if (now.Sub(t) > kHistorySpan) continue;
    for (const auto& [id, d] : p->RegionLatency) UpdateLatency(historyBest, id, d);
  }
  for (auto& [id, d] : historyBest) d = Scaled(dm, id, d);

  base::Duration oldLatency, chosenBest;
  r.PreferredVARU = 0;
  for (const auto& [id, d] : r.RegionLatency) {
    base::Duration scaled = Scaled(dm, id, d);
    if (id == oldHome) oldLatency = scaled;
    base::Duration regionBest = historyBest.Get(id);
    if (r.PreferredVARU == 0 || regionBest < chosenBest) {
      r.PreferredVARU = id;
      chosenBest = regionBest;
    }
  }

  const bool switching = oldHome != 0 && r.PreferredVARU != oldHome;
  auto lastActivity = [&](VARURegionID id) {
    return rs.opts.GetLastVARUActivity ? rs.opts.GetLastVARUActivity(id) : base::Time();
  };
  auto active = [&](base::Time t) {
    return t.After(rs.start) || t.After(now.Add(base::Duration(0) - kRecentActivity));
  };
  const base::Time oldLastFrame = oldHome != 0 ? lastActivity(oldHome) : base::Time();
  const bool oldBusy = switching && active(oldLastFrame);
  if (switching && (oldLatency != base::Duration(0) || oldBusy)) {
    if (chosenBest > oldLatency / 3 * 2 || oldLatency - chosenBest < kMinAbsoluteGain) {
      r.PreferredVARU = oldHome;
    }
  }
  if (forcePreferredVARU_ != 0 && (r.RegionLatency.contains(forcePreferredVARU_) ||
                                   active(lastActivity(forcePreferredVARU_)))) {
    r.PreferredVARU = forcePreferredVARU_;
  }
  if (r.PreferredVARU == 0 && oldLastFrame.After(now.Add(base::Duration(0) - kKeepHomeActivity))) {
    r.PreferredVARU = oldHome;
  }
}

}  // namespace net::netcheck
