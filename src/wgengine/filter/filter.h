// The packet filter: a verdict for every packet from a peer by the network's rules, flow
// tracking of the node's own UDP and SCTP flows so their replies get in, and rate-limited
// logging. Immutable once published, except for the flow table it may share with its
// successors.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/netip/netip.h"
#include "lktime/mono/mono.h"
#include "net/flowtrack/flowtrack.h"
#include "net/ipset/ipset.h"
#include "net/packet/packet.h"
#include "types/logger/logger.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace wgengine::filter {

// A verdict.
enum class Response : int {
  Drop = 0,          // drop; the TUN layer may answer with a reject
  DropSilently = 1,  // drop without any answer (hooks only; the filter never returns it)
  Accept = 2,
  noVerdict = 3,  // internal: no rule decided
};
// "Drop", "DropSilently", "Accept", "noVerdict", or "???".
std::string String(Response r);

// What the caller wants logged.
using RunFlags = int;
inline constexpr RunFlags LogDrops = 1, LogAccepts = 2, HexdumpDrops = 4, HexdumpAccepts = 8;

// A hook that admits a packet (true) with a reason for the log. Runs per packet: the reason
// is a static text, so answering allocates nothing.
using PacketMatch = std::function<std::pair<bool, std::string_view>(const net::packet::Parsed&)>;
// Whether a source address holds a node capability.
using CapTestFunc = std::function<bool(const base::netip::Addr&, std::string_view)>;
// Capability name to its values, as the rules grant them.
using CapValues = std::map<std::string, std::vector<base::json::RawMessage>>;

class Filter {
 public:
  // A filter over matches. localNets are the node's own destinations, logNets the addresses
  // that may appear in logs (both may be empty). With shareStateWith, the flow table is
  // shared with that filter.
  static std::shared_ptr<Filter> New(std::span<const filtertype::Match> matches,
                                     CapTestFunc capTest,
                                     std::span<const base::netip::Prefix> localNets,
                                     std::span<const base::netip::Prefix> logNets,
                                     const Filter* shareStateWith, types::logger::Logf logf);
  // A filter that admits no new inbound connection; it shares flow state only with other
  // shields-up filters.
  static std::shared_ptr<Filter> NewShieldsUpFilter(std::span<const base::netip::Prefix> localNets,
                                                    std::span<const base::netip::Prefix> logNets,
                                                    const Filter* shareStateWith,
                                                    types::logger::Logf logf);

  // The verdict on a packet from a peer: Drop or Accept.
  Response RunIn(const net::packet::Parsed& p, RunFlags flags) const;
  // The verdict on a packet to a peer, with the drop reason of the pre-checks.
  std::pair<Response, std::string_view> RunOut(const net::packet::Parsed& p, RunFlags flags) const;
  // Records the flow of a UDP or SCTP packet the node sends, so that its replies get in.
  void UpdateOutboundFlowState(const net::packet::Parsed& p) const;

  // The verdict RunIn would give a new connection from src to dst:port over proto.
  Response Check(const base::netip::Addr& src, const base::netip::Addr& dst, uint16_t port,
                 types::ipproto::Proto proto) const;
  Response CheckTCP(const base::netip::Addr& src, const base::netip::Addr& dst,
                    uint16_t port) const {
    return Check(src, dst, port, types::ipproto::TCP);
  }
  // The capabilities the rules grant src toward dst; nullopt when none.
  std::optional<CapValues> CapsWithValues(const base::netip::Addr& src,
                                          const base::netip::Addr& dst) const;
  bool ShieldsUp() const { return shieldsUp_; }

  // Asked in order before an inbound packet no rule admitted is dropped. Set before the
  // filter is published.
  std::vector<PacketMatch> IngressAllowHooks;
  // Asked in order before a packet to a link-local unicast address is dropped.
  std::vector<PacketMatch> LinkLocalAllowHooks;

