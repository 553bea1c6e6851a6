// The node's own endpoints: serialised endpoint updates, the candidate list, the periodic
// re-STUN, and NetInfo for the coordination server.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "hostinfo/hostinfo.h"
#include "lktime/lktime.h"
#include "util/cloudinfo/cloudinfo.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/magicsock/internal.h"

namespace wgengine::magicsock {

namespace {

// The periodic re-STUN runs at a random interval in [20 s, 26 s).
constexpr base::Duration kReSTUNMin = 20 * base::Second;
constexpr base::Duration kReSTUNMax = 26 * base::Second;
// Idle longer than this stops the periodic re-STUN (unless the server forces it).
constexpr base::Duration kSessionActiveTimeout = 45 * base::Second;

const base::Error& errUnsupported = base::Sentinel("unsupported operation");

// LK_DEBUG_PRETENDPOINT: up to three valid ip:port values, parsed once.
const std::vector<base::netip::AddrPort>& pretendpoints() {
  // The lambda runs on the first call and its result is kept for the life of the process, so a
  // later change of the variable has no effect.
  static const std::vector<base::netip::AddrPort> eps = [] {
    std::vector<base::netip::AddrPort> out;
    std::string all = envknob::String("LK_DEBUG_PRETENDPOINT");
    std::string_view rest = all;
    while (!rest.empty() && out.size() < 3) {
      size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      base::netip::AddrPort ap;
      if (base::Error err = ap.UnmarshalText(piece)) {
        types::logger::StderrLogf()("ignoring invalid AddrPort %q in LK_DEBUG_PRETENDPOINT %q: %v",
                                    piece, all, err);
        continue;
      }
      out.push_back(ap);
    }
    return out;
  }();
  return eps;
}

std::string endpointsText(const std::vector<larkcfg::Endpoint>& eps) {
  std::string s;
  for (size_t i = 0; i < eps.size(); i++) {
    if (i > 0) s += ", ";
    base::Appendf(s, "%s (%s)", eps[i].Addr.String(), eps[i].Type.String());
  }
  return s;
}

// Whether a and b hold the same endpoints, in any order and with any repeats.
bool sameEndpoints(const std::vector<larkcfg::Endpoint>& a,
                   const std::vector<larkcfg::Endpoint>& b) {
  auto same = [](const larkcfg::Endpoint& x, const larkcfg::Endpoint& y) {
    return x.Addr == y.Addr && x.Type.value() == y.Type.value();
  };
  // Cheap test for the common case of an identical list. Passing both end iterators makes lists of
  // different length compare unequal instead of reading past the shorter one.
  if (std::equal(a.begin(), a.end(), b.begin(), b.end(), same)) return true;
  // Address and type together form the key: {A, B, A} equals {B, A}, but the same address reported
  // as STUN in one list and local in the other counts as a difference.
  auto key = [](const larkcfg::Endpoint& e) { return std::pair(e.Addr, e.Type.value()); };
  std::set<std::pair<base::netip::AddrPort, int>> sa, sb;
  for (const auto& e : a) sa.insert(key(e));
  for (const auto& e : b) sb.insert(key(e));
  return sa == sb;
}

}  // namespace

// ---- asking for an update -----------------------------------------------------------------------

void Conn::ReSTUN(const std::string& why) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  C().reSTUNCalls->Add(1);
  // A zero key blocks the update only if a key was set earlier, which means the node was stopped.
  // Before the first key arrives, updates may still run.
  if (privateKey_.IsZero() && everHadKey_) {
    logf_("magicsock: ReSTUN(%q) ignored; stopped, no private key", why);
    return;
  }
  // One update runs at a time and there is one slot for a follow-up. If "a" and then "b" are asked
  // for during a run, the slot holds "b" and a single further run covers both.
  if (endpointsUpdateActive_) {
    if (wantEndpointsUpdate_ != why) {
      dlogf("[v1] magicsock: ReSTUN: endpoint update active, need another later (%q)", why);
      wantEndpointsUpdate_ = why;
    }
    return;
  }
  // Set under mu_ before the task starts, so a second caller cannot start a parallel update in
  // between.
  endpointsUpdateActive_ = true;
  goTask([this, why] { updateEndpoints(why); });
}

