// One network report run: the STUN probes of the plan, the answers, the port-mapping probe, the
// fallbacks when UDP is blocked, and the summary.

#include "net/netcheck/netcheck.h"

#include <algorithm>
#include <atomic>

#include "base/defer.h"
#include "base/format.h"
#include "base/net/lookup.h"
#include "base/net/net.h"
#include "envknob/envknob.h"
#include "net/dnscache/dnscache.h"
#include "net/netcheck/fallback.h"
#include "net/netcheck/plan.h"
#include "net/netcheck/state.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"
#include "net/stun/stun.h"
#include "util/clientmetric/clientmetric.h"

namespace net::netcheck {

namespace {

using base::netip::AddrPort;
using larkcfg::VARUMap;
using larkcfg::VARUNode;

const envknob::Knob<bool> kDebugNetcheck = envknob::RegisterBool("LK_DEBUG_NETCHECK");

// Bounds the probes and fallbacks together. With at most 3 s spent waiting for STUN, about 2 s
// remain for the fallbacks, less what the port-mapping wait takes.
constexpr base::Duration kReportTimeout = 5 * base::Second;
constexpr base::Duration kSTUNTimeout = 3 * base::Second;
constexpr base::Duration kFullReportInterval = 300 * base::Second;

struct Metrics {
  util::clientmetric::Metric* report = util::clientmetric::NewCounter("netcheck_report");
  util::clientmetric::Metric* reportFull = util::clientmetric::NewCounter("netcheck_report_full");
  util::clientmetric::Metric* reportError = util::clientmetric::NewCounter("netcheck_report_error");
  util::clientmetric::Metric* sendIPv4 = util::clientmetric::NewCounter("netcheck_stun_send_ipv4");
  util::clientmetric::Metric* sendIPv6 = util::clientmetric::NewCounter("netcheck_stun_send_ipv6");
  util::clientmetric::Metric* recvIPv4 = util::clientmetric::NewCounter("netcheck_stun_recv_ipv4");
  util::clientmetric::Metric* recvIPv6 = util::clientmetric::NewCounter("netcheck_stun_recv_ipv6");
};

// A function-local static, so the counters exist by the first use, even from another static's
// initializer.
Metrics& M() {
  static Metrics m;
  return m;
}
// Registered at program start, like every client metric.
[[maybe_unused]] const Metrics& kMetricsAtStart = M();

// Returns a pointer into the map, valid only while the map lives. Missing regions and nodes are
// skipped, and the first node with the name wins.
const VARUNode* FindNode(const VARUMap& dm, const std::string& name) {
  if (!dm.Regions) return nullptr;
  for (const auto& [id, reg] : *dm.Regions) {
    if (!reg || !reg->Nodes) continue;
    for (const auto& n : *reg->Nodes) {
      if (n && n->Name == name) return &*n;
    }
  }
  return nullptr;
}

// The short form of an optional bool with a letter: "_" unset, the letter when true, "" when
// false, "x" otherwise.
std::string PortMapFlag(const types::opt::Bool& b, const char* letter) {
  // With UPnP true, PMP false and PCP unset, the three calls in reportSummary add up to "U_".
  const std::string& s = b.String();
  if (s.empty()) return "_";
  if (s == "true") return letter;
  if (s == "false") return "";
  return "x";
}

}  // namespace

// Keeps the smallest value per region: 40, 25 and 30 ms in turn leave 25 ms.
void UpdateLatency(RegionLatency& m, VARURegionID id, base::Duration d) {
  auto it = m.find(id);
  if (it == m.end() || d < it->second) m[id] = d;
}

// Builds the one-line log form of a report. Several fields appear only when they tell something:
// v4 only when false, icmpv4 only without UDP, v6os only without IPv6, and the distances only when
// a home region was chosen.
std::string reportSummary(const Report& r, VARURegionID force, const larkcfg::VARUMap& dm) {
  std::string s = base::Sprintf("udp=%v", r.UDP);
  if (!r.IPv4) s += base::Sprintf(" v4=%v", r.IPv4);
  if (!r.UDP) s += base::Sprintf(" icmpv4=%v", r.ICMPv4);
  s += base::Sprintf(" v6=%v", r.IPv6);
  if (!r.IPv6) s += base::Sprintf(" v6os=%v", r.OSHasIPv6);
  s += " mapvarydest=" + r.MappingVariesByDestIP.String();
  if (r.AnyPortMappingChecked()) {
    s += " portmap=" + PortMapFlag(r.UPnP, "U") + PortMapFlag(r.PMP, "M") + PortMapFlag(r.PCP, "C");
  } else {
    s += " portmap=?";
  }
  if (r.GlobalV4.IsValid()) s += " v4a=" + r.GlobalV4.String();
  if (r.GlobalV6.IsValid()) s += " v6a=" + r.GlobalV6.String();
  if (force != 0) s += base::Sprintf(" force=%v", force.value());
  s += base::Sprintf(" varu=%v", r.PreferredVARU.value());
  if (r.PreferredVARU != 0) {
    s += " varudist=";
    bool first = true;
    for (VARURegionID id : dm.RegionIDs()) {
      auto add = [&](const RegionLatency& m, const char* fam) {
        base::Duration d = m.Get(id);
        // Zero stands for "not measured", so such a region adds neither an entry nor a comma. One
        // measured over both families gives two entries, such as 1v4:12ms,1v6:15ms.
        if (d == base::Duration(0)) return;
        if (!first) s += ",";
        first = false;
        s += base::Sprintf("%d%s:%v", id.value(), fam, d.Round(base::Millisecond));
      };
      add(r.RegionV4Latency, "v4");
      add(r.RegionV6Latency, "v6");
    }
  }
  return s;
}

// Records one STUN answer. Takes the state's mutex itself, so the caller must not hold it.
void reportState::addNodeLatency(const VARUNode& n, AddrPort ipp, base::Duration d) {
  std::lock_guard lk(mu);
  Report& ret = report;
  ret.UDP = true;
  UpdateLatency(ret.RegionLatency, n.RegionID, d);
  // Once enough regions have answered, the others get as long again as the slowest of them took.
  // Latencies of 20, 35 and 50 ms give 50 ms more, or 100 ms in a full run.
  if (int(ret.RegionLatency.size()) == enoughRegions) {
    base::Duration timeout;
    for (const auto& [id, lat] : ret.RegionLatency) timeout = std::max(timeout, lat);
    if (full) timeout = timeout * 2;
    auto ch = stopProbeCh;
    base::Clock& clock = c && c->timerClock_ ? *c->timerClock_ : base::RealClock();
    // The callback holds a copy of the channel and not the state, so it may fire late without
    // touching a finished run. TrySend keeps it from blocking when nobody is waiting any more.
    timers.push_back(clock.AfterFunc(timeout, [ch] { ch.TrySend({}); }));
  }
  // Without a valid address the answer still proves UDP and gives a latency, but says nothing
  // about the address family.
  if (!ipp.IsValid()) return;
  if (ipp.Addr().Is6()) {
    ret.IPv6CanSend = true;
    UpdateLatency(ret.RegionV6Latency, n.RegionID, d);
    ret.IPv6 = true;
    ret.GlobalV6 = ipp;
    if (!ret.GlobalV6Counters) ret.GlobalV6Counters.emplace();
    (*ret.GlobalV6Counters)[ipp]++;
  } else if (ipp.Addr().Is4()) {
    ret.IPv4CanSend = true;
    UpdateLatency(ret.RegionV4Latency, n.RegionID, d);
    ret.IPv4 = true;
    if (!ret.GlobalV4Counters) ret.GlobalV4Counters.emplace();
    (*ret.GlobalV4Counters)[ipp]++;
    // One answer can't tell whether the mapping varies, so the first only sets the reference. An
    // equal second one gives false and a different one true; false is set only while unset, so
    // true stays. Mapped ports 4000, 4000, 5000 give unset, false, true.
    if (!gotEP4.IsValid()) {
      gotEP4 = ipp;
      ret.GlobalV4 = ipp;
    } else if (gotEP4 != ipp) {
      ret.MappingVariesByDestIP.Set(true);
    } else if (ret.MappingVariesByDestIP.String().empty()) {
      ret.MappingVariesByDestIP.Set(false);
    }
  }
}

// A probe is worth sending when its region has no latency yet, when no region has answered over
// IPv6, or when IPv4 answers have not yet settled whether the mapping varies. The last case lets a
// second IPv4 probe go to a region already measured.
bool reportState::probeWouldHelp(int proto, const VARUNode& n) {
  std::lock_guard lk(mu);
  if (!report.RegionLatency.contains(n.RegionID)) return true;
  if (proto == probeIPv6 && report.RegionV6Latency.empty()) return true;
  if (proto == probeIPv4 && report.MappingVariesByDestIP.String().empty()) return true;
  return false;
}

Client::Client() = default;

Client::~Client() = default;

base::Time Client::timeNow() const { return TimeNow ? TimeNow() : base::Now(); }

bool Client::verbose() const { return Verbose || kDebugNetcheck(); }

// Tries the test address, then the node's literal address for the family, then DNS. A literal that
// is malformed or of the wrong family ends the search with nullopt; it does not fall through to
// DNS.
std::optional<AddrPort> Client::nodeAddrPort(const base::Context& ctx, const VARUNode& n, int port,
                                             int proto) {
  if (port < 0 || port > 65535) return std::nullopt;
  if (port == 0) port = net::stun::kDefaultPort;
  auto with = [&](base::netip::Addr a) { return base::netip::AddrPortFrom(a, uint16_t(port)); };
  if (!n.STUNTestIP.empty()) {
    auto ip = base::netip::ParseAddr(n.STUNTestIP);
    if (!ip) return std::nullopt;
    if ((proto == probeIPv4 && !ip->Is4()) || (proto == probeIPv6 && ip->Is4())) {
      return std::nullopt;
    }
    return with(*ip);
  }
  if (proto == probeIPv4 && !n.IPv4.empty()) {
    auto ip = base::netip::ParseAddr(n.IPv4);
    if (!ip || !ip->Is4()) return std::nullopt;
    return with(*ip);
  }
  if (proto == probeIPv6 && !n.IPv6.empty()) {
    auto ip = base::netip::ParseAddr(n.IPv6);
    // An IPv4-mapped address is refused because traffic to it would travel over IPv4 and measure
    // the wrong family.
    if (!ip || !ip->Is6() || ip->Is4In6()) return std::nullopt;
    return with(*ip);
  }
  if (proto != probeIPv4 && proto != probeIPv6) return std::nullopt;

  std::shared_ptr<net::dnscache::Resolver> resolver;
  {
    // Covers only the creation and copying of the resolver pointer. The lookup runs unlocked,
    // since it can take long and ReceiveSTUNPacket needs this mutex for every packet.
    std::lock_guard lk(mu_);
    if (UseDNSCache) {
      if (!resolver_) {
        resolver_ = std::make_shared<net::dnscache::Resolver>();
        resolver_->UseLastGood = true;
        resolver_->Logf = Logf ? Logf : types::logger::StderrLogf();
      }
      resolver = resolver_;
    }
  }
  std::vector<base::netip::Addr> addrs;
  base::Error err;
  if (resolver) {
    auto r = resolver->LookupIP(ctx, n.HostName);
    if (r) {
      addrs = r->allIPs;
    } else {
      err = r.error();
    }
  } else {
    auto r = base::net::LookupIP(ctx, "ip", n.HostName);
    if (r) {
      addrs = *r;
    } else {
      err = r.error();
    }
  }
  for (base::netip::Addr a : addrs) {
    // Unmapped first, so that an IPv4 address delivered in its IPv6 form counts as IPv4.
    a = a.Unmap();
    if ((proto == probeIPv4 && a.Is4()) || (proto == probeIPv6 && a.Is6())) return with(a);
  }
  // Only a failed lookup is logged here; a name that merely lacks an address of the wanted family
  // gives nullopt without this line.
  if (err) {
    logf("netcheck: DNS lookup error for %q (node %q region %v): %v", n.HostName, n.Name,
         n.RegionID.value(), err);
  }
  return std::nullopt;
}

namespace {

// The probes of one run, each a timer on the shared clock, counted so that the run can wait for
// the ones already running before it returns.
class ProbeRunner {
 public:
  ~ProbeRunner() { StopAndWait(); }

