// The outbound peer-route table: an immutable longest-prefix-match table from prefix to the
// PeerRoute of the peer that carries it, read lock-free by the packet path. The table holds the
// routes itself: a version makes no allocation per entry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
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
  // The route stored for exactly p (masked first); null when none.
  const PeerRoute* Get(const base::netip::Prefix& p) const;
  size_t Size() const { return size_; }

 private:
  friend class TableBuilder;
  struct Entry {
    base::netip::Prefix p;  // masked; invalid marks a free slot
    uint32_t route = 0;     // its route in the shard's routes
  };
  // One open-addressing hash table with linear probing over a power-of-two slot array, at most
  // half full, and the entries' routes. Shards are shared between table versions and never
  // changed once published.
  struct Shard {
    std::vector<Entry> slots;
    // Routes of the entries, and while a builder owns the shard also those of entries it
    // replaced or deleted; a copy keeps only the live ones.
    std::vector<PeerRoute> routes;
    size_t n = 0;
  };
  static constexpr int kShardBits = 8;
  static constexpr size_t kShards = size_t(1) << kShardBits;

  const PeerRoute* find(const base::netip::Prefix& masked, size_t h) const;

  // A version shares every shard it did not change with the version it was built from, so a
  // new version costs the shards that changed plus this array.
  std::array<std::shared_ptr<const Shard>, kShards> shards_;
  // How many entries have each prefix length, per family, and the lengths present, longest
  // first, which Lookup probes in turn.
  std::array<uint32_t, 33> count4_{};
  std::array<uint32_t, 129> count6_{};
  std::vector<uint8_t> bits4_, bits6_;
  size_t size_ = 0;
};

// Builds a table version from an existing one plus inserts and deletes. The cost is the shards
// the changes touch, not the table's size.
class TableBuilder {
 public:
  TableBuilder() = default;
  explicit TableBuilder(const Table& from);
  // Room for n entries in a builder started empty, so that building a whole table grows no
  // shard.
  void Reserve(size_t n);
  // A whole table may be built in parts, each a set of whole shards filled by its own builder
  // (started empty) on its own thread, then absorbed into one. PartOf tells which of parts a
  // masked prefix whose HashOf is h falls in; ReservePart is Reserve for the shards of part.
  static size_t PartOf(size_t h, size_t parts);
  void ReservePart(size_t n, size_t part, size_t parts);
  // Takes the shards and entries of o, a builder started empty that filled other parts.
  void Absorb(TableBuilder&& o);
  // Maps p (masked) to r, replacing any route stored for it. Invalid prefixes are ignored.
  void Insert(const base::netip::Prefix& p, const PeerRoute& r);
  // Insert for a p that is valid and masked already.
  void InsertMasked(const base::netip::Prefix& p, const PeerRoute& r);
  // The hash a table keys a masked prefix by. A loop that inserts many prefixes hashes each a
  // little ahead, asks for the cache line its insert will probe first and those its route will
  // be written to (PrefetchHashed), and then inserts it with that hash.
  static size_t HashOf(const base::netip::Prefix& masked);
  void PrefetchHashed(size_t h) const;
  // InsertMasked for a p whose HashOf is h.
  void InsertMaskedHashed(const base::netip::Prefix& p, size_t h, const PeerRoute& r);
  void Delete(const base::netip::Prefix& p);
  // The new version; the builder is left empty.
  std::shared_ptr<const Table> Build();

 private:
  Table::Shard& ownShard(size_t i) {
    // Owned shards were made here, not const: changing them is sound.
    return owned_[i] ? const_cast<Table::Shard&>(*t_.shards_[i]) : copyShard(i);
  }
  Table::Shard& copyShard(size_t i);  // ownShard for a shard not yet owned
  void grow(Table::Shard& s);
  // The part of parts, each a run of whole shards, that shard i belongs to.
  static size_t partOfShard(size_t i, size_t parts);

  Table t_;
  // Which shards this builder already copied (so it may change them in place).
  std::array<bool, Table::kShards> owned_{};
};

}  // namespace net::routemanager
