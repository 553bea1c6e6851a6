// Flows by their protocol and two address-and-port ends (Tuple), and a small
// least-recently-used cache keyed by them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

  friend bool operator==(const Tuple&, const Tuple&) = default;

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

Tuple MakeTuple(types::ipproto::Proto proto, const base::netip::AddrPort& src,
                const base::netip::AddrPort& dst);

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
// concurrent use: the owner serialises every call.
template <class V>
class Cache {
 public:
  // The largest number of entries kept; 0 keeps everything.
  int MaxEntries = 0;

  Cache() = default;
  explicit Cache(int maxEntries) : MaxEntries(maxEntries) {}

  // Stores v under k as the most recent entry, evicting the oldest beyond MaxEntries.
  void Add(const Tuple& k, V v) {
    if (auto it = index_.find(k); it != index_.end()) {
      list_.splice(list_.begin(), list_, it->second);
      it->second->second = std::move(v);
      return;
    }
    list_.emplace_front(k, std::move(v));
    index_.emplace(k, list_.begin());
    if (MaxEntries != 0 && int(index_.size()) > MaxEntries) RemoveOldest();
  }
  // The value under k, made the most recent entry; null when absent. Does not allocate.
  V* Get(const Tuple& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return nullptr;
    // A flow seen again at once is already the most recent: no relinking.
    if (it->second != list_.begin()) list_.splice(list_.begin(), list_, it->second);
    return &it->second->second;
  }
  // Drops the least recently used entry, if any.
  void RemoveOldest() {
    if (list_.empty()) return;
    index_.erase(list_.back().first);
    list_.pop_back();
  }
  int Len() const { return int(index_.size()); }

 private:
  using Entry = std::pair<Tuple, V>;
  std::list<Entry> list_;  // most recent first
  std::unordered_map<Tuple, typename std::list<Entry>::iterator> index_;
};

}  // namespace net::flowtrack