  // Makes the log limiters read time from now (tests on a fake clock); null restores the
  // monotonic clock. Resets both limiters to full.
  static void SetLogClockForTest(std::function<lktime::mono::Time()> now);

 private:
  struct State;
  enum class Dir { In, Out };
  // A match's protocols as a bit set, tested in one step per rule.
  struct ProtoSet {
    uint64_t w[4] = {};
    bool Has(uint8_t p) const { return (w[p >> 6] >> (p & 63)) & 1; }
  };
  // How a rule tests a source address: against its lone address or prefix inline, else through
  // the rule's predicate.
  enum class SrcTest : uint8_t { OneAddr, OnePrefix, Predicate };
  // One rule as the packet path tests it, laid out flat: its protocols, its source test and
  // whether it names capabilities; m points into the owning Rules' ms.
  struct HotRule {
    ProtoSet protos;
    base::netip::Prefix src;  // the rule's only source, for OneAddr and OnePrefix
    const filtertype::Match* m = nullptr;
    SrcTest test = SrcTest::Predicate;
    bool caps = false;  // the rule has SrcCaps

    // Whether a lies in the rule's source prefixes (capabilities aside).
    bool SrcContains(const base::netip::Addr& a) const {
      if (test == SrcTest::OneAddr) return src.Addr() == a;
      if (test == SrcTest::OnePrefix) return src.Contains(a);
      return m->SrcsContains(a);
    }
  };
  // The admission rules of one IP version, with their flat forms.
  struct Rules {
    std::vector<filtertype::Match> ms;
    std::vector<HotRule> hot;  // hot[i] belongs to ms[i]
  };
  // A verdict with the text the log gives it and, for RunOut, the reason of a drop.
  struct Verdict {
    Response r;
    std::string_view why;
    std::string_view reason = {};
  };

  Filter() = default;
  Filter(const Filter&) = delete;  // the rules' flat forms point into the filter's own lists
  Filter& operator=(const Filter&) = delete;
  // The pre-checks shared by both directions; noVerdict when none decided.
  Verdict pre(const net::packet::Parsed& p, Dir dir) const;
  Verdict runIn(const net::packet::Parsed& p, const net::ipset::ContainsIPFunc& local,
                const Rules& rules, types::ipproto::Proto icmp) const;
  // Asks IngressAllowHooks about a packet no rule admitted (why: the rules' reason) and logs
  // the outcome.
  Response runIngressHooks(const net::packet::Parsed& p, RunFlags flags,
                           std::string_view why) const;
  bool match(const Rules& rules, const net::packet::Parsed& p) const;
  bool srcMatches(const HotRule& h, const base::netip::Addr& src) const;
  bool srcHasCap(const filtertype::Match& m, const base::netip::Addr& src) const;
  bool matchIPsOnly(const Rules& rules, const base::netip::Addr& src,
                    const base::netip::Addr& dst) const;
  bool matchProtoAndIPsOnlyIfAllPorts(const Rules& rules, const net::packet::Parsed& p) const;
  bool isAllowedLinkLocal(const net::packet::Parsed& p) const;
  bool loggingAllowed(const net::packet::Parsed& p) const;
  // Logs the verdict when flags ask for it; the packet path pays one test when they do not.
  void logRateLimit(RunFlags flags, const net::packet::Parsed& p, Dir dir, Response r,
                    std::string_view why) const {
    if (flags != 0) logVerdict(flags, p, dir, r, why);
  }
  void logVerdict(RunFlags flags, const net::packet::Parsed& p, Dir dir, Response r,
                  std::string_view why) const;

  types::logger::Logf logf_;
  net::ipset::ContainsIPFunc local4_, local6_, logIPs4_, logIPs6_;
  CapTestFunc srcIPHasCap_;
  Rules matches4_, matches6_;
  std::vector<filtertype::Match> cap4_, cap6_;
  std::shared_ptr<State> state_;
  bool shieldsUp_ = false;
};

}  // namespace wgengine::filter
