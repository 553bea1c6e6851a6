// The update storage: what the authority and chain computation need (Zaded), what compaction
// and the backend add (CompactableZaded), an in-memory store (Mem) and a store of one file per
// update under a directory (FS). Storage keeps only verified updates and checks only that a
// stored update is the one its hash names. Every operation may be called from several threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/time.h"
#include "lka/aum.h"

namespace lka {

// "file does not exist": what AUM and CommitTime return, unwrapped, for an update not stored.
// Compared by identity.
extern const base::Error& ErrAUMNotFound;

class Zaded {
 public:
  virtual ~Zaded() = default;
  // The stored update h, or ErrAUMNotFound.
  virtual base::Error AUM(const AUMHash& h, lka::AUM& out) = 0;
  // The stored updates whose parent is h, in the storage's order; empty when none.
  virtual base::Error ChildAUMs(const AUMHash& h, std::vector<lka::AUM>& out) = 0;
  // Stores updates that have been verified.
  virtual base::Error CommitVerifiedAUMs(const std::vector<lka::AUM>& updates) = 0;
  // The stored updates that no stored update names as parent, in no fixed order.
  virtual base::Error Heads(std::vector<lka::AUM>& out) = 0;
  // The oldest update of the active chain as last recorded; absent when never set.
  virtual base::Error LastActiveAncestor(std::optional<AUMHash>& out) = 0;
  virtual base::Error SetLastActiveAncestor(const AUMHash& h) = 0;
};

class CompactableZaded : public Zaded {
 public:
  // The hashes of all stored updates, in no fixed order.
  virtual base::Error AllAUMs(std::vector<AUMHash>& out) = 0;
  // When h was stored, or ErrAUMNotFound.
  virtual base::Error CommitTime(const AUMHash& h, base::Time& out) = 0;
  // Makes the updates absent to every read.
  virtual base::Error PurgeAUMs(const std::vector<AUMHash>& hashes) = 0;
  // Forgets every update and the last active ancestor.
  virtual base::Error RemoveAll() = 0;
};

// Updates in memory. A repeated commit renews the commit time; a purge forgets the update;
// children are listed in commit order.
class Mem : public CompactableZaded {
 public:
  // The source of commit times; the system clock when null.
  explicit Mem(base::Clock* clock = nullptr) : clock_(clock) {}

  base::Error AUM(const AUMHash& h, lka::AUM& out) override;
  base::Error ChildAUMs(const AUMHash& h, std::vector<lka::AUM>& out) override;
  base::Error CommitVerifiedAUMs(const std::vector<lka::AUM>& updates) override;
  base::Error Heads(std::vector<lka::AUM>& out) override;
  base::Error LastActiveAncestor(std::optional<AUMHash>& out) override;
  base::Error SetLastActiveAncestor(const AUMHash& h) override;
  base::Error AllAUMs(std::vector<AUMHash>& out) override;
  base::Error CommitTime(const AUMHash& h, base::Time& out) override;
  base::Error PurgeAUMs(const std::vector<AUMHash>& hashes) override;
  base::Error RemoveAll() override;

 private:
  mutable std::shared_mutex mu_;
  base::Clock* clock_;
  std::map<AUMHash, lka::AUM> aums_;
  std::map<AUMHash, base::Time> commitTimes_;
  std::map<AUMHash, std::vector<AUMHash>> parentIndex_;
  std::optional<AUMHash> lastActiveAncestor_;
};

// Seconds since 1970 in a record file: a CBOR integer of either sign.
struct UnixSeconds {
  int64_t v = 0;
  friend bool operator==(const UnixSeconds&, const UnixSeconds&) = default;
};
void CborPut(std::vector<uint8_t>& out, const UnixSeconds& s);
base::Error CborGet(base::cbor::Reader& r, UnixSeconds& s);

// One record file of FS: the update, when it was first written, and when it was purged (absent
// or 0: live).
struct FSRecord {
  std::optional<lka::AUM> AUM;
  std::optional<UnixSeconds> CreatedUnix;
  std::optional<UnixSeconds> PurgedUnix;

  int64_t Created() const { return CreatedUnix ? CreatedUnix->v : 0; }
  int64_t Purged() const { return PurgedUnix ? PurgedUnix->v : 0; }
  bool Live() const { return AUM && Purged() <= 0; }

  LK_CBOR(FSRecord, "lka.fsHashInfo", LK_CBOR_FIELD(2, AUM, kOmitAbsent),
          LK_CBOR_FIELD(3, CreatedUnix, kOmitAbsent), LK_CBOR_FIELD(4, PurgedUnix, kOmitAbsent));
};

// Updates in files: base/<first two characters of the hash text>/<hash text>, each an FSRecord,
// and base/last_active_ancestor holding the 32 hash bytes. Every file is replaced atomically.
// A purged record stays on disk, marked; committing it again makes it live.
class FS : public CompactableZaded {
 public:
  base::Error AUM(const AUMHash& h, lka::AUM& out) override;
  base::Error ChildAUMs(const AUMHash& h, std::vector<lka::AUM>& out) override;
  base::Error CommitVerifiedAUMs(const std::vector<lka::AUM>& updates) override;
  base::Error Heads(std::vector<lka::AUM>& out) override;
  base::Error LastActiveAncestor(std::optional<AUMHash>& out) override;
  base::Error SetLastActiveAncestor(const AUMHash& h) override;
  base::Error AllAUMs(std::vector<AUMHash>& out) override;
  base::Error CommitTime(const AUMHash& h, base::Time& out) override;
  base::Error PurgeAUMs(const std::vector<AUMHash>& hashes) override;
  base::Error RemoveAll() override;

  const std::string& Dir() const { return base_; }
  // The record file of h.
  std::string RecordPath(const AUMHash& h) const;

 private:
  friend base::Result<std::unique_ptr<FS>> ZadedDir(const std::string& dir);
  explicit FS(std::string base) : base_(std::move(base)) {}

  struct Index {
    std::set<AUMHash> aums;
    std::map<AUMHash, std::vector<AUMHash>> children;  // in ascending order of the file names
  };

  base::Error readRecord(const AUMHash& h, FSRecord& out, std::string* path = nullptr) const;
  template <class F>
  base::Error writeRecord(const AUMHash& h, F&& change);
  base::Error buildIndex();
  // Runs f on the index under the read lock, building it first under the write lock if needed.
  template <class F>
  base::Error withIndex(F&& f);

  const std::string base_;
  mutable std::shared_mutex mu_;
  std::optional<Index> index_;
};

// An FS on dir, which is made (mode 0755, parents included) unless it exists.
base::Result<std::unique_ptr<FS>> ZadedDir(const std::string& dir);

}  // namespace lka
