// Flows by their protocol and two address-and-port ends (Tuple), and a small
// least-recently-used cache keyed by them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "types/ipproto/ipproto.h"

namespace net::flowtrack {

// A flow: protocol and both ends, addresses in 16-byte form (IPv4 as IPv4-mapped, zones
// dropped), so an IPv4 address and its mapped form name the same flow. A plain value.
class Tuple {
 public:
  Tuple() = default;

  base::netip::Addr SrcAddr() const;
  base::netip::Addr DstAddr() const;
  base::netip::AddrPort Src() const { return base::netip::AddrPortFrom(SrcAddr(), srcPort_); }
  base::netip::AddrPort Dst() const { return base::netip::AddrPortFrom(DstAddr(), dstPort_); }
  uint16_t SrcPort() const { return srcPort_; }
  uint16_t DstPort() const { return dstPort_; }
  types::ipproto::Proto Proto() const { return proto_; }

  // "(TCP 100.64.0.1:51000 => 100.64.0.2:22)".
  std::string String() const;
  // {"proto": number, "src": "addr:port", "dst": "addr:port"}.
  void MarshalJSON(base::json::Writer& w) const;
  // Reads the object MarshalJSON writes (the protocol also as a name); unchanged on error.
  base::Error UnmarshalJSON(std::string_view raw);

  // Compared word by word: the defaulted form goes through memcmp for the address arrays.
  friend bool operator==(const Tuple& a, const Tuple& b) {
    uint64_t x[4], y[4];
    std::memcpy(x, a.src_.data(), 16);
    std::memcpy(x + 2, a.dst_.data(), 16);
    std::memcpy(y, b.src_.data(), 16);
    std::memcpy(y + 2, b.dst_.data(), 16);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0 &&
           a.srcPort_ == b.srcPort_ && a.dstPort_ == b.dstPort_ && a.proto_ == b.proto_;
  }

 private:
  friend Tuple MakeTuple(types::ipproto::Proto, const base::netip::AddrPort&,
                         const base::netip::AddrPort&);
  friend struct std::hash<Tuple>;

  std::array<uint8_t, 16> src_{};
  std::array<uint8_t, 16> dst_{};
  uint16_t srcPort_ = 0;
  uint16_t dstPort_ = 0;
  types::ipproto::Proto proto_;
};

// The flow of proto from src to dst. Inline: the packet filter builds one per UDP packet.
inline Tuple MakeTuple(types::ipproto::Proto proto, const base::netip::AddrPort& src,
                       const base::netip::AddrPort& dst) {
  Tuple t;
  t.src_ = src.Addr().As16();
  t.dst_ = dst.Addr().As16();
  t.srcPort_ = src.Port();
  t.dstPort_ = dst.Port();
  t.proto_ = proto;
  return t;
}

}  // namespace net::flowtrack

template <>
struct std::hash<net::flowtrack::Tuple> {
  size_t operator()(const net::flowtrack::Tuple& t) const noexcept {
    uint64_t w[4];
    std::memcpy(w, t.src_.data(), 16);
    std::memcpy(w + 2, t.dst_.data(), 16);
    uint64_t h = (uint64_t(t.srcPort_) << 24) ^ (uint64_t(t.dstPort_) << 8) ^ uint8_t(t.proto_);
    for (uint64_t x : w) h = (h ^ x) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 29));
  }
};

namespace net::flowtrack {

// A least-recently-used map from Tuple to V. Add and Get both count as a use. Not safe for
// concurrent use: the owner serialises every call. Entries live in one array linked by index
// and are found through an open-addressing table, so a lookup touches two cache lines rather
// than chasing list and bucket nodes; a value's address holds until the next Add.
template <class V>
class Cache {
 public:
  // The largest number of entries kept; 0 keeps everything.
  int MaxEntries = 0;

  Cache() = default;
  explicit Cache(int maxEntries) : MaxEntries(maxEntries) {}

