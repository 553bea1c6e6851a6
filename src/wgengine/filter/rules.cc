/*
 * Turns address texts into prefixes or a capability, and folds each filter rule into one Match.
 * Source and destination texts go through parseIPSet, which hands ranges to RangePrefixes, where
 * addresses are treated as 128-bit numbers. A text that fails is skipped and an error kept, while
 * the older bit-length fields end the whole call. The only state that outlives a call is the
 * default protocol list.
 */
#include "wgengine/filter/rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#include "base/format.h"
#include "net/ipset/ipset.h"
#include "types/ipproto/ipproto.h"

namespace wgengine::filter {

using base::netip::Addr;
using base::netip::Prefix;
using filtertype::Match;

namespace {

using U128 = unsigned __int128;

// The address as a number of its family's width (IPv4 in the low 32 bits); zones are ignored.
U128 AddrNum(const Addr& a) {
  U128 v = 0;
  if (a.Is4()) {
    for (uint8_t b : a.As4()) v = v << 8 | b;
  } else {
    for (uint8_t b : a.As16()) v = v << 8 | b;
  }
  return v;
}

// The inverse of AddrNum. The caller passes is4 because the number alone cannot tell an IPv4
// address from an IPv6 one with the same low bits.
Addr NumAddr(U128 v, bool is4) {
  if (is4) {
    std::array<uint8_t, 4> b;
    for (int i = 3; i >= 0; i--, v >>= 8) b[size_t(i)] = uint8_t(v);
    return base::netip::AddrFrom4(b);
  }
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; i--, v >>= 8) b[size_t(i)] = uint8_t(v);
  return base::netip::AddrFrom16(b);
}

int TrailingZeros(U128 v, int width) {
  if (v == 0) return width;
  uint64_t lo = uint64_t(v);
  if (lo != 0) return std::min(width, std::countr_zero(lo));
  return std::min(width, 64 + std::countr_zero(uint64_t(v >> 64)));
}

// The fewest prefixes that cover first..last exactly, ascending. first <= last, one family.
std::vector<Prefix> RangePrefixes(const Addr& first, const Addr& last) {
  const bool is4 = first.Is4();
  const int width = first.BitLen();
  U128 lo = AddrNum(first);
  const U128 hi = AddrNum(last);
  std::vector<Prefix> out;
  for (;;) {
    // The largest aligned block starting at lo that ends at or before hi.
    int k = TrailingZeros(lo, width);
    // Shifting a 128-bit value by 128 is undefined, so that block size gets an all-ones mask
    // instead.
    auto blockEnd = [&](int bits) { return lo + (bits >= 128 ? ~U128(0) : (U128(1) << bits) - 1); };
    while (k > 0 && blockEnd(k) > hi) k--;
    out.push_back(base::netip::PrefixFrom(NumAddr(lo, is4), width - k));
    U128 end = blockEnd(k);
    // Tested before the increment, because end + 1 wraps to zero when hi is the highest IPv6
    // address.
    if (end >= hi) return out;
    lo = end + 1;
  }
}

// Protocols of a rule that names none.
const types::views::Slice<types::ipproto::Proto>& DefaultProtos() {
  // Built on first use and never freed, so the returned reference stays valid even during static
  // destruction.
  static const auto* protos = new types::views::Slice<types::ipproto::Proto>(types::views::NewSlice(
      std::vector<types::ipproto::Proto>{types::ipproto::TCP, types::ipproto::UDP,
                                         types::ipproto::ICMPv4, types::ipproto::ICMPv6}));
  return *protos;
}

}  // namespace

