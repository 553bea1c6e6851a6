/*
 * Holds the trusted state at the head of a chain, with the head update and the oldest one, while
 * the updates stay in a store that callers pass in. Create signs a checkpoint, Bootstrap commits
 * it to a store without heads, and Open derives the three members from the store. Later updates go
 * through InformIdempotent, which verifies a whole batch before committing it. To synchronise, two
 * sides trade offers, computeSyncIntersection finds an update both have, and MissingAUMs lists
 * what follows it. The store passed in must be the one the object was opened from, since the
 * object keeps no link to it.
 */
#include "lka/authority.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/format.h"
#include "lka/chain.h"
#include "lka/state.h"

namespace lka {

namespace {

base::Error fromChain(const Chain& c, AUM& head, AUM& oldest, State& state) {
  head = c.Head;
  oldest = c.Oldest;
  state = c.State;
  return nullptr;
}

}  // namespace

// Read from the state and not by hashing head_, so the state must name the update that produced
// it. A default-constructed authority has none and gives the zero hash.
AUMHash Authority::Head() const { return state_.LastAUMHash.value_or(AUMHash()); }

base::Error Authority::Open(Zaded& store, Authority& out) {
  std::optional<AUMHash> last;
  if (base::Error err = store.LastActiveAncestor(last)) {
    return base::Errorf("reading last ancestor: %v", err);
  }
  Chain c;
  if (base::Error err = ComputeActiveChain(store, last, kMaxSyncIter, c)) {
    return base::Errorf("active chain: %v", err);
  }
  // out is untouched until here, so a store or chain error leaves the caller's object as it was.
  out = Authority();
  return fromChain(c, out.head_, out.oldestAncestor_, out.state_);
}

base::Error Authority::Create(Zaded& store, const State& state, const Signer& signer,
                              Authority& out, AUM& genesis) {
  genesis = AUM();
  AUM g;
  g.MessageKind = AUMCheckpoint;
  g.State = state;
  // Validation comes before signing, so the signer is never asked to sign an invalid state.
  if (base::Error err = g.StaticValidate()) return base::Errorf("invalid state: %v", err);
  std::vector<AUMSignature> sigs;
  if (base::Error err = signer.SignAUM(g.SigHash(), sigs)) {
    return base::Errorf("signing failed: %v", err);
  }
  // Adding signatures after the hash was signed is sound because SigHash leaves them out.
  g.Signatures.insert(g.Signatures.end(), sigs.begin(), sigs.end());
  genesis = g;
  return Bootstrap(store, g, out);
}

base::Error Authority::Bootstrap(Zaded& store, const AUM& genesis, Authority& out) {
  std::vector<AUM> heads;
  if (base::Error err = store.Heads(heads)) return base::Errorf("reading heads: %v", err);
  // A genesis starts a chain of its own, so it is accepted only where no chain exists yet.
  if (!heads.empty()) return base::NewError("vazavodur is not empty");
  if (genesis.MessageKind != AUMCheckpoint) {
    return base::Errorf("bootstrap AUMs must be checkpoint messages, got %v",
                        AUMKindName(genesis.MessageKind));
  }
  // Must come before the next check, which dereferences the state.
  if (!genesis.State) return base::NewError("bootstrap AUM is missing state");
  // A genesis has no earlier state to be judged by, so it is verified against the one it carries.
  // Later updates are verified against their parent's state.
  if (base::Error err = AUMVerify(genesis, *genesis.State, true)) {
    return base::Errorf("invalid bootstrap: %v", err);
  }
  if (base::Error err = store.CommitVerifiedAUMs({genesis})) {
    return base::Errorf("commit: %v", err);
  }
  // Follows the commit, so the ancestor names an update that is already stored. Open then starts
  // from it.
  if (base::Error err = store.SetLastActiveAncestor(genesis.Hash())) {
    return base::Errorf("set ancestor: %v", err);
  }
  return Open(store, out);
}

base::Error Authority::InformIdempotent(Zaded& store, const std::vector<AUM>& updates,
                                        Authority& out) const {
  // The result is built in out and this object stays as it is; Inform is the variant that replaces
  // it.
  out = Authority();
  if (updates.empty()) return base::NewError("inform called with empty slice");
  // The state after each update seen so far, starting with the head. In a batch that extends the
  // head, every update finds its parent's state here and nothing is replayed from the store.
  // Parents must come before their children in the batch: nothing is committed until the loop
  // ends, so a later parent is neither here nor in the store.
  std::map<AUMHash, State> stateAt;
  const AUMHash head = Head();
  stateAt.emplace(head, state_);
  std::vector<AUM> toCommit;
  AUMHash last = head;
  // Stays true while every update is new and follows the one before it, the first following the
  // head. With head A and updates B and C both naming A as parent, C finds last at B and clears
  // it.
  bool straight = true;

  for (size_t i = 0; i < updates.size(); i++) {
    const AUM& u = updates[i];
    const AUMHash h = u.Hash();
    AUM stored;
    // A null error means the update is already stored. It is skipped, which makes repeated
    // delivery harmless, and straight is cleared because the batch is then no longer one new run
    // from the head.
    if (!store.AUM(h, stored)) {
      straight = false;
      continue;
    }
    auto [parent, hasParent] = u.Parent();
    if (!hasParent) return base::Errorf("update %d: missing parent", i);
    auto it = stateAt.find(parent);
    if (it == stateAt.end()) {
      State s;
      if (base::Error err = ComputeStateAt(store, kMaxSyncIter, parent, s)) {
        return base::Errorf("update %d computing state: %v", i, err);
      }
      it = stateAt.emplace(parent, std::move(s)).first;
    }
    // Uses the state at the update's own parent and not at the head, so the keys trusted at that
    // point of the chain decide, even on a fork.
    if (base::Error err = AUMVerify(u, it->second, false)) {
      return base::Errorf("update %d invalid: %v", i, err);
    }
    State next;
    if (base::Error err = ApplyVerifiedAUM(it->second, u, next)) {
      return base::Errorf("update %d cannot be applied: %v", i, err);
    }
    stateAt.insert_or_assign(h, std::move(next));
    if (parent != last) straight = false;
    last = h;
    toCommit.push_back(u);
  }

  // One commit after the loop: if update 3 is invalid, updates 0 to 2 are not stored either.
  if (base::Error err = store.CommitVerifiedAUMs(toCommit)) {
    return base::Errorf("commit: %v", err);
  }
  if (straight) {
    // back() is valid here, because straight together with a non-empty batch means that every
    // update was added to toCommit.
    out.head_ = toCommit.back();
    out.oldestAncestor_ = oldestAncestor_;
    out.state_ = stateAt[last];
    return nullptr;
  }
  Chain c;
  // Forks or skipped updates may change which branch is active, so the chain is computed again.
  // This has to follow the commit for the new updates to be considered.
  if (base::Error err = ComputeActiveChain(store, oldestAncestor_.Hash(), kMaxSyncIter, c)) {
    return base::Errorf("recomputing active chain: %v", err);
  }
  return fromChain(c, out.head_, out.oldestAncestor_, out.state_);
}

base::Error Authority::Inform(Zaded& store, const std::vector<AUM>& updates) {
  Authority next;
  // next takes the result, so on an error this object keeps its old head and state.
  if (base::Error err = InformIdempotent(store, updates, next)) return err;
  *this = std::move(next);
  return nullptr;
}

base::Result<std::optional<RotationDetails>> Authority::NodeKeyAuthorizedWithDetails(
    const types::key::NodePublic& nodeKey, std::span<const uint8_t> sig) const {
  auto decoded = Unserialize(sig);
  if (!decoded) return base::Unexpected(base::Errorf("unserialize: %v", decoded.error()));
  if (decoded->SigKind == SigCredential) {
    return base::Unexpected(
        base::NewError("credential signatures cannot authorize nodes on their own"));
  }
  // The ID is read from a signature not yet verified, so it serves only to pick a key. GetKey must
  // find that key in the current state before VerifySignature checks the signature with it for
  // this node key.
  auto keyID = UnverifiedAuthorizingKeyID(*decoded);
  if (!keyID) return base::Unexpected(keyID.error());
  Key key;
  if (auto err = GetKey(state_, *keyID, key)) return base::Unexpected(base::Errorf("key: %v", err));
  if (auto err = VerifySignature(*decoded, nodeKey, key)) return base::Unexpected(err);
  return RotationDetailsOf(*decoded);
}

base::Error Authority::NodeKeyAuthorized(const types::key::NodePublic& nodeKey,
                                         std::span<const uint8_t> sig) const {
  auto r = NodeKeyAuthorizedWithDetails(nodeKey, sig);
  return r ? nullptr : r.error();
}

bool Authority::KeyTrusted(std::span<const uint8_t> keyID) const {
  Key k;
  // GetKey returns an error, so null means found; k is only there to receive the key.
  return !GetKey(state_, keyID, k);
}

std::vector<Key> Authority::Keys() const { return state_.Keys ? *state_.Keys : std::vector<Key>{}; }

bool Authority::ValidDisablement(std::span<const uint8_t> secret) const {
  return CheckDisablement(state_, secret);
}

base::Error Authority::Compact(CompactableZaded& store, const CompactionLimits& limits) {
  AUMHash last;
  // The qualifier is needed because the member of the same name hides the free function.
  if (base::Error err = lka::Compact(store, Head(), limits, last)) return err;
  AUM oldest;
  if (base::Error err = store.AUM(last, oldest)) return err;
  // Replaced only after the update was read from the store. The walks in findParentForRewrite and
  // SyncOffer end at this update, so it has to follow what compaction kept.
  oldestAncestor_ = std::move(oldest);
  return nullptr;
}

base::Error Authority::findParentForRewrite(Zaded& store, const std::vector<KeyID>& removeKeys,
                                            const KeyID& ourKey, AUMHash& out) const {
  // Back from the head to the newest update after which none of the keys to remove is trusted
  // and ours is, the oldest ancestor, or the genesis.
  AUMHash cursor = Head();
  const AUMHash oldest = oldestAncestor_.Hash();
  // The callback can only answer whether to go on, so it keeps its error here and stops the walk;
  // the error is checked afterwards.
  base::Error stateErr;
  ParentWalk walk;
  if (cursor != oldest) {
    if (base::Error err = WalkParents(
            store, cursor, std::numeric_limits<int>::max(),
            [&](const AUMHash& h, const AUM& a) {
              // Moved before the tests, so when the walk stops the cursor is on the update that
              // stopped it.
              cursor = h;
              State s;
              if (base::Error err = ComputeStateAt(store, kMaxSyncIter, h, s)) {
                stateErr = base::Errorf("computing state for %v: %w", h, err);
                return false;
              }
              Key k;
              const bool anyTrusted =
                  std::any_of(removeKeys.begin(), removeKeys.end(),
                              [&](const KeyID& id) { return !GetKey(s, id, k); });
              // Take a chain G, X, A, B with G the oldest, where A added the key to remove and
              // ours is trusted throughout. B and A still trust that key, X does not, so the walk
              // stops with X as the fork point.
              if (!anyTrusted && !GetKey(s, ourKey, k)) return false;
              auto [parent, ok] = a.Parent();
              // The oldest ancestor is accepted without computing its state, as the walk goes no
              // further back.
              if (ok && parent == oldest) {
                cursor = oldest;
                return false;
              }
              return true;
            },
            walk)) {
      return base::Errorf("reading AUM %v: %w", walk.next, err);
    }
    if (stateErr) return stateErr;
    // The walk ran into an update that is not stored, so the cursor is no valid answer.
    if (walk.end == WalkEnd::kMissing) {
      return base::Errorf("reading AUM %v: %w", walk.next, ErrAUMNotFound);
    }
  }
  out = cursor;
  return nullptr;
}

base::Error Authority::MakeRetroactiveRevocation(Zaded& store, const std::vector<KeyID>& removeKeys,
                                                 const KeyID& ourKey, const AUMHash& forkPoint,
                                                 AUM& out) const {
  out = AUM();
  AUMHash fork = forkPoint;
  // A zero hash asks for the fork point to be worked out here; another value is used as given.
  if (fork.IsZero()) {
    if (!std::any_of(removeKeys.begin(), removeKeys.end(),
                     [&](const KeyID& id) { return KeyTrusted(id); })) {
      return base::NewError("no provided key is currently trusted");
    }
    if (base::Error err = findParentForRewrite(store, removeKeys, ourKey, fork)) {
      return base::Errorf("finding parent: %v", err);
    }
  }
  // Starts from the state at the head and not at the fork, so other changes made since the fork
  // are kept and only the listed keys go.
  State s = state_;
  std::vector<Key> keys = s.Keys ? *s.Keys : std::vector<Key>{};
  for (const KeyID& id : removeKeys) {
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      std::vector<uint8_t> kid;
      if (base::Error err = KeyIDOf(*it, kid)) return base::Errorf("computing keyID: %v", err);
      if (kid == id) {
        // erase invalidates the iterator, so the loop must end at once. IDs are distinct within a
        // state, so one removal is enough, and an ID that matches no key is passed over.
        keys.erase(it);
        break;
      }
    }
  }
  if (keys.empty()) return base::NewError("cannot revoke all trusted keys");
  s.Keys = std::move(keys);
  // A checkpoint's state may not name a parent, and StaticValidate below would refuse it. The link
  // goes into PrevAUMHash.
  s.LastAUMHash.reset();
  out.MessageKind = AUMCheckpoint;
  out.State = std::move(s);
  out.PrevAUMHash = std::vector<uint8_t>(fork.Bytes().begin(), fork.Bytes().end());
  // The update comes back unsigned and nothing is stored.
  return out.StaticValidate();
}