// Runs as a task while endpointsUpdateActive_ is true. The network work in the middle is done
// without mu_; the locked section at the end either chains the next update or marks this one
// finished.
void Conn::updateEndpoints(std::string why) {
  C().updateEndpoints->Add(1);
  dlogf("[v1] magicsock: starting endpoint update (%s)", why);
  // noV4Send_ was set from an earlier netcheck report. The rebind comes before the new report, so
  // that the report tests the fresh sockets. In TCP-443-only mode it is pointless and is skipped.
  if (noV4Send_.load() && !onlyTCP443_.load() && !hostinfo::IsInVM86()) {
    bool closed;
    {
      // mu_ is held just long enough to read closed_, and is free again when Rebind is called.
      std::lock_guard lk(mu_);
      closed = closed_;
    }
    if (!closed) {
      logf_("magicsock: last netcheck reported send error. Rebinding.");
      Rebind();
    }
  }
  auto eps = determineEndpoints(connCtx_);
  if (!eps) {
    logf_("magicsock: endpoint update (%s) failed: %v", why, eps.error());
  } else if (setEndpoints(*eps)) {
    logf_("magicsock: endpoints changed: %s", endpointsText(*eps));
    epFunc_(*eps);
  }

  std::lock_guard lk(mu_);
  std::string next = std::move(wantEndpointsUpdate_);
  // A moved-from string has an unspecified value, so it is cleared explicitly. A leftover would
  // look like another request.
  wantEndpointsUpdate_.clear();
  if (!closed_) {
    if (!next.empty()) {
      // Returns with endpointsUpdateActive_ still true, because the chained task takes over the
      // role of the running update. Clearing it here would let ReSTUN start another one beside it.
      goTask([this, next] { updateEndpoints(next); });
      return;
    }
    // The timer is armed at the end of an update, so the random interval counts from completion
    // and not from the start of the run.
    if (shouldDoPeriodicReSTUNLocked()) {
      base::Duration d = lktime::RandomDurationBetween(kReSTUNMin, kReSTUNMax);
      if (periodicReSTUNTimer_) {
        if (K().debugReSTUNStopOnIdle()) logf_("resetting existing periodicSTUN to run in %v", d);
        periodicReSTUNTimer_->Reset(d);
      } else {
        if (K().debugReSTUNStopOnIdle()) logf_("scheduling periodicSTUN to run in %v", d);
        // The callback may fire after the Conn is gone, so it holds its own reference to life_ and
        // checks alive before using this. Holding life->mu during the call keeps alive from
        // changing under that mutex meanwhile.
        periodicReSTUNTimer_ = base::RealClock().AfterFunc(d, [this, life = life_] {
          std::lock_guard llk(life->mu);
          if (life->alive) ReSTUN("periodic");
        });
      }
    } else {
      if (K().debugReSTUNStopOnIdle()) logf_("periodic STUN idle");
      // Once stopped, the periodic run does not restart by itself. Some other call to ReSTUN has
      // to complete an update while the conditions hold again.
      stopPeriodicReSTUNTimerLocked();
    }
  }
  // Reached when no follow-up was queued or the Conn is closed. Anyone waiting on muCond_ for the
  // update to end is woken here.
  endpointsUpdateActive_ = false;
  muCond_.notify_all();
}

// Decides whether another periodic run is worthwhile. A network that is down, homeless_, an empty
// peer table or a missing key rules it out before idleness is considered.
bool Conn::shouldDoPeriodicReSTUNLocked() {
  if (networkDown() || homeless_) return false;
  if (peersByID_.empty()) return false;
  if (privateKey_.IsZero()) return false;
  // Without an idle function the node counts as active.
  if (!idleFunc_) return true;
  base::Duration idle = idleFunc_();
  if (K().debugReSTUNStopOnIdle())
    logf_("magicsock: periodicReSTUN: idle for %v", idle.Round(base::Second));
  // At exactly 45 s of idleness the re-STUN goes on; at 46 s it continues only if the control knob
  // forces it. Missing knobs count as not forced.
  if (idle > kSessionActiveTimeout)
    return controlKnobs_ != nullptr && controlKnobs_->ForceBackgroundSTUN.load();
  return true;
}

void Conn::stopPeriodicReSTUNTimerLocked() {
  if (periodicReSTUNTimer_) {
    periodicReSTUNTimer_->Stop();
    // Dropping the timer makes updateEndpoints create a new one next time instead of resetting a
    // stopped one.
    periodicReSTUNTimer_.reset();
  }
}

