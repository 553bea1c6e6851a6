/*
 * Turns a prefix list into the cheapest lookup that fits it and answers the cases the inline call
 * operator passes on. NewContainsIPFunc fills in one kind and the members that kind reads; slow
 * switches on the kind. Long mixed lists go to PrefixTable, whose constructor turns prefixes into
 * integer ranges and folds them, so that a lookup is one binary search.
 */
#include "net/ipset/ipset.h"

#include <algorithm>
#include <array>

namespace net::ipset {

using base::netip::Addr;
using base::netip::Prefix;

namespace {

using U128 = unsigned __int128;

uint32_t Num4(const Addr& a) {
  std::array<uint8_t, 4> b = a.As4();
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

U128 Num6(const Addr& a) {
  U128 v = 0;
  for (uint8_t byte : a.As16()) v = v << 8 | byte;
  return v;
}

// Both ends are inclusive, so a range can reach the highest address without an end value that
// overflows.
template <class T>
struct Range {
  T first, last;
};

// Sorts ranges that either nest or are disjoint (as prefixes do) and folds each nested one
// into the range that holds it.
template <class T>
void Fold(std::vector<Range<T>>& rs) {
  // On equal starts the wider range sorts first, so a holder precedes what it holds.
  std::sort(rs.begin(), rs.end(), [](const Range<T>& a, const Range<T>& b) {
    return a.first < b.first || (a.first == b.first && a.last > b.last);
  });
  size_t n = 0;
  for (const Range<T>& r : rs) {
    if (n > 0 && r.first <= rs[n - 1].last) {
      rs[n - 1].last = std::max(rs[n - 1].last, r.last);
    } else {
      rs[n++] = r;
    }
  }
  rs.resize(n);
  rs.shrink_to_fit();
}

template <class T>
bool InRanges(const std::vector<Range<T>>& rs, T x) {
  // Finds the first range starting after x. As ranges are sorted and disjoint, only the one before
  // it can hold x.
  auto it =
      std::upper_bound(rs.begin(), rs.end(), x, [](T v, const Range<T>& r) { return v < r.first; });
  return it != rs.begin() && x <= std::prev(it)->last;
}

}  // namespace

// A longest-prefix-match table reduced to what membership needs: per family, the disjoint
// address intervals that the prefixes cover, sorted, searched by bisection.
class PrefixTable {
 public:
  explicit PrefixTable(std::span<const Prefix> prefixes) {
    for (const Prefix& p : prefixes) {
      if (!p.IsValid()) continue;
      Addr a = p.Masked().Addr();
      if (a.Is4()) {
        uint32_t first = Num4(a);
        // Shifted in 64 bits because a /0 shifts by 32, which is undefined for a 32-bit value. A
        // /24 gives 0xff.
        uint32_t host = uint32_t((uint64_t(1) << (32 - p.Bits())) - 1);
        v4_.push_back({first, first | host});
      } else {
        U128 first = Num6(a);
        // No wider type is at hand here, so /0 is handled apart from the shift.
        U128 host = p.Bits() == 0 ? ~U128(0) : (U128(1) << (128 - p.Bits())) - 1;
        v6_.push_back({first, first | host});
      }
    }
    Fold(v4_);
    Fold(v6_);
  }

  bool Contains(const Addr& ip) const {
    if (ip.Is4()) return InRanges(v4_, Num4(ip));
    // A zoned address lies in no prefix; ::/0 holds exactly the unzoned IPv6 addresses.
    if (!all6_.Contains(ip)) return false;
    return InRanges(v6_, Num6(ip));
  }

 private:
  std::vector<Range<uint32_t>> v4_;
  std::vector<Range<U128>> v6_;
  Prefix all6_ = base::netip::PrefixFrom(base::netip::IPv6Unspecified(), 0);
};

bool ContainsIPFunc::slow(const Addr& ip) const {
  switch (kind_) {
    case Kind::kNone:
      return false;
    case Kind::kOneAddr:
      return ip == a_;
    case Kind::kTwoAddrs:
      return ip == a_ || ip == b_;
    case Kind::kAddrSet:
      return set_->contains(ip);
    case Kind::kOnePrefix:
      return p_.Contains(ip);
    case Kind::kScan:
      for (const Prefix& p : *scan_) {
        if (p.Contains(ip)) return true;
      }
      return false;
    case Kind::kTable:
      return table_->Contains(ip);
  }
  return false;
}

ContainsIPFunc NewContainsIPFunc(std::span<const Prefix> prefixes) {
  ContainsIPFunc f;
  // all_of is true for an empty list, which would otherwise end up as an empty hash set.
  if (prefixes.empty()) return f;
  bool allSingle =
      std::all_of(prefixes.begin(), prefixes.end(), [](const Prefix& p) { return p.IsSingleIP(); });
  if (allSingle) {
    if (prefixes.size() == 1) {
      f.kind_ = ContainsIPFunc::Kind::kOneAddr;
      f.a_ = prefixes[0].Addr();
    } else if (prefixes.size() == 2) {
      f.kind_ = ContainsIPFunc::Kind::kTwoAddrs;
      f.a_ = prefixes[0].Addr();
      f.b_ = prefixes[1].Addr();
    } else {
      auto set = std::make_shared<std::unordered_set<Addr>>();
      set->reserve(prefixes.size());
      for (const Prefix& p : prefixes) set->insert(p.Addr());
      f.kind_ = ContainsIPFunc::Kind::kAddrSet;
      f.set_ = std::move(set);
    }
  } else if (prefixes.size() == 1) {
    f.kind_ = ContainsIPFunc::Kind::kOnePrefix;
    f.p_ = prefixes[0];
  } else if (prefixes.size() <= 6) {
    f.kind_ = ContainsIPFunc::Kind::kScan;
    f.scan_ = std::make_shared<const std::vector<Prefix>>(prefixes.begin(), prefixes.end());
  } else {
    f.kind_ = ContainsIPFunc::Kind::kTable;
    f.table_ = std::make_shared<const PrefixTable>(prefixes);
  }
  return f;
}

}  // namespace net::ipset