// ---- synchronisation offers ----

base::Error ToSyncOffer(std::string_view head, const std::vector<std::string>& ancestors,
                        lka::SyncOffer& out) {
  // Parsing goes into o, so a bad hash leaves out empty and not half filled.
  out = lka::SyncOffer();
  lka::SyncOffer o;
  if (base::Error err = o.Head.UnmarshalText(head)) {
    return base::Errorf("head.UnmarshalText: %v", err);
  }
  o.Ancestors.resize(ancestors.size());
  for (size_t i = 0; i < ancestors.size(); i++) {
    if (base::Error err = o.Ancestors[i].UnmarshalText(ancestors[i])) {
      return base::Errorf("ancestor[%d].UnmarshalText: %v", i, err);
    }
  }
  out = std::move(o);
  return nullptr;
}

std::pair<std::string, std::vector<std::string>> FromSyncOffer(const lka::SyncOffer& o) {
  std::vector<std::string> anc;
  anc.reserve(o.Ancestors.size());
  for (const AUMHash& h : o.Ancestors) anc.push_back(h.String());
  return {o.Head.String(), std::move(anc)};
}

base::Error Authority::SyncOffer(Zaded& store, lka::SyncOffer& out) const {
  out = lka::SyncOffer();
  const AUMHash oldest = oldestAncestor_.Hash();
  lka::SyncOffer o;
  o.Head = Head();
  ParentWalk walk;
  if (base::Error err = WalkParents(
          store, o.Head, kMaxSyncHeadIntersectionIter,
          [&](const AUMHash& h, const AUM& a) {
            // Stops before the oldest is recorded, since it is added after the walk; it is thus
            // listed once even when it is a checkpoint. For a chain G, A, C, B with head B, oldest
            // G and C a checkpoint, the ancestors are C, G.
            if (h == oldest) return false;
            if (a.MessageKind == AUMCheckpoint) o.Ancestors.push_back(h);
            return true;
          },
          walk)) {
    return err;
  }
  o.Ancestors.push_back(oldest);
  out = std::move(o);
  return nullptr;
}

