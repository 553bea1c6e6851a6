/*
 * Judges packets entering and leaving the node against access rules, and tells which capabilities
 * a source holds towards a destination. New splits the rules by address family; an inbound packet
 * passes the common checks in pre, then the rules of its family in runIn, and then the ingress
 * hooks if there is still no verdict. Outbound packets take the same common checks but no rules,
 * and UDP and SCTP ones leave their reversed flow in State, where runIn finds it when a reply
 * comes. Filters can share that state, so it has its own lock, while the log limiters serve the
 * whole process.
 */
#include "wgengine/filter/filter.h"

#include <atomic>
#include <mutex>

#include <cstring>
#include "base/format.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "lktime/rate/rate.h"

namespace wgengine::filter {
namespace {

using base::netip::Addr;
using base::netip::Prefix;
using net::packet::Parsed;
namespace ipp = types::ipproto;

// Log limiters: accepts 1 per 10 s (burst 3), drops 1 per 5 s (burst 10); "all" in the knob
// lets nearly everything through for debugging.
struct LogLimits {
  std::unique_ptr<lktime::rate::Limiter> accept, drop;
  std::function<lktime::mono::Time()> now;
  void Reset() {
    // The knob is read here and not per packet, so a change to it takes effect at the next Reset.
    const bool all = envknob::String("LK_DEBUG_FILTER_RATE_LIMIT_LOGS") == "all";
    accept = std::make_unique<lktime::rate::Limiter>(all ? 1000 : 0.1, all ? 10 : 3);
    drop = std::make_unique<lktime::rate::Limiter>(all ? 1000 : 0.2, 10);
  }
  // The coarse clock is exact enough for limits of seconds and costs little per packet.
  lktime::mono::Time Now() const { return now ? now() : lktime::mono::NowCoarse(); }
};

LogLimits& Limits() {
  // Made on first use and not freed, so the reference stays valid even for code that runs during
  // static destruction.
  static LogLimits* l = [] {
    auto* x = new LogLimits();
    x->Reset();
    return x;
  }();
  return *l;
}

const Addr& MetadataAddr() {
  static const Addr a = base::netip::MustParseAddr("169.254.169.254");
  return a;
}

// "unknown-protocol-%d", made once per protocol number.
std::string_view UnknownProtoText(ipp::Proto proto) {
  // The strings are kept for the life of the process, because verdicts carry string_views into
  // them.
  static std::atomic<const std::string*> memo[256];
  auto& slot = memo[uint8_t(proto)];
  // The acquire load pairs with the releasing exchange below, so a thread that sees the pointer
  // also sees the finished string.
  if (const std::string* s = slot.load(std::memory_order_acquire)) return *s;
  auto* made = new std::string(base::Sprintf("unknown-protocol-%d", int(uint8_t(proto))));
  const std::string* expected = nullptr;
  // Two threads may both build the text for one protocol. The loser deletes its copy and returns
  // the winner's, which the failed exchange has left in expected.
  if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete made;
    return *expected;
  }
  return *made;
}

std::pair<net::ipset::ContainsIPFunc, net::ipset::ContainsIPFunc> SplitByFamily(
    std::span<const Prefix> nets) {
  std::vector<Prefix> v4, v6;
  for (const Prefix& p : nets) (p.Addr().Is4() ? v4 : v6).push_back(p);
  return {net::ipset::NewContainsIPFunc(v4), net::ipset::NewContainsIPFunc(v6)};
}

std::vector<filtertype::Match> MatchesFamily(std::span<const filtertype::Match> ms, bool v4) {
  std::vector<filtertype::Match> out;
  for (const auto& m : ms) {
    filtertype::Match r;
    r.IPProto = m.IPProto;
    // Capabilities belong to no address family, so they are copied into both the IPv4 and the IPv6
    // rule.
    r.SrcCaps = m.SrcCaps;
    for (const Prefix& p : m.Srcs) {
      if (p.Addr().Is4() == v4) r.Srcs.push_back(p);
    }
    for (const auto& d : m.Dsts) {
      if (d.Net.Addr().Is4() == v4) r.Dsts.push_back(d);
    }
    if ((!r.Srcs.empty() || !r.SrcCaps.empty()) && !r.Dsts.empty()) {
      r.SrcsContains = net::ipset::NewContainsIPFunc(r.Srcs);
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<filtertype::Match> CapMatchesFamily(std::span<const filtertype::Match> ms, bool v4) {
  std::vector<filtertype::Match> out;
  for (const auto& m : ms) {
    if (m.Caps.empty()) continue;
    filtertype::Match r;
    // Copied whole, whatever the family of each grant's destination; just the sources are split
    // here, and CapsWithValues tests the destination.
    r.Caps = m.Caps;
    for (const Prefix& p : m.Srcs) {
      if (p.Addr().Is4() == v4) r.Srcs.push_back(p);
    }
    if (r.Srcs.empty()) continue;
    r.SrcsContains = net::ipset::NewContainsIPFunc(r.Srcs);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The flow table: the reversed flows of UDP and SCTP packets the node sent.
struct Filter::State {
  // Needed for look-ups as well as insertions, since finding an entry in an LRU cache also updates
  // its order of use.
  base::Mutex mu;  // guards lru
  net::flowtrack::Cache<std::monostate> lru{512};
};

std::string String(Response r) {
  switch (r) {
    case Response::Drop:
      return "Drop";
    case Response::DropSilently:
      return "DropSilently";
    case Response::Accept:
      return "Accept";
    case Response::noVerdict:
      return "noVerdict";
  }
  // Reached for a value that is none of the enumerators.
  return "???";
}

void Filter::SetLogClockForTest(std::function<lktime::mono::Time()> now) {
  // The clock is set before Reset so that the new limiters start with full buckets under it. An
  // empty function brings back the coarse clock. Nothing here is locked, so call it while no
  // packets are being filtered.
  Limits().now = std::move(now);
  Limits().Reset();
}

std::shared_ptr<Filter> Filter::New(std::span<const filtertype::Match> matches, CapTestFunc capTest,
                                    std::span<const Prefix> localNets,
                                    std::span<const Prefix> logNets, const Filter* shareStateWith,
                                    types::logger::Logf logf) {
  std::shared_ptr<Filter> f(new Filter());
  f->logf_ = std::move(logf);
  // Sharing the state lets a replacement filter go on accepting replies to flows recorded under
  // the earlier one.
  f->state_ = shareStateWith ? shareStateWith->state_ : std::make_shared<State>();
  for (auto* r : {&f->matches4_, &f->matches6_}) {
    r->ms = MatchesFamily(matches, r == &f->matches4_);
    r->hot.reserve(r->ms.size());
    for (const auto& m : r->ms) {
      HotRule h;
      for (ipp::Proto x : m.IPProto) {
        // A bit set over the 256 protocol numbers in 64-bit words: number 6 sets bit 6 of word 0,
        // and number 132 sets bit 4 of word 2, as 132 = 2 * 64 + 4.
        h.protos.w[uint8_t(x) >> 6] |= uint64_t(1) << (uint8_t(x) & 63);
      }
      // Points into r->ms, which must not grow or be reassigned once the hot rules are built.
      h.m = &m;
      if (m.Srcs.size() == 1 && m.Srcs[0].IsValid()) {
        h.src = m.Srcs[0];
        h.test = h.src.IsSingleIP() ? SrcTest::OneAddr : SrcTest::OnePrefix;
      }
      h.caps = !m.SrcCaps.empty();
      r->hot.push_back(h);
    }
  }
  f->cap4_ = CapMatchesFamily(matches, true);
  f->cap6_ = CapMatchesFamily(matches, false);
  std::tie(f->local4_, f->local6_) = SplitByFamily(localNets);
  std::tie(f->logIPs4_, f->logIPs6_) = SplitByFamily(logNets);
  f->srcIPHasCap_ = std::move(capTest);
  return f;
}

std::shared_ptr<Filter> Filter::NewShieldsUpFilter(std::span<const Prefix> localNets,
                                                   std::span<const Prefix> logNets,
                                                   const Filter* shareStateWith,
                                                   types::logger::Logf logf) {
  // Flow state is taken over from another shields-up filter and from no other kind; otherwise
  // flows recorded before the shields went up would still let packets in.
  if (shareStateWith && !shareStateWith->shieldsUp_) shareStateWith = nullptr;
  // With no rules, new inbound TCP connections and pings find no match, while replies to flows
  // this node started still pass runIn.
  auto f = New({}, nullptr, localNets, logNets, shareStateWith, std::move(logf));
  f->shieldsUp_ = true;
  return f;
}

bool Filter::isAllowedLinkLocal(const Parsed& p) const {
  for (const auto& hook : LinkLocalAllowHooks) {
    if (hook(p).first) return true;
  }
  return false;
}

// Inlined into both directions: the common packet passes it with a handful of tests.
[[gnu::always_inline]] inline Filter::Verdict Filter::pre(const Parsed& p, Dir dir) const {
  // Callers deal with the empty packet first, since this test would drop it. The three texts of a
  // verdict are the response, the reason for the log and the reason RunOut returns.
  if (p.Buffer().size() < 20) [[unlikely]] {
    return {Response::Drop, "too short", "too_short"};
  }
  if (p.IPProto == ipp::Unknown) [[unlikely]] {
    return {Response::Drop, "unknown proto", "unknown_protocol"};
  }
  const Addr& dst = p.Dst.Addr();
  if (dst.IsMulticast()) [[unlikely]] {
    return {Response::Drop, "multicast", "multicast"};
  }
  if (dst.IsLinkLocalUnicast()) [[unlikely]] {
    // The metadata address is reachable from this host outbound; a peer routing through this
    // node must not reach the host's metadata service unless a hook says so.
    const bool allowed = (dir == Dir::Out && dst == MetadataAddr()) || isAllowedLinkLocal(p);
    if (!allowed) return {Response::Drop, "link-local-unicast", "link_local_unicast"};
  }
  // A later fragment has no transport header and so no ports to match. It is accepted in both
  // directions, but not before the destination tests above.
  if (p.IPProto == ipp::Fragment) return {Response::Accept, "fragment"};
  return {Response::noVerdict, ""};
}

Response Filter::RunIn(const Parsed& p, RunFlags flags) const {
  if (p.Buffer().empty()) return Response::Accept;
  Verdict v = pre(p, Dir::In);
  if (v.r == Response::noVerdict) {
    if (p.IPVersion == 4) {
      v = runIn(p, local4_, matches4_, ipp::ICMPv4);
    } else if (p.IPVersion == 6) {
      v = runIn(p, local6_, matches6_, ipp::ICMPv6);
    } else {
      // This is a drop and not an open verdict, so the ingress hooks are not asked about it.
      v = {Response::Drop, "not-ip"};
    }
    // The hooks have the last word on whatever the rules left open, including a destination
    // outside the local nets. The reason goes along for the log in case no hook admits the packet.
    if (v.r == Response::noVerdict) [[unlikely]] {
      return runIngressHooks(p, flags, v.why);
    }
  }
  logRateLimit(flags, p, Dir::In, v.r, v.why);
  return v.r;
}

Response Filter::runIngressHooks(const Parsed& p, RunFlags flags, std::string_view why) const {
  for (const auto& hook : IngressAllowHooks) {
    // The first hook that admits the packet ends the search, and its own reason is logged.
    auto [ok, hookWhy] = hook(p);
    if (ok) {
      logRateLimit(flags, p, Dir::In, Response::Accept, hookWhy);
      return Response::Accept;
    }
  }
  logRateLimit(flags, p, Dir::In, Response::Drop, why);
  return Response::Drop;
}

[[gnu::always_inline]] inline Filter::Verdict Filter::runIn(const Parsed& p,
                                                            const net::ipset::ContainsIPFunc& local,
                                                            const Rules& rules,
                                                            ipp::Proto icmp) const {
  // Comes before the protocol tests, so even a non-SYN TCP packet or a cached flow needs a local
  // destination to be accepted here.
  if (!local(p.Dst.Addr())) return {Response::noVerdict, "destination not allowed"};
  const ipp::Proto proto = p.IPProto;
  if (proto == ipp::TCP) {
    // Only openings are judged; everything else belongs to a connection the rules admitted.
    if (!p.IsTCPSyn()) return {Response::Accept, "tcp non-syn"};
    if (match(rules, p)) return {Response::Accept, "tcp ok"};
  } else if (proto == icmp) {
    // Echo replies and errors answer something sent earlier and pass without a rule; other ICMP,
    // such as an echo request, needs one.
    if (p.IsEchoResponse() || p.IsError()) return {Response::Accept, "icmp response ok"};
    if (matchIPsOnly(rules, p.Src.Addr(), p.Dst.Addr())) return {Response::Accept, "icmp ok"};
  } else if (proto == ipp::UDP || proto == ipp::SCTP) {
    // Built from the packet as it arrived, source first, which equals the reversed key that
    // UpdateOutboundFlowState stored for the outgoing packet.
    const auto key = net::flowtrack::MakeTuple(proto, p.Src, p.Dst);
    bool cached;
    {
      // The lock is held for the look-up alone, so the scan of the rules below does not block
      // other packets.
      std::lock_guard lock(state_->mu);
      cached = state_->lru.Get(key) != nullptr;
    }
    if (cached) return {Response::Accept, "cached"};
    if (match(rules, p)) return {Response::Accept, "ok"};
  } else if (proto == ipp::LKMP) {
    return {Response::Accept, "lkmp ok"};
  } else {
    // Protocols without a branch of their own have no port to compare, so they need a rule that
    // covers all ports. Failing that, the reason names the protocol number.
    if (matchProtoAndIPsOnlyIfAllPorts(rules, p)) return {Response::Accept, "other-portless ok"};
    return {Response::noVerdict, UnknownProtoText(proto)};
  }
  return {Response::noVerdict, "no rules matched"};
}

[[gnu::always_inline]] inline bool Filter::srcMatches(const HotRule& h, const Addr& src) const {
  // The address test goes first; the capability callback is asked when that fails and the rule
  // names capabilities.
  return h.SrcContains(src) || (h.caps && srcHasCap(*h.m, src));
}

bool Filter::srcHasCap(const filtertype::Match& m, const Addr& src) const {
  // Without a test function no source holds a capability, so rules that name capabilities alone
  // match nothing.
  if (!srcIPHasCap_) return false;
  for (const auto& cap : m.SrcCaps) {
    if (srcIPHasCap_(src, cap)) return true;
  }
  return false;
}

bool Filter::match(const Rules& rules, const Parsed& p) const {
  const Addr& src = p.Src.Addr();
  const Addr& dst = p.Dst.Addr();
  const uint16_t port = p.Dst.Port();
  const uint8_t proto = uint8_t(p.IPProto);
  for (const HotRule& h : rules.hot) {
    if (!h.protos.Has(proto) || !srcMatches(h, src)) continue;
    for (const auto& d : h.m->Dsts) {
      if (d.Net.Contains(dst) && d.Ports.Contains(port)) return true;
    }
  }
  return false;
}

// Ignores protocol and ports, so a rule that opens just TCP port 22 also lets its sources ping
// those destinations.
bool Filter::matchIPsOnly(const Rules& rules, const Addr& src, const Addr& dst) const {
  for (const HotRule& h : rules.hot) {
    if (!h.SrcContains(src)) continue;
    for (const auto& d : h.m->Dsts) {
      if (d.Net.Contains(dst)) return true;
    }
  }
  // A capability admits the source towards any destination of the family.
  for (const HotRule& h : rules.hot) {
    if (h.caps && srcHasCap(*h.m, src)) return true;
  }
  return false;
}

bool Filter::matchProtoAndIPsOnlyIfAllPorts(const Rules& rules, const Parsed& p) const {
  const Addr& src = p.Src.Addr();
  for (const HotRule& h : rules.hot) {
    if (!h.protos.Has(uint8_t(p.IPProto)) || !h.SrcContains(src)) continue;
    for (const auto& d : h.m->Dsts) {
      // A rule limited to, say, port 22 is passed over even when its addresses fit, because the
      // packet has no port to hold against it.
      if (d.Ports == filtertype::AllPorts && d.Net.Contains(p.Dst.Addr())) return true;
    }
  }
  return false;
}

std::pair<Response, std::string_view> Filter::RunOut(const Parsed& p, RunFlags flags) const {
  if (p.Buffer().empty()) return {Response::Accept, ""};
  const Verdict v = pre(p, Dir::Out);
  if (v.r != Response::noVerdict) {
    logRateLimit(flags, p, Dir::Out, v.r, v.why);
    // The log gets the readable why, the caller the separate reason: "link-local-unicast" is
    // logged and "link_local_unicast" returned.
    return {v.r, v.reason};
  }
  // Reached when pre gives no verdict, so dropped packets and fragments leave no flow behind.
  UpdateOutboundFlowState(p);
  logRateLimit(flags, p, Dir::Out, Response::Accept, "ok out");
  return {Response::Accept, ""};
}

void Filter::UpdateOutboundFlowState(const Parsed& p) const {
  if (p.IPProto != ipp::UDP && p.IPProto != ipp::SCTP) return;
  // The reversed flow: the key under which the peer's replies are looked up.
  const auto key = net::flowtrack::MakeTuple(p.IPProto, p.Dst, p.Src);
  std::lock_guard lock(state_->mu);
  state_->lru.Add(key, {});
}

// Asks the inbound path about a made-up packet, so the answer goes through the same checks, rules
// and hooks as real traffic.
Response Filter::Check(const Addr& src, const Addr& dst, uint16_t port, ipp::Proto proto) const {
  static uint8_t body[20] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The buffer is 20 bytes because pre drops anything shorter. Each thread has its own copy, so
  // concurrent checks do not share writable bytes.
  thread_local uint8_t copy[20];
  std::memcpy(copy, body, 20);
  Parsed p;
  // Decode must come before the assignments below, which replace what it read from the filler
  // bytes with the values asked about.
  p.Decode(copy);
  if (src.Is4() && dst.Is6()) return Response::Drop;
  if (!src.IsValid()) base::Fatal("unreachable");
  p.IPVersion = src.Is4() ? 4 : 6;
  p.Src = base::netip::AddrPortFrom(src, 0);
  p.Dst = base::netip::AddrPortFrom(dst, port);
  p.IPProto = proto;
  // Without the SYN flag, runIn would accept the packet as part of an existing connection and not
  // consult the rules.
  if (proto == ipp::TCP) p.TCPFlags = net::packet::TCPSyn;
  // Zero flags switch logging off, so such questions leave no trace in the packet log and use up
  // none of its rate limit.
  return RunIn(p, 0);
}

std::optional<CapValues> Filter::CapsWithValues(const Addr& src, const Addr& dst) const {
  if (!src.IsValid()) return std::nullopt;
  const auto& ms = src.Is4() ? cap4_ : cap6_;
  CapValues out;
  for (const auto& m : ms) {
    if (!m.SrcsContains(src)) continue;
    for (const auto& c : m.Caps) {
      if (c.Cap.empty() || !c.Dst.Contains(dst)) continue;
      // Values from several matching rules are joined in rule order and duplicates are kept.
      // Indexing creates the entry even when a grant has no values, so the capability is still
      // reported, with an empty list.
      auto& vals = out[c.Cap];
      vals.insert(vals.end(), c.Values.begin(), c.Values.end());
    }
  }
  // No match gives nullopt, the same as an invalid source, so a returned map has at least one
  // entry.
  if (out.empty()) return std::nullopt;
  return out;
}

bool Filter::loggingAllowed(const Parsed& p) const {
  // Both ends must lie in the log nets; a packet with one end outside them is not logged.
  if (p.IPVersion == 4) return logIPs4_(p.Src.Addr()) && logIPs4_(p.Dst.Addr());
  if (p.IPVersion == 6) return logIPs6_(p.Src.Addr()) && logIPs6_(p.Dst.Addr());
  return false;
}

void Filter::logVerdict(RunFlags flags, const Parsed& p, Dir dir, Response r,
                        std::string_view why) const {
  // Runs on every packet of a logging caller. The limiter is asked first: while its bucket is
  // dry (nearly always under load) the refusal is one atomic read, with no lock and no
  // look-up of the packet's addresses in the log nets.
  const bool drop = r == Response::Drop;
  // DropSilently ends here, which is what sets it apart from Drop.
  if (!drop && r != Response::Accept) return;
  if (!(flags & (drop ? LogDrops : LogAccepts))) return;
  LogLimits& limits = Limits();
  lktime::rate::Limiter& limiter = drop ? *limits.drop : *limits.accept;
  const lktime::mono::Time now = limits.Now();
  // DryAt merely looks at the bucket; the token is taken by AllowAt further down, so packets
  // turned away in between do not use up the allowance.
  if (limiter.DryAt(now) || !loggingAllowed(p)) return;
  if (dir == Dir::Out && drop) {
    // Routine outbound noise: multicast, link-local, IGMP.
    const Addr dst = p.Dst.Addr();
    if (dst.IsMulticast() || (dst.IsLinkLocalUnicast() && dst != MetadataAddr()) ||
        p.IPProto == ipp::IGMP) {
      return;
    }
  }
  // Asked again because another thread may have taken the last token since the first look.
  if (!limiter.AllowAt(now)) return;
  const char* title = drop ? "Drop" : "[v1] Accept";
  const bool hex = flags & (drop ? HexdumpDrops : HexdumpAccepts);
  // The dump is built after the limiter has agreed, so its cost falls just on packets that are
  // really logged.
  std::string dump = hex ? net::packet::Hexdump(p.Buffer()) + "\n" : "";
  logf_("%s: %s %d %s\n%s", title, p.String(), int(p.Buffer().size()), std::string(why), dump);
}

}  // namespace wgengine::filter