  // Counts the probe before its timer is armed, under the lock, so StopAndWait can't miss it.
  // After the stop, new probes are dropped. The callback uses this object, which must stay alive
  // until the wait is over.
  void Schedule(base::Duration d, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    wg_.Add(1);
    timers_.push_back(base::RealClock().AfterFunc(d, [this, fn = std::move(fn)] {
      fn();
      wg_.Done();
    }));
  }

  // Stops the probes still in their delay and waits for those that already started.
  void StopAndWait() {
    std::vector<base::Timer> timers;
    {
      std::lock_guard lk(mu_);
      // A second call returns at once, which makes the destructor a no-op after an explicit stop.
      if (stopped_) return;
      stopped_ = true;
      timers.swap(timers_);
    }
    for (auto& t : timers) {
      // Stop returns true when the callback will not run, so its count has to be given back here.
      // Otherwise the callback does that itself, and each Add gets exactly one Done.
      if (t.Stop()) wg_.Done();
    }
    wg_.Wait();
  }

 private:
  base::Mutex mu_;  // guards stopped_ and timers_
  bool stopped_ = false;
  std::vector<base::Timer> timers_;
  base::WaitGroup wg_;
};

}  // namespace

// Sets up the run's state, starts the port-mapping probe and the STUN plan, and waits for enough
// answers, the end of all probe sets or a timeout. After that it waits for the port mapping, runs
// the fallbacks if no UDP answer came, and stores the finished report. STUN answers do not arrive
// here: the owner of the socket passes them to ReceiveSTUNPacket, which finds this run through
// curState_.
base::Result<std::shared_ptr<const Report>> Client::GetReport(
    const base::Context& ctx, std::shared_ptr<const larkcfg::VARUMap> dm,
    const GetReportOpts* opts) {
  if (opts && opts->OnlySTUN && opts->OnlyTCP443) {
    return base::Unexpected(
        base::NewError("netcheck: only one of OnlySTUN or OnlyTCP443 may be set in opts"));
  }
  M().report->Add(1);
  auto fail = [](const char* msg) -> base::Result<std::shared_ptr<const Report>> {
    M().reportError->Add(1);
    return base::Unexpected(base::NewError(msg));
  };
  auto [runCtx, cancel] = base::WithTimeout(ctx, kReportTimeout);
  base::Defer cancelRun([&] { cancel(); });
  if (!dm) return fail("netcheck: GetReport: VARU map is nil");
  if (!NetMon) return fail("netcheck: GetReport: Client.NetMon is nil");

  auto rs = std::make_shared<reportState>();
  std::shared_ptr<const Report> last;
  {
    std::lock_guard lk(mu_);
    // Answers are routed through the single curState_, so two runs can't overlap. This return
    // comes before clearState exists, so a refused call leaves the running one's state in place.
    if (curState_) return fail("invalid concurrent call to GetReport");
    rs->c = this;
    rs->start = timeNow();
    if (opts) rs->opts = *opts;
    // A verbose client stops early only after 100 regions, so that in practice it waits for more
    // of the plan.
    rs->enoughRegions = Verbose ? 100 : 3;
    last = last_;
    // The first run is full, and so is one starting more than 300 s after the last full one.
    // Dropping the previous report makes the plan start afresh instead of building on old results.
    if (lastFull_.IsZero() || rs->start.Sub(lastFull_) > kFullReportInterval) {
      rs->full = true;
      lastFull_ = rs->start;
      M().reportFull->Add(1);
      last = nullptr;
    }
    rs->incremental = last != nullptr;
    curState_ = rs;
  }
  base::Defer clearState([&] {
    std::lock_guard lk(mu_);
    curState_ = nullptr;
  });

  auto ifState = NetMon->InterfaceState();
  // Binding to the IPv6 loopback shows that the system supports IPv6; it says nothing about
  // reaching the network.
  if (auto pc = net::netns::Listener(Logf, NetMon).ListenPacket("udp6", "[::1]:0")) {
    std::lock_guard lk(rs->mu);
    rs->report.OSHasIPv6 = true;
    (*pc)->Close();
  }

  base::WaitGroup waitPortMap;
  bool portMapStarted = false;
  if (!SkipExternalNetwork && PortMapper) {
    portMapStarted = true;
    waitPortMap.Go([this, rs] {
      {
        // Turns the three flags from unset to false before probing, so that a failed probe reads
        // as checked and not found.
        std::lock_guard lk(rs->mu);
        rs->report.UPnP.Set(false);
        rs->report.PMP.Set(false);
        rs->report.PCP.Set(false);
      }
      // Runs under a background context, so the run's timeout does not cancel it.
      auto res = PortMapper->Probe(base::Background());
      if (!res) {
        if (!base::Is(res.error(), net::portmapper::portmappertype::ErrGatewayUnsupported)) {
          logf("probePortMapServices: %v", res.error());
        }
        return;
      }
      std::lock_guard lk(rs->mu);
      rs->report.UPnP.Set(res->UPnP);
      rs->report.PMP.Set(res->PMP);
      rs->report.PCP.Set(res->PCP);
    });
  }

  probePlan plan;
  // With OnlyTCP443 the plan stays empty, so the STUN wait ends at once and the run goes on to the
  // HTTPS fallback.
  if (!rs->opts.OnlyTCP443) {
    static const net::netmon::State kNoState;
    plan = makeProbePlan(*dm, ifState ? *ifState : kNoState, last.get(),
                         last ? last->PreferredVARU : VARURegionID());
  }

  // Each probe set runs under a context of its own that its first answer (or a probe finding
  // itself unnecessary) cancels; the sets count down to allDone as their contexts end.
  base::Chan<std::monostate> allDone(1);
  // Shared with the watchers, which may run on other threads. fetch_sub returns the value before
  // the subtraction, so 1 marks the last set.
  auto remaining = std::make_shared<std::atomic<size_t>>(plan.size());
  // No watcher would ever signal for an empty plan, and the wait below would last until its
  // timeout.
  if (plan.empty()) allDone.TrySend({});
  std::vector<std::function<bool()>> setWatchers;
  std::vector<base::CancelFunc> setCancels;
  ProbeRunner probes;
  for (const auto& [name, set] : plan) {
    auto [setCtx, setCancel] = base::WithCancel(runCtx);
    setCancels.push_back(setCancel);
    setWatchers.push_back(base::AfterFunc(setCtx, [remaining, allDone] {
      if (remaining->fetch_sub(1) == 1) allDone.TrySend({});
    }));
    for (const probe& p : set) {
      probes.Schedule(p.delay, [this, rs, dm, p, setCtx, setCancel] {
        const VARUNode* n = FindNode(*dm, p.node);
        if (!n) {
          logf("netcheck.runProbe: named node %q not found", p.node);
          return;
        }
        // Delayed probes of a set are retries: once one was answered, or the run ended, the rest
        // must not send.
        if (setCtx.Err()) return;
        // Cancelling also counts the set as finished, so the run does not wait for an answer that
        // would add nothing.
        if (!rs->probeWouldHelp(p.proto, *n)) {
          setCancel();
          return;
        }
        auto addr = nodeAddrPort(setCtx, *n, n->STUNPort, p.proto);
        if (!addr) {
          logf("netcheck.runProbe: named node %q has no %v address", n->Name, ProtoString(p.proto));
          return;
        }
        net::stun::TxID tx = net::stun::NewTxID();
        auto req = net::stun::Request(tx);
        // Taken after the address lookup, so that DNS time does not count as latency.
        base::Time sent = base::Now();
        {
          // The entry goes in before the packet is sent; a quick answer would otherwise find no
          // match and be dropped.
          std::lock_guard lk(rs->mu);
          // The caller of the callback holds the state, so a pointer to it avoids a cycle
          // through requests never answered; the callback may run after the run returned, so
          // it keeps the map that n points into.
          rs->inFlight[tx] = [st = rs.get(), dm, n, sent, setCancel](AddrPort ipp) {
            st->addNodeLatency(*n, ipp, base::Now().Sub(sent));
            setCancel();
          };
        }
        if (!SendPacket) {
          std::lock_guard lk(rs->mu);
          rs->report.IPv4CanSend = false;
          rs->report.IPv6CanSend = false;
          return;
        }
        (p.proto == probeIPv4 ? M().sendIPv4 : M().sendIPv6)->Add(1);
        if (p.proto == probeIPv4) {
          // Recorded apart from the success below, so the report can tell a failed IPv4 send from
          // one never attempted.
          std::lock_guard lk(rs->mu);
          rs->report.IPv4SendTried = true;
        }
        auto wrote = SendPacket(req, *addr);
        // A short write does not count as being able to send.
        if (wrote && *wrote == req.size()) {
          std::lock_guard lk(rs->mu);
          (p.proto == probeIPv4 ? rs->report.IPv4CanSend : rs->report.IPv6CanSend) = true;
        }
        vlogf("sent to %v", *addr);
      });
    }
  }

  auto stunTimer = base::RealClock().NewTimer(kSTUNTimeout);
  bool enough = false;
  base::Select(base::Recv(rs->stopProbeCh, [&](std::monostate, bool) { enough = true; }),
               base::Recv(allDone, [](std::monostate, bool) {}), base::OnDone(runCtx, [] {}),
               base::Recv(stunTimer.C(), [](base::Time, bool) {}));
  stunTimer.Stop();
  if (enough) vlogf("saw enough regions; not waiting for rest");

  // The probe writes into the report, so it must finish before the report is copied.
  if (portMapStarted) {
    waitPortMap.Wait();
    vlogf("portMap done");
  }
  {
    std::lock_guard lk(rs->mu);
    for (auto& t : rs->timers) t.Stop();
  }

  bool udp;
  {
    std::lock_guard lk(rs->mu);
    udp = rs->report.UDP;
  }
  // Any STUN answer sets UDP and makes the fallbacks needless. They are also skipped when the
  // run's time is used up or the caller asked for STUN only.
  if (!udp && !runCtx.Err() && !rs->opts.OnlySTUN) {
    measureFallbacks(*this, runCtx, *rs, *dm);
  }

  std::shared_ptr<const Report> out;
  // Copies the report before the probes are stopped, so an answer arriving from here on no longer
  // changes the result.
  finishAndStore(rs, *dm, out);

  // Probes still in their delay or lookup end with the run; wait for those already running.
  cancel();
  probes.StopAndWait();
  for (auto& stop : setWatchers) stop();
  return out;
}

// Works on a copy taken under the state's mutex. mu_ is not held throughout, because
// addReportHistoryAndSetPreferredVARU locks it itself. That call must precede the store at the
// end: it reads the old home region from last_, which the store replaces, and sets the Now used as
// the history key.
void Client::finishAndStore(const std::shared_ptr<reportState>& rs, const larkcfg::VARUMap& dm,
                            std::shared_ptr<const Report>& out) {
  Report r;
  {
    std::lock_guard lk(rs->mu);
    r = rs->report.Clone();
  }
  addReportHistoryAndSetPreferredVARU(*rs, r, dm, timeNow());

  VARURegionID force;
  {
    std::lock_guard lk(mu_);
    force = forcePreferredVARU_;
  }
  out = std::make_shared<const Report>(std::move(r));
  // The summary is put together only when the line is formatted.
  logf("[v1] report: %v",
       types::logger::ArgWriter{[rep = out, force, &dm](types::logger::BufWriter& w) {
         w.Write(reportSummary(*rep, force, dm));
       }});
  std::lock_guard lk(mu_);
  addReportAndPruneExpiredLocked(out->Now, out);
}

// Matches an answer to its request by transaction ID and hands the reported address to the
// callback the probe left behind. Without a run in progress the packet is only counted.
void Client::ReceiveSTUNPacket(std::span<const uint8_t> pkt, AddrPort src) {
  vlogf("received STUN packet from %s", src);
  if (src.Addr().Is4()) {
    M().recvIPv4->Add(1);
  } else if (src.Addr().Is6()) {
    M().recvIPv6->Add(1);
  }
  std::shared_ptr<reportState> rs;
  {
    std::lock_guard lk(mu_);
    // This copy keeps the state alive through the callback, which holds just a plain pointer to
    // it, even if the run ends meanwhile.
    rs = curState_;
  }
  if (!rs) return;
  auto r = net::stun::ParseResponse(pkt);
  if (!r) {
    if (net::stun::ParseBindingRequest(pkt)) return;  // our own request came back
    logf("netcheck: received unexpected STUN message response from %v: %v", src, r.error());
    return;
  }
  std::function<void(AddrPort)> cb;
  {
    std::lock_guard lk(rs->mu);
    auto it = rs->inFlight.find(r->tx);
    // Entries are removed on their first answer, so a duplicate or an unknown ID ends here and no
    // answer is counted twice.
    if (it == rs->inFlight.end()) return;
    cb = std::move(it->second);
    rs->inFlight.erase(it);
  }
  // Called after the lock is released, because addNodeLatency takes the same mutex.
  cb(r->addr);
}

}  // namespace net::netcheck