// ---- the candidate list -------------------------------------------------------------------------

base::Result<std::vector<larkcfg::Endpoint>> Conn::determineEndpoints(const base::Context& ctx) {
  // Candidates are gathered in a fixed order: port mapping, STUN, configured debug addresses,
  // cloud addresses, static endpoints, then local addresses. The order matters because an address
  // found twice keeps the type it was first added with.
  std::vector<larkcfg::Endpoint> eps;
  std::set<base::netip::AddrPort> seen;
  auto add = [&](base::netip::AddrPort ap, larkcfg::EndpointType t) {
    if (!ap.IsValid() || seen.contains(ap)) return;
    // Returns before the address is marked as seen, so an omitted local address can still be added
    // later under another type.
    if (t.value() == larkcfg::EndpointLocal.value() && K().debugOmitLocalAddresses()) return;
    seen.insert(ap);
    eps.push_back({ap, t});
  };

  // The mapping first: a mapping made while the report runs is asked for again after it.
  std::optional<base::netip::AddrPort> portmapExt;
  if (portMapper_) portmapExt = portMapper_->GetCachedMappingOrStartCreatingOne();

  auto report = updateNetInfo(ctx);
  if (!report) {
    logf_("magicsock.Conn.determineEndpoints: updateNetInfo: %v", report.error());
    return base::Unexpected(report.error());
  }
  // Asks again only if the first attempt had nothing, giving a mapping that was being created time
  // to finish while the report ran.
  if (portMapper_ && !portmapExt) portmapExt = portMapper_->GetCachedMappingOrStartCreatingOne();
  if (portmapExt) {
    add(*portmapExt, larkcfg::EndpointPortmapped);
    setNetInfoHavePortMap();
  }
  // The result can hold a null report without being an error, for instance before a VARU map
  // arrives or while the network is down. The STUN candidates are then left out and the rest is
  // still collected.
  if (*report) {
    auto [v4, v6] = (*report)->GetGlobalAddrs();
    for (const auto& ap : v4) add(ap, larkcfg::EndpointSTUN);
    for (const auto& ap : v6) add(ap, larkcfg::EndpointSTUN);
    uint16_t listen = uint16_t(port_.load());
    if (!v4.empty() && (*report)->MappingVariesByDestIP.EqualBool(true) && listen != 0)
      add(base::netip::AddrPortFrom(v4.front().Addr(), listen), larkcfg::EndpointSTUN4LocalPort);
  }
  for (const auto& ap : pretendpoints()) add(ap, larkcfg::EndpointExplicitConf);

  if (cloudInfo_) {
    // A failed cloud lookup is ignored and does not fail the update.
    if (auto ips = cloudInfo_->GetPublicIPs(ctx)) {
      uint16_t p4 = pconn4_.Port(), p6 = pconn6_.Port();
      for (const auto& ip : *ips) {
        uint16_t p = ip.Is4() ? p4 : p6;
        // Port 0 means there is no usable socket for that address family, so the address is
        // skipped.
        if (p != 0) add(base::netip::AddrPortFrom(ip, p), larkcfg::EndpointLocal);
      }
    }
  }

  // Static endpoints and the socket's local addresses are added after this step, so they are not
  // part of what the tracker is given.
  eps = endpointTracker_.update(base::Now(), std::move(eps));

  std::vector<base::netip::AddrPort> statics;
  {
    std::lock_guard lk(mu_);
    // Copied under mu_ so that the rest of the function can run without the lock.
    statics = staticEndpoints_;
  }
  for (const auto& ap : statics) add(ap, larkcfg::EndpointExplicitConf);

  base::net::Addr la = pconn4_.LocalAddr();
  base::netip::AddrPort bound;
  // UnmarshalText returns an error that tests true on failure, hence the negation. If the local
  // address cannot be parsed, no local candidates are added.
  bool parsed = !bound.UnmarshalText(la.String());
  if (parsed && bound.Addr().IsUnspecified()) {
    auto local = net::netmon::LocalAddresses();
    if (!local) return base::Unexpected(local.error());
    std::vector<base::netip::Addr> ips = local->regular;
    // Loopback addresses are a last resort, used when there are no regular addresses and nothing
    // else was found.
    if (ips.empty() && eps.empty()) ips = local->loopback;
    for (const auto& ip : ips)
      add(base::netip::AddrPortFrom(ip, bound.Port()), larkcfg::EndpointLocal);
  } else if (parsed) {
    add(bound, larkcfg::EndpointLocal);
  }
  return eps;
}