  // Stores v under k as the most recent entry, evicting the oldest beyond MaxEntries.
  void Add(const Tuple& k, V v) {
    if (int32_t i = find(k); i >= 0) {
      touch(i);
      nodes_[size_t(i)].value = std::move(v);
      return;
    }
    insert(k, std::move(v));
    if (MaxEntries != 0 && len_ > MaxEntries) RemoveOldest();
  }
  // The value under k, made the most recent entry; null when absent. Does not allocate.
  V* Get(const Tuple& k) {
    const int32_t i = find(k);
    if (i < 0) return nullptr;
    touch(i);
    return &nodes_[size_t(i)].value;
  }
  // Drops the least recently used entry, if any.
  void RemoveOldest() {
    if (tail_ >= 0) erase(tail_);
  }
  int Len() const { return len_; }

 private:
  static constexpr int32_t kEmpty = -1, kDeleted = -2;
  struct Node {
    Tuple key;
    V value{};
    int32_t prev = -1, next = -1;  // towards the newer and the older entry
  };

  size_t slotOf(const Tuple& k) const { return std::hash<Tuple>()(k) & (slots_.size() - 1); }

  int32_t find(const Tuple& k) const {
    if (slots_.empty()) return -1;
    for (size_t i = slotOf(k);; i = (i + 1) & (slots_.size() - 1)) {
      const int32_t s = slots_[i];
      if (s == kEmpty) return -1;
      if (s >= 0 && nodes_[size_t(s)].key == k) return s;
    }
  }

  void unlink(int32_t i) {
    Node& n = nodes_[size_t(i)];
    (n.prev >= 0 ? nodes_[size_t(n.prev)].next : head_) = n.next;
    (n.next >= 0 ? nodes_[size_t(n.next)].prev : tail_) = n.prev;
    n.prev = n.next = -1;
  }
  void pushFront(int32_t i) {
    Node& n = nodes_[size_t(i)];
    n.prev = -1;
    n.next = head_;
    if (head_ >= 0) nodes_[size_t(head_)].prev = i;
    head_ = i;
    if (tail_ < 0) tail_ = i;
  }
  void touch(int32_t i) {
    if (i == head_) return;
    unlink(i);
    pushFront(i);
  }

  // Keeps the table at most three quarters full, counting deleted slots.
  void reserveSlot() {
    if (size_t(used_ + 1) * 4 <= slots_.size() * 3) return;
    size_t cap = slots_.empty() ? 16 : slots_.size();
    while (size_t(len_ + 1) * 2 > cap) cap *= 2;
    slots_.assign(cap, kEmpty);
    used_ = 0;
    for (int32_t i = head_; i >= 0; i = nodes_[size_t(i)].next) place(i);
  }
  void place(int32_t node) {
    size_t i = slotOf(nodes_[size_t(node)].key);
    while (slots_[i] >= 0) i = (i + 1) & (slots_.size() - 1);
    if (slots_[i] == kEmpty) used_++;
    slots_[i] = node;
  }

  void insert(const Tuple& k, V v) {
    reserveSlot();
    int32_t i;
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
    } else {
      i = int32_t(nodes_.size());
      nodes_.emplace_back();
    }
    nodes_[size_t(i)].key = k;
    nodes_[size_t(i)].value = std::move(v);
    pushFront(i);
    place(i);
    len_++;
  }

  void erase(int32_t node) {
    for (size_t i = slotOf(nodes_[size_t(node)].key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == node) {
        slots_[i] = kDeleted;
        break;
      }
    }
    unlink(node);
    nodes_[size_t(node)].value = V{};
    free_.push_back(node);
    len_--;
  }

  std::vector<Node> nodes_;
  std::vector<int32_t> free_;      // indexes of unused nodes
  std::vector<int32_t> slots_;     // node indexes; kEmpty or kDeleted
  int32_t head_ = -1, tail_ = -1;  // newest and oldest entry
  int len_ = 0;
  int used_ = 0;  // slots not kEmpty
};

}  // namespace net::flowtrack
