#include "net/routemanager/table.h"

#include <bit>
#include <cmath>
#include <functional>

namespace net::routemanager {
namespace {

using base::netip::Prefix;

// The shard is taken from the hash's top bits and the slot from its low bits, so the two stay
// independent.
size_t ShardOf(size_t h) { return h >> (sizeof(size_t) * 8 - 8); }

size_t HashOf(const Prefix& masked) { return std::hash<Prefix>()(masked); }

// Lists the present lengths of one family again, longest first.
void ListLengths(const std::array<uint32_t, 33>& c4, const std::array<uint32_t, 129>& c6,
                 std::vector<uint8_t>& bits, bool is4) {
  bits.clear();
  if (is4) {
    for (int i = 32; i >= 0; i--) {
      if (c4[size_t(i)]) bits.push_back(uint8_t(i));
    }
  } else {
    for (int i = 128; i >= 0; i--) {
      if (c6[size_t(i)]) bits.push_back(uint8_t(i));
    }
  }
}

// Counts p's length in or out; the lengths are listed again only when one appears or goes.
inline void Count(std::array<uint32_t, 33>& c4, std::array<uint32_t, 129>& c6,
                  std::vector<uint8_t>& b4, std::vector<uint8_t>& b6, const Prefix& p, int delta) {
  const bool is4 = p.Addr().Is4();
  uint32_t& c = is4 ? c4[size_t(p.Bits())] : c6[size_t(p.Bits())];
  const uint32_t before = c;
  c = uint32_t(int64_t(c) + delta);
  if ((before == 0) != (c == 0)) ListLengths(c4, c6, is4 ? b4 : b6, is4);
}

}  // namespace

const PeerRoute* Table::find(const Prefix& masked, size_t h) const {
  const Shard* s = shards_[ShardOf(h)].get();
  if (!s) return nullptr;
  const size_t mask = s->slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Entry& e = s->slots[i];
    if (!e.p.IsValid()) return nullptr;
    if (e.p == masked) return &s->routes[e.route];
  }
}

const PeerRoute* Table::Lookup(const base::netip::Addr& addr) const {
  if (!addr.IsValid() || addr.Zone() != "") return nullptr;
  for (uint8_t bits : addr.Is4() ? bits4_ : bits6_) {
    auto masked = addr.Prefix(bits);
    if (!masked) continue;
    if (const PeerRoute* r = find(*masked, HashOf(*masked))) return r;
  }
  return nullptr;
}

const PeerRoute* Table::Get(const Prefix& p) const {
  if (!p.IsValid()) return nullptr;
  const Prefix m = p.Masked();
  return find(m, HashOf(m));
}

TableBuilder::TableBuilder(const Table& from) : t_(from) {}

Table::Shard& TableBuilder::copyShard(size_t i) {
  auto& slot = t_.shards_[i];
  // Copy on first write: published shards are never changed. The copy takes only the live
  // routes, so replaced ones do not pile up across versions.
  auto s = std::make_shared<Table::Shard>();
  if (slot) {
    s->slots = slot->slots;
    s->n = slot->n;
    s->routes.reserve(slot->n);
    for (Table::Entry& e : s->slots) {
      if (!e.p.IsValid()) continue;
      s->routes.push_back(slot->routes[e.route]);
      e.route = uint32_t(s->routes.size() - 1);
    }
  }
  if (s->slots.empty()) s->slots.resize(8);
  slot = s;
  owned_[i] = true;
  return *s;
}

void TableBuilder::grow(Table::Shard& s) {
  std::vector<Table::Entry> old(s.slots.size() * 2);
  old.swap(s.slots);
  const size_t mask = s.slots.size() - 1;
  for (Table::Entry& e : old) {
    if (!e.p.IsValid()) continue;
    size_t i = HashOf(e.p) & mask;
    while (s.slots[i].p.IsValid()) i = (i + 1) & mask;
    s.slots[i] = std::move(e);
  }
}

void TableBuilder::Reserve(size_t n) { ReservePart(n, 0, 1); }

size_t TableBuilder::PartOf(size_t h, size_t parts) { return partOfShard(ShardOf(h), parts); }

size_t TableBuilder::partOfShard(size_t i, size_t parts) { return i * parts / Table::kShards; }