// Records the new list and returns true if the caller has to announce it.
bool Conn::setEndpoints(const std::vector<larkcfg::Endpoint>& eps) {
  bool anySTUN = std::any_of(eps.begin(), eps.end(), [](const larkcfg::Endpoint& e) {
    return e.Type.value() == larkcfg::EndpointSTUN.value();
  });
  std::lock_guard lk(mu_);
  // Until a VARU map arrives no STUN is done, so a list without STUN results is incomplete. It is
  // dropped before the time stamp and the waiting callbacks are touched, so those wait for a later
  // update.
  if (!anySTUN && !varuMap_) {
    dlogf("[v1] magicsock: ignoring pre-VARU map, STUN-less endpoint update: %v",
          endpointsText(eps));
    return false;
  }
  lastEndpointsTime_ = base::Now();
  // The callbacks are taken out of the map, so they run once, and as tasks because mu_ is held.
  // They run even when the list turns out to be unchanged, since they wait for a refresh and not
  // for a difference.
  auto pending = std::move(onEndpointRefreshed_);
  onEndpointRefreshed_.clear();
  for (auto& [_, fn] : pending) goTask(std::move(fn));
  if (lastEndpointsForTesting_ || sameEndpoints(eps, lastEndpoints_)) return false;
  lastEndpoints_ = eps;
  return true;
}

// ---- NetInfo ------------------------------------------------------------------------------------

base::Result<std::shared_ptr<const net::netcheck::Report>> Conn::updateNetInfo(
    const base::Context& ctx) {
  // The map pointer is copied under mu_, and the report, which can take a while, is made without
  // the lock.
  std::shared_ptr<const larkcfg::VARUMap> dm;
  {
    std::lock_guard lk(mu_);
    dm = varuMap_;
  }
  // Gives a null report instead of an error, so determineEndpoints goes on with the candidates
  // that need no STUN.
  if (!dm || networkDown() || !netChecker_) return std::shared_ptr<const net::netcheck::Report>();
  net::netcheck::GetReportOpts opts;
  health::Tracker* ht = health_;
  opts.GetLastVARUActivity = [ht](larkcfg::VARURegionID r) {
    // Without a health tracker the activity time is the zero time.
    return ht ? ht->GetVARURegionReceivedTime(r) : base::Time();
  };
  opts.OnlyTCP443 = onlyTCP443_.load();
  auto report = netChecker_->GetReport(ctx, dm, &opts);
  if (!report) return base::Unexpected(report.error());
  const net::netcheck::Report& r = **report;
  lastNetCheckReport_.Store(*report);
  noV4_.store(!r.IPv4);
  noV6_.store(!r.IPv6);
  // IPv4 sends fail only when the report tried one: a map with no IPv4 STUN probe (relays
  // without STUN) leaves IPv4CanSend false in every report, and a rebind would not change it.
  noV4Send_.store(r.IPv4SendTried && !r.IPv4CanSend);

  larkcfg::NetInfo ni;
  ni.MappingVariesByDestIP = r.MappingVariesByDestIP;
  ni.UPnP = r.UPnP;
  ni.PMP = r.PMP;
  ni.PCP = r.PCP;
  ni.WorkingIPv6.Set(r.IPv6);
  ni.OSHasIPv6.Set(r.OSHasIPv6);
  ni.WorkingUDP.Set(r.UDP);
  ni.WorkingICMPv4.Set(r.ICMPv4);
  ni.PreferredVARU = maybeSetNearestVARU(r);
  std::map<std::string, double> lat;
  // Latencies are keyed by region and family and given in seconds: 20 ms over IPv4 to region 3 is
  // stored as "3-v4" with 0.02.
  for (const auto& [id, d] : r.RegionV4Latency)
    lat[base::Sprintf("%d-v4", id.value())] = d.Seconds();
  for (const auto& [id, d] : r.RegionV6Latency)
    lat[base::Sprintf("%d-v6", id.value())] = d.Seconds();
  ni.VARULatency = std::move(lat);
  ni.FirewallMode = hostinfo::FirewallMode();
  if (portMapper_) ni.HavePortMap = portMapper_->HaveMapping();
  callNetInfoCallback(ni);
  return *report;
}