base::Error computeSyncIntersection(Zaded& store, const lka::SyncOffer& ours,
                                    const lka::SyncOffer& theirs, SyncIntersection& out) {
  out = SyncIntersection();
  if (ours.Head == theirs.Head) {
    out.upToDate = true;
    out.headIntersection = ours.Head;
    return nullptr;
  }
  AUM theirHead;
  base::Error err = store.AUM(theirs.Head, theirHead);
  // Not having their head is normal, as they may be ahead, so only other errors end the search.
  if (err && !base::Is(err, ErrAUMNotFound)) return err;
  if (!err) {
    // Their head is stored here: it may be an update our head descends from.
    bool found = false;
    ParentWalk walk;
    if (base::Error werr = WalkParents(
            store, ours.Head, kMaxSyncHeadIntersectionIter,
            [&](const AUMHash& h, const AUM&) {
              // If ours is G, A, B, C and their head is B, the walk back from C finds B, and C is
              // what they lack.
              found = h == theirs.Head;
              return !found;
            },
            walk)) {
      return werr;
    }
    if (found) {
      out.headIntersection = theirs.Head;
      return nullptr;
    }
  }
  // Tries their ancestors in the order offered. SyncOffer lists newer ones first, so the first
  // match leaves the least to replay; ancestors not stored here are skipped.
  for (const AUMHash& anc : theirs.Ancestors) {
    State s;
    if (base::Error serr = ComputeStateAt(store, kMaxSyncIter, anc, s)) {
      if (base::Is(serr, ErrAUMNotFound)) continue;
      return base::Errorf("computeStateAt: %v", serr);
    }
    AUM last;
    State end;
    if (base::Error ferr = FastForward(
            store, kMaxSyncIter, s,
            [&](const AUM& a, const State&) { return a.Hash() == ours.Head; }, last, end)) {
      return ferr;
    }
    // The replay can also end somewhere other than our head, so the state it ended with decides
    // whether this ancestor leads there.
    if (end.LastAUMHash == ours.Head) {
      out.tailIntersection = anc;
      return nullptr;
    }
  }
  return base::NewError("no intersection");
}

base::Error Authority::MissingAUMs(Zaded& store, const lka::SyncOffer& remote,
                                   std::vector<AUM>& out) const {
  out.clear();
  lka::SyncOffer local;
  if (base::Error err = SyncOffer(store, local)) {
    return base::Errorf("local syncOffer: %v", err);
  }
  SyncIntersection in;
  if (base::Error err = computeSyncIntersection(store, local, remote, in)) {
    return base::Errorf("intersection: %v", err);
  }
  if (in.upToDate) return nullptr;
  // Without upToDate, success means one of the two is set, so the second can be dereferenced when
  // the first is absent.
  const AUMHash from = in.headIntersection ? *in.headIntersection : *in.tailIntersection;
  State s;
  if (base::Error err = ComputeStateAt(store, kMaxSyncIter, from, s)) return err;
  AUM last;
  State end;
  return FastForward(
      store, kMaxSyncIter, s,
      [&](const AUM& a, const State&) {
        // The other side already has the shared update, so it is left out. Returning false each
        // time lets the replay run on past it and collect what follows, oldest first.
        if (a.Hash() != from) out.push_back(a);
        return false;
      },
      last, end);
}

}  // namespace lka
