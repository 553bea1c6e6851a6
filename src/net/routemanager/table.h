// The outbound peer-route table: an immutable longest-prefix-match table from prefix to the
// PeerRoute of the peer that carries it, read lock-free by the packet path.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/netip/netip.h"
#include "types/key/node.h"

namespace net::routemanager {

// What the packet path needs about the peer that wins a prefix. Never changed in place.
struct PeerRoute {
  types::key::NodePublic Key;
  bool Jailed = false;
  std::optional<base::netip::Addr> MasqAddr4;
  std::optional<base::netip::Addr> MasqAddr6;
  friend bool operator==(const PeerRoute&, const PeerRoute&) = default;
};

// An immutable table; build one with TableBuilder. Lookups allocate nothing.
class Table {
 public:
  // The route of the longest prefix containing addr; null when none.
  const PeerRoute* Lookup(const base::netip::Addr& addr) const;
  // The route stored for exactly p; null when none.
  const PeerRoute* Get(const base::netip::Prefix& p) const;
  size_t Size() const { return size_; }

 private:
  friend class TableBuilder;
  struct Bucket {
    int bits;
    std::unordered_map<base::netip::Addr, std::shared_ptr<const PeerRoute>> routes;
  };
  std::vector<Bucket> v4_, v6_;  // longest prefix first
  size_t size_ = 0;
};

// Builds a table from an existing one (copy) plus inserts and deletes.
class TableBuilder {
 public:
  TableBuilder() = default;
  explicit TableBuilder(const Table& from);
  void Insert(const base::netip::Prefix& p, std::shared_ptr<const PeerRoute> r);
  void Delete(const base::netip::Prefix& p);
  std::shared_ptr<const Table> Build() const;

 private:
  std::unordered_map<base::netip::Prefix, std::shared_ptr<const PeerRoute>> routes_;
};

}  // namespace net::routemanager