void TableBuilder::ReservePart(size_t n, size_t part, size_t parts) {
  // A small table makes only the shards its entries fall in.
  if (n < 4 * Table::kShards) return;
  // A shard gets its mean share plus a margin of about four standard deviations, at most half
  // full.
  const size_t share = n / Table::kShards;
  const size_t want = 2 * (share + 4 * size_t(std::sqrt(double(share))) + 4);
  const size_t slots = std::bit_ceil(want);
  for (size_t i = 0; i < Table::kShards; i++) {
    if (owned_[i] || t_.shards_[i] || partOfShard(i, parts) != part) continue;
    auto s = std::make_shared<Table::Shard>();
    s->slots.resize(slots);
    s->routes.reserve(slots / 2);
    t_.shards_[i] = std::move(s);
    owned_[i] = true;
  }
}

void TableBuilder::Absorb(TableBuilder&& o) {
  for (size_t i = 0; i < Table::kShards; i++) {
    if (!o.owned_[i]) continue;
    t_.shards_[i] = std::move(o.t_.shards_[i]);
    owned_[i] = true;
  }
  for (size_t i = 0; i < t_.count4_.size(); i++) t_.count4_[i] += o.t_.count4_[i];
  for (size_t i = 0; i < t_.count6_.size(); i++) t_.count6_[i] += o.t_.count6_[i];
  ListLengths(t_.count4_, t_.count6_, t_.bits4_, true);
  ListLengths(t_.count4_, t_.count6_, t_.bits6_, false);
  t_.size_ += o.t_.size_;
  o.t_ = Table();
  o.owned_ = {};
}

void TableBuilder::Insert(const Prefix& p, const PeerRoute& r) {
  if (p.IsValid()) InsertMasked(p.Masked(), r);
}

size_t TableBuilder::HashOf(const Prefix& masked) { return net::routemanager::HashOf(masked); }

void TableBuilder::InsertMasked(const Prefix& m, const PeerRoute& r) {
  InsertMaskedHashed(m, HashOf(m), r);
}

void TableBuilder::InsertMaskedHashed(const Prefix& m, size_t h, const PeerRoute& r) {
  Table::Shard& s = ownShard(ShardOf(h));
  if ((s.n + 1) * 2 > s.slots.size()) grow(s);
  const size_t mask = s.slots.size() - 1;
  size_t i = h & mask;
  for (; s.slots[i].p.IsValid(); i = (i + 1) & mask) {
    if (s.slots[i].p == m) {
      s.slots[i].route = uint32_t(s.routes.size());
      s.routes.push_back(r);
      return;
    }
  }
  s.slots[i] = {m, uint32_t(s.routes.size())};
  s.routes.push_back(r);
  s.n++;
  t_.size_++;
  Count(t_.count4_, t_.count6_, t_.bits4_, t_.bits6_, m, +1);
}

void TableBuilder::PrefetchHashed(size_t h) const {
  const Table::Shard* s = t_.shards_[ShardOf(h)].get();
  if (!s || s->slots.empty()) return;
  __builtin_prefetch(&s->slots[h & (s->slots.size() - 1)]);
  // Also the lines the route is appended to, when there is room for it.
  if (s->routes.size() < s->routes.capacity()) {
    const char* next = reinterpret_cast<const char*>(s->routes.data() + s->routes.size());
    __builtin_prefetch(next, 1);
    __builtin_prefetch(next + sizeof(PeerRoute) - 1, 1);
  }
}

void TableBuilder::Delete(const Prefix& p) {
  if (!p.IsValid()) return;
  const Prefix m = p.Masked();
  const size_t h = HashOf(m);
  if (!t_.find(m, h)) return;
  Table::Shard& s = ownShard(ShardOf(h));
  const size_t mask = s.slots.size() - 1;
  size_t i = h & mask;
  while (s.slots[i].p != m) i = (i + 1) & mask;
  // Backward-shift deletion keeps every probe chain unbroken without tombstones.
  for (size_t j = (i + 1) & mask; s.slots[j].p.IsValid(); j = (j + 1) & mask) {
    const size_t home = HashOf(s.slots[j].p) & mask;
    // Move j into the hole at i when its home slot does not lie in (i, j] cyclically.
    const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (between) continue;
    s.slots[i] = std::move(s.slots[j]);
    i = j;
  }
  s.slots[i] = {};
  s.n--;
  t_.size_--;
  Count(t_.count4_, t_.count6_, t_.bits4_, t_.bits6_, m, -1);
}

std::shared_ptr<const Table> TableBuilder::Build() {
  auto t = std::make_shared<const Table>(std::move(t_));
  t_ = Table();
  owned_ = {};
  return t;
}

}  // namespace net::routemanager
