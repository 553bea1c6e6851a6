// The built-in evaluation: the Warnables the tracker derives from the facts reported to it.

#include "base/context.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "version/version.h"

namespace health {

namespace {

// The duration to the nearest second (halves away from zero), as text: 45s, 2m5s, 1h0m7s.
std::string durationText(base::Duration d) { return d.Round(base::Second).String(); }

}  // namespace

void Tracker::updateWarmingUpWarnableLocked() {
  mu_.AssertHeld();
  // The timer fires exactly at the end of the period, so the period's end counts as past.
  if (!vavWantRunningLastTrue_.IsZero() &&
      !now().Before(vavWantRunningLastTrue_.Add(kWarmingUpPeriod))) {
    setHealthyLocked(&warmingUpWarnable);
  }
}

void Tracker::showUpdateWarnableLocked() {
  mu_.AssertHeld();
  const health::Warnable* w = nullptr;
  const larkcfg::ClientVersion* v = latestVersion_.get();
  if (!checkForUpdates_ || v == nullptr || v->RunningLatest || v->LatestVersion.empty()) {
    w = nullptr;
  } else if (v->UrgentSecurityUpdate) {
    w = &securityUpdateAvailableWarnable;
  } else if (applyUpdates_.EqualBool(true)) {
    w = nullptr;
  } else {
    w = &updateAvailableWarnable;
  }
  if (w == nullptr) {
    setHealthyLocked(&updateAvailableWarnable);
    setHealthyLocked(&securityUpdateAvailableWarnable);
    return;
  }
  setUnhealthyLocked(
      w, Args{{ArgCurrentVersion, version::Short()}, {ArgAvailableVersion, v->LatestVersion}});
}

void Tracker::updateIPForwardingWarnableLocked() {
  mu_.AssertHeld();
  if (isIPForwardingBroken_ && isIPForwardingBroken_()) {
    setUnhealthyLocked(&IPForwardingWarnable, Args{});
  } else {
    setHealthyLocked(&IPForwardingWarnable);
  }
}

std::string Tracker::varuRegionNameLocked(larkcfg::VARURegionID region) {
  if (!varuMap_ || !varuMap_->Regions) return "";
  auto it = varuMap_->Regions->find(region);
  if (it == varuMap_->Regions->end() || !it->second) return "";
  return it->second->RegionName;
}

void Tracker::checkReceiveFuncsLocked() {
  mu_.AssertHeld();
  for (const auto& r : MagicSockReceiveFuncs) {
    if (r.missing_) {
      setUnhealthyLocked(&magicsockReceiveFuncWarnable, Args{{ArgMagicsockFunctionName, r.name_}});
      return;
    }
  }
  setHealthyLocked(&magicsockReceiveFuncWarnable);
}

void Tracker::updateLegacyErrorWarnableLocked() {
  mu_.AssertHeld();
  if (!sysErr_) return;
  for (const auto& [sys, err] : *sysErr_) {
    const health::Warnable* w = WarnableOf(sys);
    if (err) {
      setUnhealthyLocked(w, Args{{"LegacyError", err.String()}});
    } else {
      setHealthyLocked(w);
    }
  }
}

void Tracker::notifyWatchersControlChangedLocked() {
  mu_.AssertHeld();
  bool differ = lastNotifiedControlMessages_.size() != controlMessages_.size();
  for (auto it = lastNotifiedControlMessages_.begin();
       !differ && it != lastNotifiedControlMessages_.end(); ++it) {
    auto c = controlMessages_.find(it->first);
    differ = c == controlMessages_.end() || !it->second.Equal(c->second);
  }
  if (!differ) return;
  lastNotifiedControlMessages_ = controlMessages_;
  publishLocked(Change{.ControlHealthChanged = true});
}

void Tracker::updateBuiltinWarnablesLocked() {
  mu_.AssertHeld();
  // 1. Warming-up expiry.
  updateWarmingUpWarnableLocked();
  // 2. Updates.
  showUpdateWarnableLocked();
  // 3. Unstable build; never cleared.
  if (version::IsUnstableBuild()) {
    setUnhealthyLocked(&unstableWarnable, Args{{ArgCurrentVersion, version::Short()}});
  }
  // 4. Network.
  if (anyInterfaceUp_.EqualBool(false)) {
    setUnhealthyLocked(&NetworkStatusWarnable, std::nullopt);
  } else {
    setHealthyLocked(&NetworkStatusWarnable);
  }
  // 5. IP forwarding.
  updateIPForwardingWarnableLocked();
  // 6. Local log.
  if (localLogConfigErr_) {
    setUnhealthyLocked(&localLogWarnable, Args{{ArgError, localLogConfigErr_.String()}});
  } else {
    setHealthyLocked(&localLogWarnable);
  }

  // 7. Home relay region.
  base::Time now = this->now();
  bool recentlyOn =
      !vavWantRunningLastTrue_.IsZero() && now.Sub(vavWantRunningLastTrue_) < kWarmingUpPeriod;
  if (recentlyOn || !inMapPoll_) {
    setHealthyLocked(&noVARUHomeWarnable);
    setHealthyLocked(&noVARUConnectionWarnable);
    setHealthyLocked(&varuTimeoutWarnable);
  } else if (!vavWantRunning_ || varuHomeless_ || !varuHomeRegion_.IsZero()) {
    setHealthyLocked(&noVARUHomeWarnable);
  } else {
    setUnhealthyLocked(&noVARUHomeWarnable, std::nullopt);
  }

  // 8. Home relay connection.
  larkcfg::VARURegionID home = varuHomeRegion_;
  if (!home.IsZero()) {
    auto c = varuRegionConnected_.find(home);
    if (c != varuRegionConnected_.end() && c->second) {
      setHealthyLocked(&noVARUConnectionWarnable);
      // Silence counts from the last frame, or from when the connection came up if that is
      // later (a region that has sent nothing yet is not silent since the beginning of time).
      base::Time since = varuRegionConnectedAt_[home];
      if (auto f = varuRegionLastFrame_.find(home);
          f != varuRegionLastFrame_.end() && f->second.After(since)) {
        since = f->second;
      }
      base::Duration d = now.Sub(since);
      if (d >= kVARUSilenceThreshold) {
        setUnhealthyLocked(&varuTimeoutWarnable,
                           Args{{ArgVARURegionID, home.String()},
                                {ArgVARURegionName, varuRegionNameLocked(home)},
                                {ArgDuration, durationText(d)}});
      } else {
        setHealthyLocked(&varuTimeoutWarnable);
      }
    } else {
      setUnhealthyLocked(
          &noVARUConnectionWarnable,
          Args{{ArgVARURegionID, home.String()}, {ArgVARURegionName, varuRegionNameLocked(home)}});
    }
  } else {
    setHealthyLocked(&noVARUConnectionWarnable);
  }

  // 9. Want-running.
  if (!vavWantRunning_) {
    setUnhealthyLocked(&IPNStateWarnable, Args{{"State", vavState_}});
    return;
  }
  setHealthyLocked(&IPNStateWarnable);

  // 10. Login.
  if (lastLoginErr_) {
    std::string text = base::Is(lastLoginErr_, base::Canceled) ? "" : lastLoginErr_.String();
    setUnhealthyLocked(&LoginStateWarnable, Args{{ArgError, text}});
    return;
  }
  setHealthyLocked(&LoginStateWarnable);

  // 11. Map poll.
  if (!inMapPoll_ &&
      (lastMapPollEndedAt_.IsZero() || now.Sub(lastMapPollEndedAt_) > kMapPollGrace)) {
    setUnhealthyLocked(&notInMapPollWarnable, std::nullopt);
    return;
  }
  setHealthyLocked(&notInMapPollWarnable);

  // 12. Map responses.
  base::Duration d = now.Sub(lastStreamedMapResponse_).Round(base::Second);
  if (d > kMapResponseThreshold) {
    setUnhealthyLocked(&mapResponseTimeoutWarnable, Args{{ArgDuration, d.String()}});
    return;
  }
  setHealthyLocked(&mapResponseTimeoutWarnable);

  // 13. Receive functions.
  checkReceiveFuncsLocked();
  // 14. Legacy slots.
  updateLegacyErrorWarnableLocked();

  // 15. Relay region problems. One region is reported: the lowest-numbered, so the text stays
  // put while the set of problems does not change.
  if (varuRegionHealthProblem_.empty()) {
    setHealthyLocked(&varuRegionErrorWarnable);
  } else {
    const auto& [region, problem] = *varuRegionHealthProblem_.begin();
    setUnhealthyLocked(&varuRegionErrorWarnable,
                       Args{{ArgVARURegionID, region.String()}, {ArgError, problem}});
  }

  // 16. Control messages.
  notifyWatchersControlChangedLocked();

  // 17. Disk configuration.
  if (base::Error err = envknob::DiskConfigError()) {
    setUnhealthyLocked(&applyDiskConfigWarnable, Args{{ArgError, err.String()}});
  } else {
    setHealthyLocked(&applyDiskConfigWarnable);
  }

  // 18. TLS. One server is reported: the first by name, for the same reason as step 15.
  if (tlsConnectionErrors_.empty()) {
    setHealthyLocked(&tlsConnectionFailedWarnable);
  } else {
    const auto& [host, err] = *tlsConnectionErrors_.begin();
    setUnhealthyLocked(&tlsConnectionFailedWarnable,
                       Args{{ArgServerName, host}, {ArgError, err.String()}});
  }

  // 19. Test warning.
  std::string fake = debugFakeHealthError();
  if (!fake.empty() && warnables_.empty()) {
    setUnhealthyLocked(&testWarnable, Args{{ArgError, fake}});
  } else {
    setHealthyLocked(&testWarnable);
  }
}

}  // namespace health
