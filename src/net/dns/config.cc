#include "net/dns/config.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace net::dns {

bool Equal(const ConfigView& a, const ConfigView& b) {
  if (!a || !b) return a == b;
  return base::reflect::Equal(*a, *b);
}

HostMap::const_iterator HostMap::find(std::string_view name) const {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), name, [&](const Slot& s, auto n) {
    return std::string_view(names_).substr(s.nameAt, s.nameLen) < n;
  });
  size_t i = size_t(it - slots_.begin());
  if (i == slots_.size() || entry(i).first != name) return end();
  return {this, i};
}

std::span<const base::netip::Addr> HostMap::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("HostMap::at: no such name");
  return (*it).second;
}

bool operator==(const HostMap& a, const HostMap& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto [an, aa] = a.entry(i);
    auto [bn, ba] = b.entry(i);
    if (an != bn || !std::equal(aa.begin(), aa.end(), ba.begin(), ba.end())) return false;
  }
  return true;
}

void HostMap::Builder::push(std::string_view name, std::span<const Addr> addrs, bool replace) {
  if (names_.size() + name.size() > UINT32_MAX || addrs_.size() + addrs.size() > UINT32_MAX) {
    throw std::length_error("HostMap::Builder: too many names");
  }
  ops_.push_back(Op{uint32_t(names_.size()), uint32_t(name.size()), uint32_t(addrs_.size()),
                    uint32_t(addrs.size()), replace});
  names_.append(name);
  addrs_.insert(addrs_.end(), addrs.begin(), addrs.end());
}

void HostMap::Builder::Set(std::string_view name, std::span<const Addr> addrs) {
  push(name, addrs, true);
}

void HostMap::Builder::Add(std::string_view name, const Addr& a) {
  push(name, std::span<const Addr>(&a, 1), false);
}

namespace {

// The bytes of s from at on, up to 8, as a big-endian word padded with zeros: words compare as
// the bytes do.
uint64_t wordAt(std::string_view s, size_t at) {
  unsigned char b[8] = {};
  if (at < s.size()) std::memcpy(b, s.data() + at, std::min<size_t>(8, s.size() - at));
  uint64_t w;
  std::memcpy(&w, b, 8);
  return std::endian::native == std::endian::little ? std::byteswap(w) : w;
}

}  // namespace

void HostMap::Builder::Reserve(size_t n) {
  ops_.reserve(n);
  order_.reserve(n);
  addrs_.reserve(2 * n);
  names_.reserve(32 * n);
}

HostMap HostMap::Builder::Build() {
  auto nameOf = [&](uint32_t i) {
    return std::string_view(names_).substr(ops_[i].nameAt, ops_[i].nameLen);
  };
  auto sameName = [&](const Sorted& x, const Sorted& y) {
    return x.head == y.head && x.next == y.next && nameOf(x.op) == nameOf(y.op);
  };
  // By name, and in the order given within one name.
  auto before = [&](const Sorted& x, const Sorted& y) {
    if (x.head != y.head) return x.head < y.head;
    if (x.next != y.next) return x.next < y.next;
    std::string_view xn = nameOf(x.op), yn = nameOf(y.op);
    // Equal words pad a shorter name with zeros, so only names of 16 bytes or more share them.
    if (xn.size() >= 16 && yn.size() >= 16) xn.remove_prefix(16), yn.remove_prefix(16);
    const int c = xn.compare(yn);
    return c < 0 || (c == 0 && x.op < y.op);
  };
  // The names are laid out in the order the last build sorted its names to, when it had as
  // many (a steady network gives the same names in the same order), else in the order given;
  // either way, already in order they need no sort.
  const uint32_t n = uint32_t(ops_.size());
  const bool hinted = last_.size() == n;
  order_.resize(n);
  bool inOrder = true;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t op = hinted ? last_[i] : i;
    const std::string_view name = nameOf(op);
    order_[i] = Sorted{wordAt(name, 0), wordAt(name, 8), op};
    inOrder = inOrder && (i == 0 || before(order_[i - 1], order_[i]));
  }
  if (!inOrder) std::sort(order_.begin(), order_.end(), before);
  last_.resize(n);
  for (uint32_t i = 0; i < n; i++) last_[i] = order_[i].op;
  // Each name's run counts from its last Set on; the builder's totals bound the map's.
  HostMap out;
  out.names_.reserve(names_.size());
  out.addrs_.reserve(addrs_.size());
  out.slots_.reserve(order_.size());
  for (size_t from = 0, to; from < order_.size(); from = to) {
    size_t start = from;
    for (to = from + 1; to < order_.size() && sameName(order_[to], order_[from]); to++) {
      if (ops_[order_[to].op].replace) start = to;
    }
    const std::string_view name = nameOf(order_[from].op);
    Slot& s = out.slots_.emplace_back();
    s.nameAt = uint32_t(out.names_.size());
    s.nameLen = uint32_t(name.size());
    s.addrAt = uint32_t(out.addrs_.size());
    out.names_.append(name);
    for (size_t k = start; k < to; k++) {
      const Op& op = ops_[order_[k].op];
      out.addrs_.insert(out.addrs_.end(), addrs_.begin() + op.addrAt,
                        addrs_.begin() + op.addrAt + op.addrLen);
    }
    s.addrLen = uint32_t(out.addrs_.size() - s.addrAt);
  }
  names_.clear();
  addrs_.clear();
  ops_.clear();
  order_.clear();
  return out;
}

namespace {

class noopManager final : public OSConfigurator {
 public:
  base::Error SetDNS(const OSConfig&) override { return nullptr; }
  bool SupportsSplitDNS() override { return false; }
  base::Result<OSConfig> GetBaseConfig() override {
    return std::unexpected(ErrBaseConfigNotSupported);
  }
  base::Error Close() override { return nullptr; }
};

}  // namespace

std::shared_ptr<OSConfigurator> NewNoopManager() { return std::make_shared<noopManager>(); }

}  // namespace net::dns
