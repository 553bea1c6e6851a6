// Compilation of the coordination server's filter rules into the matches the packet filter
// uses, and the parser of their address texts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "larkcfg/filter.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace wgengine::filter {

// A rule carries the older prefix-length list; the whole rule list is refused.
inline const base::Error& ErrUnexpectedSrcBits =
    base::Sentinel("unexpected SrcBits; control plane should not send this to this client version");
// A destination carries the older prefix length; the whole rule list is refused.
inline const base::Error& ErrUnexpectedDstBits =
    base::Sentinel("unexpected DstBits; control plane should not send this to this client version");

// One match per rule, in order. With ErrUnexpectedSrcBits or ErrUnexpectedDstBits the list is
// absent. Any other error names one skipped source or destination (the first parse error, or
// the last capability found among destinations); the list is then usable and holds every rule
// without the entries that failed.
std::pair<std::optional<std::vector<filtertype::Match>>, base::Error> MatchesFromFilterRules(
    std::span<const larkcfg::FilterRule> rules);

// What one address text of a rule stands for: prefixes, or a node capability ("cap:name").
struct IPSet {
  std::vector<base::netip::Prefix> Prefixes;
  std::optional<std::string> Cap;  // set for "cap:" and a name
};

// Reads "*" (every IPv4 and IPv6 address), "cap:<name>", an address, a prefix without host
// bits, or an inclusive range "a-b" (as the fewest prefixes, ascending).
base::Result<IPSet> parseIPSet(std::string_view s);

}  // namespace wgengine::filter
