// The node's view of one network's key authority: the head of the active chain, the oldest
// update of that chain still stored, and the state at the head. It opens from storage, starts
// from a genesis update, takes in new updates, compacts its storage and builds recovery
// updates. It holds no storage and no lock: every operation is handed the store, and callers
// serialise use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "lka/aum.h"
#include "lka/builder.h"
#include "lka/compact.h"
#include "lka/nks.h"
#include "lka/zaded.h"

namespace lka {

// What a node offers the other side of a sync: its head and older hashes of its chain (the
// checkpoints met walking back from the head, newest first, then always the oldest stored
// update).
struct SyncOffer {
  AUMHash Head;
  std::vector<AUMHash> Ancestors;
  friend bool operator==(const SyncOffer&, const SyncOffer&) = default;
};

// Parses an offer's text form: "head.UnmarshalText: %v", "ancestor[%d].UnmarshalText: %v".
base::Error ToSyncOffer(std::string_view head, const std::vector<std::string>& ancestors,
                        lka::SyncOffer& out);
// The offer's text form: head text, ancestor texts in order.
std::pair<std::string, std::vector<std::string>> FromSyncOffer(const lka::SyncOffer& o);

// The common point of two chains.
struct SyncIntersection {
  bool upToDate = false;
  std::optional<AUMHash> headIntersection;
  std::optional<AUMHash> tailIntersection;
};

inline constexpr int kMaxSyncIter = 2000;
inline constexpr int kMaxSyncHeadIntersectionIter = 1000;

base::Error computeSyncIntersection(Zaded& store, const lka::SyncOffer& ours,
                                    const lka::SyncOffer& theirs, SyncIntersection& out);

// A key's identifier (for an Ed25519 key its public bytes).
using KeyID = std::vector<uint8_t>;

class Authority : public BuildBase {
 public:
  Authority() = default;

  static base::Error Open(Zaded& store, Authority& out);
  // A new genesis checkpoint of state signed by signer, and the authority it starts. The signed
  // genesis is returned also when starting from it fails.
  static base::Error Create(Zaded& store, const lka::State& state, const Signer& signer,
                            Authority& out, AUM& genesis);
  static base::Error Bootstrap(Zaded& store, const AUM& genesis, Authority& out);

  AUMHash Head() const override;
  const lka::State& CurrentState() const override { return state_; }
  const AUM& HeadAUM() const { return head_; }
  const AUM& OldestAncestor() const { return oldestAncestor_; }

  // Verifies and commits the updates (oldest first) not yet stored; the authority they lead to
  // comes back in out, this one is unchanged.
  base::Error InformIdempotent(Zaded& store, const std::vector<AUM>& updates, Authority& out) const;
  // InformIdempotent, replacing this authority on success.
  base::Error Inform(Zaded& store, const std::vector<AUM>& updates);

  // Whether sig authorises nodeKey under a key this authority trusts; a rotation signature's
  // details when it is one. A credential signature never does on its own.
  base::Result<std::optional<RotationDetails>> NodeKeyAuthorizedWithDetails(
      const types::key::NodePublic& nodeKey, std::span<const uint8_t> sig) const;
  base::Error NodeKeyAuthorized(const types::key::NodePublic& nodeKey,
                                std::span<const uint8_t> sig) const;

  bool KeyTrusted(std::span<const uint8_t> keyID) const;
  std::vector<Key> Keys() const;
  std::pair<uint64_t, uint64_t> StateIDs() const { return {state_.StateID1, state_.StateID2}; }
  bool ValidDisablement(std::span<const uint8_t> secret) const;

  // Purges what compaction does not keep; the oldest ancestor moves to the new last active
  // ancestor.
  base::Error Compact(CompactableZaded& store, const CompactionLimits& limits);

  // An unsigned checkpoint forking at forkPoint (all-zero: chosen by findParentForRewrite)
  // without the keys removeKeys. Returned also when it fails validation.
  base::Error MakeRetroactiveRevocation(Zaded& store, const std::vector<KeyID>& removeKeys,
                                        const KeyID& ourKey, const AUMHash& forkPoint,
                                        AUM& out) const;
  base::Error findParentForRewrite(Zaded& store, const std::vector<KeyID>& removeKeys,
                                   const KeyID& ourKey, AUMHash& out) const;

  UpdateBuilder NewUpdater(const Signer* signer) const { return UpdateBuilder(*this, signer); }

  base::Error SyncOffer(Zaded& store, lka::SyncOffer& out) const;
  // The updates the other side lacks, oldest first; on error, those found so far.
  base::Error MissingAUMs(Zaded& store, const lka::SyncOffer& remote, std::vector<AUM>& out) const;

  Authority Clone() const { return *this; }

  friend bool operator==(const Authority& a, const Authority& b) {
    return a.head_ == b.head_ && a.oldestAncestor_ == b.oldestAncestor_ && a.state_ == b.state_;
  }

 private:
  AUM head_;
  AUM oldestAncestor_;
  lka::State state_;
};

}  // namespace lka
