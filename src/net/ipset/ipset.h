// Fast membership tests of an address against a fixed list of prefixes, for the packet path.
//
// NewContainsIPFunc picks a strategy by the shape of the list (equality tests, a hash set, a
// short scan or an interval table); every strategy answers exactly as testing Prefix::Contains
// on each entry would. A built predicate is immutable, owns what it needs, is safe to call from
// any number of threads, and never allocates per lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/netip/netip.h"

namespace net::ipset {

class PrefixTable;

// A predicate on an address: whether it lies in the list the predicate was built from. The
// default value contains nothing. Copies share the immutable lookup structure.
class ContainsIPFunc {
 public:
  ContainsIPFunc() = default;

  // Whether ip lies in one of the prefixes. Does not allocate. The shapes of the list that
  // the packet path meets most are answered inline.
  bool operator()(const base::netip::Addr& ip) const {
    if (kind_ == Kind::kOneAddr) return ip == a_;
    if (kind_ == Kind::kOnePrefix) return p_.Contains(ip);
    return slow(ip);
  }

 private:
  friend ContainsIPFunc NewContainsIPFunc(std::span<const base::netip::Prefix> prefixes);

  enum class Kind : uint8_t { kNone, kOneAddr, kTwoAddrs, kAddrSet, kOnePrefix, kScan, kTable };
  bool slow(const base::netip::Addr& ip) const;

  Kind kind_ = Kind::kNone;
  base::netip::Addr a_, b_;                                           // kOneAddr, kTwoAddrs
  base::netip::Prefix p_;                                             // kOnePrefix
  std::shared_ptr<const std::unordered_set<base::netip::Addr>> set_;  // kAddrSet
  std::shared_ptr<const std::vector<base::netip::Prefix>> scan_;      // kScan
  std::shared_ptr<const PrefixTable> table_;                          // kTable
};

// A predicate over a copy of prefixes; the list itself is not kept or changed. Invalid prefixes
// contain nothing.
ContainsIPFunc NewContainsIPFunc(std::span<const base::netip::Prefix> prefixes);

}  // namespace net::ipset
