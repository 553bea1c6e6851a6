// ICMP latency of the relay regions when no STUN answer came.

#include "net/netcheck/fallback.h"

#include <cerrno>

#include "base/defer.h"
#include "base/errno.h"
#include "base/sync.h"
#include "net/netcheck/plan.h"
#include "net/netcheck/state.h"
#include "net/netns/netns.h"

namespace net::netcheck {

namespace {

constexpr base::Duration kICMPTimeout = 1 * base::Second;

// Stores d for id when id has no entry yet or d is not greater than it.
void StoreFallbackLatency(RegionLatency& m, VARURegionID id, base::Duration d) {
  auto it = m.find(id);
  if (it == m.end() || it->second >= d) m[id] = d;
}

}  // namespace

void measureAllICMPLatency(Client& c, const base::Context& runCtx, reportState& rs,
                           const std::vector<const larkcfg::VARURegion*>& regions) {
  if (regions.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(runCtx, kICMPTimeout);
  base::Defer done([&] { cancel(); });
  auto p = net::ping::Pinger::New(ctx, c.Logf, net::netns::Listener(c.Logf, c.NetMon));
  base::Defer closePinger([&] { p->Close(); });
  c.logf("UDP is blocked, trying ICMP");
  base::WaitGroup wg;
  for (const larkcfg::VARURegion* reg : regions) {
    wg.Go([&, reg, ctx = ctx] {
      auto r = measureICMPLatency(c, ctx, *reg, *p);
      if (!r) {
        c.logf("[v1] measuring ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID.value(),
               r.error());
        return;
      }
      if (!*r) return;
      c.logf("[v1] ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID.value(), **r);
      std::lock_guard lk(rs.mu);
      StoreFallbackLatency(rs.report.RegionLatency, reg->RegionID, **r);
      rs.report.IPv4 = true;
      rs.report.ICMPv4 = true;
    });
  }
  wg.Wait();
}

base::Result<std::optional<base::Duration>> measureICMPLatency(Client& c, const base::Context& ctx,
                                                               const larkcfg::VARURegion& reg,
                                                               net::ping::Pinger& p) {
  const larkcfg::VARUNode* n = nullptr;
  if (reg.Nodes) {
    for (const auto& node : *reg.Nodes) {
      if (node) {
        n = &*node;
        break;
      }
    }
  }
  if (!n) {
    return base::Unexpected(
        base::Errorf("no nodes for region %d (%v)", reg.RegionID.value(), reg.RegionCode));
  }
  if (n->STUNPort < 0) return std::optional<base::Duration>();
  auto addr = c.nodeAddrPort(ctx, *n, 0, probeIPv4);
  if (!addr) return base::Unexpected(base::Errorf("no address for node %v (v4-for-icmp)", n->Name));
  auto d = p.Send(ctx, addr->Addr(),
                  std::span(reinterpret_cast<const uint8_t*>(n->Name.data()), n->Name.size()));
  if (!d) {
    if (base::ErrnoOf(d.error()) == EPERM) {
      return std::optional<base::Duration>();
    }
    return base::Unexpected(d.error());
  }
  return std::optional<base::Duration>(*d);
}

void measureFallbacks(Client& c, const base::Context& runCtx, reportState& rs,
                      const larkcfg::VARUMap& dm) {
  std::vector<const larkcfg::VARURegion*> regions;
  {
    std::lock_guard lk(rs.mu);
    if (dm.Regions) {
      for (const auto& [id, reg] : *dm.Regions) {
        if (!reg || reg->Avoid || reg->NoMeasureNoHome) continue;
        if (rs.report.RegionLatency.contains(id)) continue;
        bool relay = false;
        if (reg->Nodes) {
          for (const auto& n : *reg->Nodes) relay = relay || (n && !n->STUNOnly);
        }
        if (relay) regions.push_back(&*reg);
      }
    }
  }
  if (regions.empty()) return;
  // The HTTPS latency probe needs the relay client's region dial; until it exists, ICMP is the
  // only fallback.
  if (!rs.opts.OnlyTCP443) measureAllICMPLatency(c, runCtx, rs, regions);
}

}  // namespace net::netcheck
