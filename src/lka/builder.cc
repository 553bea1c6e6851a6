/*
 * Keeps a working state and parent hash that start at the authority's head and move forward with
 * each accepted update, so a later update is checked against the effect of the earlier ones.
 * AddKey, RemoveKey and the checkpoint step all end in mkUpdate, which links, signs, validates and
 * trial-applies. Finalize walks the stored chain to decide on a checkpoint, confirms the head and
 * hands out the list.
 */
#include "lka/builder.h"

#include "base/encoding.h"
#include "base/format.h"
#include "lka/state.h"

namespace lka {

base::Error NLSigner::SignAUM(const AUMHash& sigHash, std::vector<AUMSignature>& out) const {
  auto sigs = k_.SignAUM(sigHash.Bytes());
  if (!sigs) return sigs.error();
  out.clear();
  for (auto& s : *sigs) out.push_back({std::move(s.KeyID), std::move(s.Sig)});
  return nullptr;
}

UpdateBuilder::UpdateBuilder(const BuildBase& base, const Signer* signer)
    : base_(base), signer_(signer), state_(base.CurrentState()), parent_(base.Head()) {}

// The members change after the last check has passed, which is why a refused update leaves the
// builder as it was.
base::Error UpdateBuilder::mkUpdate(AUM a) {
  a.PrevAUMHash = std::vector<uint8_t>(parent_.Bytes().begin(), parent_.Bytes().end());
  if (signer_) {
    std::vector<AUMSignature> sigs;
    if (base::Error err = signer_->SignAUM(a.SigHash(), sigs)) {
      return base::Errorf("signing failed: %v", err);
    }
    a.Signatures.insert(a.Signatures.end(), sigs.begin(), sigs.end());
  }
  if (base::Error err = a.StaticValidate()) {
    return base::Errorf("generated update was invalid: %v", err);
  }
  State next;
  if (base::Error err = ApplyVerifiedAUM(state_, a, next)) {
    return base::Errorf("update cannot be applied: %v", err);
  }
  // The hash is taken once the signatures are in place and before the update is moved into the
  // list; it becomes the next update's parent.
  state_ = std::move(next);
  parent_ = a.Hash();
  out_.push_back(std::move(a));
  return nullptr;
}

base::Error UpdateBuilder::AddKey(const Key& k) {
  std::vector<uint8_t> id;
  if (base::Error err = KeyIDOf(k, id)) return err;
  const std::string pub = base::HexEncode(k.Public.value_or(std::vector<uint8_t>{}));
  Key existing;
  // A null error means the ID was found. Matching is by key ID, so the same key with other votes
  // or metadata is still a duplicate.
  if (!GetKey(state_, id, existing)) {
    return base::Errorf("cannot add key llpub:%s: already exists", pub);
  }
  if (state_.Keys && state_.Keys->size() >= kMaxKeys) {
    return base::Errorf("cannot add key llpub:%s: maximum number of keys reached", pub);
  }
  AUM a;
  a.MessageKind = AUMAddKey;
  a.Key = k;
  return mkUpdate(std::move(a));
}

base::Error UpdateBuilder::RemoveKey(const std::vector<uint8_t>& keyID) {
  Key existing;
  if (base::Error err = GetKey(state_, keyID, existing)) {
    return base::Errorf("failed reading key %s: %v", base::HexEncode(keyID), err);
  }
  AUM a;
  a.MessageKind = AUMRemoveKey;
  a.KeyID = keyID;
  return mkUpdate(std::move(a));
}

base::Error UpdateBuilder::generateCheckpoint() {
  State s = base_.CurrentState();
  for (size_t i = 0; i < out_.size(); i++) {
    State next;
    if (base::Error err = ApplyVerifiedAUM(s, out_[i], next)) {
      return base::Errorf("applying update %d: %v", i, err);
    }
    s = std::move(next);
  }
  // The embedded state carries no last hash; mkUpdate records the checkpoint's place in the chain
  // through PrevAUMHash.
  s.LastAUMHash.reset();
  AUM a;
  a.MessageKind = AUMCheckpoint;
  a.State = std::move(s);
  return mkUpdate(std::move(a));
}

base::Error UpdateBuilder::Finalize(Zaded& store, std::vector<AUM>& out) {
  out.clear();
  bool needCheckpoint = true;
  AUMHash cursor = base_.Head();
  // Built updates count towards the interval. With one built and 49 stored after a checkpoint, the
  // 49 reads end just short of it and one is added; with 48, the last read finds it.
  for (size_t i = out_.size(); i < kCheckpointEvery; i++) {
    AUM a;
    base::Error err = store.AUM(cursor, a);
    if (base::Is(err, ErrAUMNotFound)) {
      needCheckpoint = false;
      break;
    }
    if (err) return base::Errorf("reading AUM (%v): %v", cursor.String(), err);
    if (a.MessageKind == AUMCheckpoint) {
      needCheckpoint = false;
      break;
    }
    auto [parent, hasParent] = a.Parent();
    if (!hasParent) {
      needCheckpoint = false;
      break;
    }
    cursor = parent;
  }
  if (needCheckpoint) {
    if (base::Error err = generateCheckpoint()) {
      return base::Errorf("generating checkpoint: %v", err);
    }
  }
  if (!out_.empty()) {
    const AUMHash first = out_.front().Parent().first, head = base_.Head();
    if (first != head) {
      return base::Errorf("updates no longer apply to head: based on %s but head is %s",
                          TextHex(first), TextHex(head));
    }
  }
  out = out_;
  return nullptr;
}

}  // namespace lka
