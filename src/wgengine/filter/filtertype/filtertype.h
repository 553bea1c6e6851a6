// Compiled packet-filter rules: the records the packet filter matches packets against, with
// their text forms and copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/peercap/peercap.h"
#include "net/ipset/ipset.h"
#include "types/ipproto/ipproto.h"
#include "types/views/views.h"

namespace wgengine::filter::filtertype {

// An inclusive port range.
struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;

  // Whether First <= port <= Last.
  bool Contains(uint16_t port) const { return First <= port && port <= Last; }
  // "*" for all ports, the port when First equals Last, else "first-last".
  std::string String() const;

  friend bool operator==(const PortRange&, const PortRange&) = default;
  LK_RECORD(PortRange, LK_FIELD(First), LK_FIELD(Last));
};

// Every port, 0 to 65535.
inline constexpr PortRange AllPorts{0, 65535};

// A destination: a prefix with its ports.
struct NetPortRange {
  base::netip::Prefix Net;
  PortRange Ports;

  // "prefix:ports", such as 10.0.0.0/8:22 or 100.64.0.1/32:*.
  std::string String() const;

  friend bool operator==(const NetPortRange&, const NetPortRange&) = default;
  LK_RECORD(NetPortRange, LK_FIELD(Net), LK_FIELD(Ports));
};

// One peer capability that a rule grants its sources towards the destinations Dst.
struct CapMatch {
  base::netip::Prefix Dst;
  larkcfg::peercap::Cap Cap;
  std::vector<base::json::RawMessage> Values;  // the capability's arguments, passed through

  friend bool operator==(const CapMatch&, const CapMatch&) = default;
  LK_RECORD(CapMatch, LK_FIELD(Dst), LK_FIELD(Cap), LK_FIELD(Values));
};

// One compiled rule: packets of a protocol in IPProto from a source in Srcs (or a peer holding
// one of SrcCaps) to a destination in Dsts are allowed; Caps are the rule's capability grants.
struct Match {
  types::views::Slice<types::ipproto::Proto> IPProto;
  std::vector<base::netip::Prefix> Srcs;
  // Membership test over Srcs; not serialised, and rebuilt by whoever builds Srcs.
  net::ipset::ContainsIPFunc SrcsContains;
  std::vector<larkcfg::nodecap::Cap> SrcCaps;
  std::vector<NetPortRange> Dsts;
  std::vector<CapMatch> Caps;

  // "{[protos]}srcs=>dsts", such as {[6]}100.64.0.1/32=>100.64.0.2/32:22; a list of one
  // prefix or destination prints bare, any other count as "[a,b]".
  std::string String() const;

  // Equal protocols, sources, capabilities and destinations; SrcsContains, derived from Srcs,
  // is not compared.
  friend bool operator==(const Match& a, const Match& b);

  LK_RECORD(Match, LK_FIELD(IPProto), LK_FIELD(Srcs), LK_FIELD(SrcCaps), LK_FIELD(Dsts),
            LK_FIELD(Caps));
};

// A deep copy of m (null for null): the lists are copied, IPProto and SrcsContains, being
// immutable, are shared.
std::shared_ptr<Match> Clone(const Match* m);
// A deep copy of c (null for null), its Values list included.
std::shared_ptr<CapMatch> Clone(const CapMatch* c);

}  // namespace wgengine::filter::filtertype