void Conn::callNetInfoCallback(const larkcfg::NetInfo& ni) {
  std::lock_guard lk(mu_);
  // Compared under the same lock that stores the value, so a NetInfo that is basically equal to
  // the last one is not delivered again.
  if (netInfoLast_ && ni.BasicallyEqual(*netInfoLast_)) return;
  callNetInfoCallbackLocked(ni);
}

void Conn::callNetInfoCallbackLocked(const larkcfg::NetInfo& ni) {
  mu_.AssertHeld();
  // Stored even when no callback is set, so that SetNetInfoCallback can hand it over later.
  netInfoLast_ = ni;
  if (!netInfoFunc_) return;
  dlogf("[v1] magicsock: netInfo update: %+v", ni.String());
  // One serial queue: deliveries reach the receiver in the order they were made, so a stale
  // NetInfo (an old home region) can never overwrite a newer one.
  auto fn = netInfoFunc_;
  netInfoQueue_.Add([fn, ni] { fn(ni); });
}

void Conn::setNetInfoHavePortMap() {
  std::lock_guard lk(mu_);
  // With no NetInfo yet there is nothing to amend. This path only turns the flag on; turning it
  // off is left to updateNetInfo.
  if (!netInfoLast_ || netInfoLast_->HavePortMap) return;
  larkcfg::NetInfo ni = *netInfoLast_;
  ni.HavePortMap = true;
  callNetInfoCallbackLocked(ni);
}

void Conn::SetNetInfoCallback(std::function<void(const larkcfg::NetInfo&)> fn) {
  if (!fn) base::Fatal("nil NetInfoCallback");
  std::optional<larkcfg::NetInfo> last;
  {
    std::lock_guard lk(mu_);
    netInfoFunc_ = fn;
    last = netInfoLast_;
  }
  // The last known value is passed on directly, on the caller's thread and outside both mu_ and
  // the queue.
  if (last) fn(*last);
}

void Conn::ResetNetInfoLast() {
  std::lock_guard lk(mu_);
  // With the last value forgotten, the next report is delivered even if nothing in it changed.
  netInfoLast_.reset();
}

void Conn::deliverNetInfoForTesting(const larkcfg::NetInfo& ni) { callNetInfoCallback(ni); }

// ---- configuration and inspection ---------------------------------------------------------------

void Conn::SetStaticEndpoints(std::vector<base::netip::AddrPort> eps) {
  {
    std::lock_guard lk(mu_);
    // The comparison depends on order, so the same addresses in a different order also trigger an
    // update.
    if (staticEndpoints_ == eps) return;
    staticEndpoints_ = std::move(eps);
  }
  // Called after the block ends because ReSTUN locks mu_ itself.
  ReSTUN("static-endpoint-change");
}

base::Result<std::vector<EndpointChange>> Conn::GetEndpointChanges(const larkcfg::NodeView& node) {
  std::lock_guard lk(mu_);
  // A zero private key is reported as a stopped node, before the peer is looked up.
  if (privateKey_.IsZero()) return base::Unexpected(base::NewError("larkspired stopped"));
  auto ep = peerMap_.endpointForNodeKey(node->Key);
  if (!ep) return base::Unexpected(base::NewError("unknown peer"));
  return ep->debugUpdatesAll();
}

base::Result<size_t> Conn::sendUDPNetcheck(std::span<const uint8_t> b, base::netip::AddrPort dst) {
  if (onlyTCP443_.load()) return base::Unexpected(errUnsupported);
  base::netip::Addr ip = dst.Addr();
  // IPv4-mapped IPv6 addresses go out through the IPv4 socket. An address of neither family is
  // treated as a programming error and is fatal.
  if (ip.Is4() || ip.Is4In6()) return pconn4_.WriteToUDPAddrPort(b, dst);
  if (ip.Is6()) return pconn6_.WriteToUDPAddrPort(b, dst);
  base::Fatal("bogus sendUDPNetcheck addr type");
}

std::vector<larkcfg::Endpoint> Conn::lastEndpointsForTesting() {
  std::lock_guard lk(mu_);
  return lastEndpoints_;
}

}  // namespace wgengine::magicsock