base::Result<IPSet> parseIPSet(std::string_view s) {
  IPSet set;
  if (s == "*") {
    set.Prefixes = {base::netip::PrefixFrom(base::netip::IPv4Unspecified(), 0),
                    base::netip::PrefixFrom(base::netip::IPv6Unspecified(), 0)};
    return set;
  }
  // Tested before the slash and dash forms, since a capability name may contain both: cap:a/b-c
  // names a/b-c.
  if (s.starts_with("cap:")) {
    set.Cap = std::string(s.substr(4));
    return set;
  }
  if (s.find('/') == std::string_view::npos) {
    if (std::count(s.begin(), s.end(), '-') == 1) {
      size_t dash = s.find('-');
      auto first = base::netip::ParseAddr(s.substr(0, dash));
      if (!first) return base::Unexpected(first.error());
      auto last = base::netip::ParseAddr(s.substr(dash + 1));
      if (!last) return base::Unexpected(last.error());
      if (!first->IsValid() || first->Is4() != last->Is4() || AddrNum(*first) > AddrNum(*last)) {
        return base::Unexpected(base::Errorf("invalid IP range %q", s));
      }
      set.Prefixes = RangePrefixes(*first, *last);
      return set;
    }
    auto a = base::netip::ParseAddr(s);
    if (!a) return base::Unexpected(base::Errorf("invalid IP address %q", s));
    set.Prefixes = {base::netip::PrefixFrom(*a, a->BitLen())};  // PrefixFrom drops the zone
    return set;
  }
  auto p = base::netip::ParsePrefix(s);
  if (!p) return base::Unexpected(p.error());
  if (*p != p->Masked()) {
    return base::Unexpected(base::Errorf("%v contains non-network bits set", *p));
  }
  set.Prefixes = {*p};
  return set;
}

std::pair<std::optional<std::vector<Match>>, base::Error> MatchesFromFilterRules(
    std::span<const larkcfg::FilterRule> rules) {
  std::vector<Match> out;
  out.reserve(rules.size());
  base::Error err;
  for (const larkcfg::FilterRule& r : rules) {
    if (!r.SrcBits.empty()) return {std::nullopt, ErrUnexpectedSrcBits};
    Match m;

    if (r.IPProto.empty()) {
      m.IPProto = DefaultProtos();
    } else {
      std::vector<types::ipproto::Proto> protos;
      for (int p : r.IPProto) {
        // The uint8_t cast would turn 300 into 44, so values out of range are dropped first. If
        // none remain the list stays empty; the defaults apply only to a rule that names no
        // protocol.
        if (p >= 0 && p <= 255) protos.push_back(types::ipproto::Proto(uint8_t(p)));
      }
      m.IPProto = types::views::NewSlice(std::move(protos));
    }

    if (r.SrcIPs) {
      for (const std::string& s : *r.SrcIPs) {
        auto set = parseIPSet(s);
        if (!set) {
          if (!err) err = set.error();
          continue;
        }
        m.Srcs.insert(m.Srcs.end(), set->Prefixes.begin(), set->Prefixes.end());
        if (set->Cap) m.SrcCaps.push_back(std::move(*set->Cap));
      }
    }
    // Must follow the loop above, which completes Srcs. Capabilities play no part in this
    // predicate.
    m.SrcsContains = net::ipset::NewContainsIPFunc(m.Srcs);

    for (const larkcfg::NetPortRange& d : r.DstPorts) {
      if (d.Bits) return {std::nullopt, ErrUnexpectedDstBits};
      auto set = parseIPSet(d.IP);
      if (!set) {
        if (!err) err = set.error();
        continue;
      }
      if (set->Cap) {
        // Assigned without testing err, so it replaces an earlier error; later parse errors then
        // leave it in place.
        err = base::Errorf("unexpected capability %q in DstPorts", *set->Cap);
        continue;
      }
      // One text can give several destinations with the same ports: "*" adds an IPv4 and an IPv6
      // entry.
      for (const Prefix& p : set->Prefixes) {
        m.Dsts.push_back({p, {d.Ports.First, d.Ports.Last}});
      }
    }

    for (const larkcfg::CapGrant& g : r.CapGrant) {
      if (!g.Dsts) continue;
      for (const Prefix& dst : *g.Dsts) {
        // Grants are flattened to one entry per destination and capability, the plain Caps with no
        // values.
        for (const larkcfg::peercap::Cap& c : g.Caps) m.Caps.push_back({dst, c, {}});
        for (const auto& [c, values] : g.CapMap) {
          m.Caps.push_back({dst, c, values.value_or(std::vector<larkcfg::RawMessage>{})});
        }
      }
    }
    out.push_back(std::move(m));
  }
  return {std::move(out), err};
}

}  // namespace wgengine::filter
