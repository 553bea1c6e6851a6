/*
 * Works out which chain of stored updates is active, what state it leads to, and whether a new
 * update may join it. ComputeActiveChain drives the main path: it steps back from each head to the
 * oldest stored ancestor, settles on one ancestor, computes the state there and fast-forwards to a
 * head, choosing among forks by signing votes. FastForwardWithAdvancer is the shared forward loop,
 * and the advancer passed to it decides which child comes next. AUMVerify is separate from the
 * walk and checks an update against the state at its parent.
 */
#include "lka/chain.h"

#include <algorithm>
#include <set>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/format.h"
#include "lka/state.h"

namespace lka {

namespace {

base::Error iterationLimit(int n) { return base::Errorf("iteration limit exceeded (%d)", n); }

}  // namespace

// Visits updates from newest to oldest. On kLimit, next is the first hash not yet read; on
// kMissing, the hash the store lacks; on the other ends, the last one visited. From C with parents
// B and A, a limit of 2 visits C and B and leaves next at A.
base::Error WalkParents(Zaded& store, const AUMHash& from, int limit, const ParentVisit& visit,
                        ParentWalk& out) {
  out = ParentWalk{.end = WalkEnd::kLimit, .next = from, .visited = 0};
  while (out.visited < limit) {
    AUM a;
    if (base::Error err = store.AUM(out.next, a)) {
      if (!base::Is(err, ErrAUMNotFound)) return err;
      out.end = WalkEnd::kMissing;
      return nullptr;
    }
    out.visited++;
    if (!visit(out.next, a)) {
      out.end = WalkEnd::kStopped;
      return nullptr;
    }
    auto [parent, ok] = a.Parent();
    if (!ok) {
      out.end = WalkEnd::kGenesis;
      return nullptr;
    }
    out.next = parent;
  }
  return nullptr;
}

// Sums the votes of the distinct keys in s that signed a. A signature by a key unknown to s adds
// nothing, and a repeated key counts once: two signatures by a 2-vote key and one by a 1-vote key
// give 3. Signature bytes are not checked here, so candidates should already be verified.
uint64_t Weight(const AUM& a, const State& s) {
  uint64_t w = 0;
  std::vector<std::vector<uint8_t>> counted;
  for (const AUMSignature& sig : a.Signatures) {
    if (sig.KeyID.size() != 32) base::Fatal("unexpected: keyIDs are 32 bytes");
    Key k;
    base::Error err = GetKey(s, sig.KeyID, k);
    if (base::Is(err, ErrKeyNotFound)) continue;
    if (err) base::Fatal(err.String());
    if (std::find(counted.begin(), counted.end(), sig.KeyID) != counted.end()) continue;
    counted.push_back(sig.KeyID);
    w += k.Votes;
  }
  return w;
}

// Sorts the caller's vector in place. The higher weight wins, then a key removal, then the lower
// hash. The hash makes the result independent of the order in which the store lists children, so
// the same state and children lead to the same choice.
AUM PickNextAUM(const State& s, std::vector<AUM>& candidates) {
  if (candidates.empty()) base::Fatal("pickNextAUM called with empty candidate set");
  if (candidates.size() == 1) return candidates[0];
  std::sort(candidates.begin(), candidates.end(), [&](const AUM& a, const AUM& b) {
    const uint64_t wa = Weight(a, s), wb = Weight(b, s);
    if (wa != wb) return wa > wb;
    const bool ra = a.MessageKind == AUMRemoveKey, rb = b.MessageKind == AUMRemoveKey;
    if (ra != rb) return ra;
    return a.Hash() < b.Hash();
  });
  return candidates[0];
}

base::Error AdvanceByPrimary(const State& s, std::vector<AUM>& candidates, std::optional<AUM>& next,
                             State& out) {
  next.reset();
  // No children means s already belongs to a head; an empty next tells the forward loop to stop
  // there.
  if (candidates.empty()) {
    out = s;
    return nullptr;
  }
  AUM a = PickNextAUM(s, candidates);
  if (base::Error err = ApplyVerifiedAUM(s, a, out)) {
    return base::Errorf("advancing state: %v", err);
  }
  next = std::move(a);
  return nullptr;
}

// Throughout the loop, st is the state just after cur, so the two must advance together. Reaching
// a head also counts as success, even if done never returned true. Finding the end takes an
// iteration of its own: starting at the first of three updates needs a maxIter of 3.
base::Error FastForwardWithAdvancer(Zaded& store, int maxIter, const State& start,
                                    const Advancer& advance, const DoneTest& done, AUM& last,
                                    State& out) {
  last = AUM{};
  out = State{};
  auto fail = [&](base::Error err) {
    last = AUM{};
    out = State{};
    return err;
  };
  if (!start.LastAUMHash) return base::NewError("invalid initial state");
  AUM cur;
  if (base::Error err = store.AUM(*start.LastAUMHash, cur)) {
    return base::Errorf("reading next (%v): %w", start.LastAUMHash->String(), err);
  }
  State st = start;
  for (int i = 0; i < maxIter; i++) {
    // Tested before the children are read, so the starting update itself can satisfy it.
    if (done && done(cur, st)) {
      last = std::move(cur);
      out = std::move(st);
      return nullptr;
    }
    const AUMHash h = cur.Hash();
    std::vector<AUM> children;
    if (base::Error err = store.ChildAUMs(h, children)) {
      return fail(base::Errorf("getting children of %s: %v", TextHex(h, true), err));
    }
    std::optional<AUM> next;
    State ns;
    if (base::Error err = advance(st, children, next, ns)) {
      return fail(base::Errorf("advance %s: %v", TextHex(h, true), err));
    }
    if (!next) {  // cur is a head
      last = std::move(cur);
      out = std::move(st);
      return nullptr;
    }
    cur = std::move(*next);
    st = std::move(ns);
  }
  return fail(iterationLimit(maxIter));
}

base::Error FastForward(Zaded& store, int maxIter, const State& start, const DoneTest& done,
                        AUM& last, State& out) {
  return FastForwardWithAdvancer(store, maxIter, start, AdvanceByPrimary, done, last, out);
}

// Goes back from want to the nearest checkpoint or the genesis, noting each hash, then replays
// forward along those hashes. Failures leave out empty.
base::Error ComputeStateAt(Zaded& store, int maxIter, const AUMHash& want, State& out) {
  out = State{};
  AUM cur;
  if (base::Error err = store.AUM(want, cur)) return err;
  std::set<AUMHash> path;
  State start;
  for (int i = 0;; i++) {
    if (i > maxIter) return iterationLimit(maxIter);
    const AUMHash h = cur.Hash();
    path.insert(h);
    if (cur.MessageKind == AUMCheckpoint && cur.State) {
      // A checkpoint holds the full state, so older updates need not be read. The builder strips
      // the last hash from that state and the forward loop refuses a start without one, so the
      // state is tied to cur here.
      start = CloneForUpdate(*cur.State, cur);
      break;
    }
    auto [parent, hasParent] = cur.Parent();
    if (!hasParent) {
      if (cur.MessageKind != AUMAddKey && cur.MessageKind != AUMNoOp) {
        return base::Errorf("invalid genesis update: %s", cur.DebugString());
      }
      if (base::Error err = ApplyVerifiedAUM(State{}, cur, start)) {
        return base::Errorf("applying genesis (%s): %v", cur.DebugString(), err);
      }
      break;
    }
    AUM p;
    if (base::Error err = store.AUM(parent, p)) {
      return base::Errorf("reading parent (%v): %w", parent.String(), err);
    }
    cur = std::move(p);
  }
  // At a fork, the voting rule could lead to a branch that misses want, so this advancer takes the
  // child whose hash was noted on the way back. An update has one parent, so at most one child of
  // each step is on the path.
  auto onPath = [&](const State& s, std::vector<AUM>& children, std::optional<AUM>& next,
                    State& ns) -> base::Error {
    next.reset();
    for (const AUM& c : children) {
      if (!path.contains(c.Hash())) continue;
      if (base::Error err = ApplyVerifiedAUM(s, c, ns)) {
        return base::Errorf("advancing state: %v", err);
      }
      next = c;
      return nullptr;
    }
    return base::NewError("no candidate matching path");
  };
  AUM last;
  State st;
  if (base::Error err = FastForwardWithAdvancer(
          store, maxIter, start, onPath,
          [&](const AUM& a, const State&) { return a.Hash() == want; }, last, st)) {
    return err;
  }
  if (st.LastAUMHash != want) return base::NewError("unexpected fastForward outcome");
  out = std::move(st);
  return nullptr;
}

// Every head starts as its own oldest update, and each pass moves every unfinished chain back by
// one parent. A chain ends at a genesis or where the parent is not stored. The pass that moves
// nothing ends the search, so a chain three parents long needs four passes.
base::Error ComputeChainCandidates(Zaded& store, const std::optional<AUMHash>& lastActive,
                                   int maxIter, std::vector<Chain>& out) {
  out.clear();
  std::vector<AUM> heads;
  if (base::Error err = store.Heads(heads)) return base::Errorf("reading heads: %v", err);
  std::vector<Chain> cands;
  for (AUM& h : heads) cands.push_back(Chain{h, h, {}, false});
  // Gives the candidates an order that does not depend on how the store lists its heads.
  std::sort(cands.begin(), cands.end(),
            [](const Chain& a, const Chain& b) { return a.Oldest.Hash() < b.Oldest.Hash(); });
  for (int pass = 0; pass < maxIter; pass++) {
    bool moved = false;
    for (Chain& c : cands) {
      auto [parent, hasParent] = c.Oldest.Parent();
      if (!hasParent) continue;
      AUM p;
      base::Error err = store.AUM(parent, p);
      if (base::Is(err, ErrAUMNotFound)) continue;
      if (err) return base::Errorf("reading parent %s: %v", parent.String(), err);
      c.Oldest = std::move(p);
      // Stays set as the chain moves further back, marking that it passed through the last active
      // update.
      if (lastActive && *lastActive == parent) c.ChainsThroughActive = true;
      moved = true;
    }
    if (!moved) {
      out = std::move(cands);
      return nullptr;
    }
  }
  return iterationLimit(maxIter);
}

base::Error ComputeActiveAncestor(const std::vector<Chain>& chains, AUMHash& out) {
  std::vector<std::pair<AUMHash, bool>> oldest;
  for (const Chain& c : chains) {
    const AUMHash h = c.Oldest.Hash();
    auto it =
        std::find_if(oldest.begin(), oldest.end(), [&](const auto& e) { return e.first == h; });
    if (it != oldest.end()) {
      it->second = c.ChainsThroughActive;
    } else {
      oldest.push_back({h, c.ChainsThroughActive});
    }
  }
  // Heads that fork from one oldest update share a single entry, so a plain fork is settled here
  // without lastActive.
  if (oldest.size() == 1) {
    out = oldest[0].first;
    return nullptr;
  }
  // With several unrelated ancestors, the last active update has to decide; if it marks none, the
  // choice is refused.
  for (const auto& [h, active] : oldest) {
    if (active) {
      out = h;
      return nullptr;
    }
  }
  return base::NewError("multiple distinct chains");
}

base::Error ComputeActiveChain(Zaded& store, const std::optional<AUMHash>& lastActive, int maxIter,
                               Chain& out) {
  out = Chain{};
  std::vector<Chain> cands;
  if (base::Error err = ComputeChainCandidates(store, lastActive, maxIter, cands)) {
    return base::Errorf("computing candidates: %v", err);
  }
  if (cands.empty()) return base::NewError("no chain candidates in AUM storage");
  AUMHash ancestor;
  if (base::Error err = ComputeActiveAncestor(cands, ancestor)) {
    return base::Errorf("computing ancestor: %v", err);
  }
  AUM oldest;
  if (base::Error err = store.AUM(ancestor, oldest)) return err;
  State st;
  if (base::Error err = ComputeStateAt(store, maxIter, ancestor, st)) {
    return base::Errorf("bootstrapping state: %v", err);
  }
  AUM head;
  State hs;
  // With no done test this runs until an update has no children. The head therefore follows from
  // the votes at each fork after the ancestor, not from the candidate list.
  if (base::Error err = FastForward(store, maxIter, st, nullptr, head, hs)) {
    return base::Errorf("fast forward: %v", err);
  }
  out.Oldest = std::move(oldest);
  out.Head = std::move(head);
  out.State = std::move(hs);
  return nullptr;
}

base::Error SignatureVerify(const AUMSignature& sig, const AUMHash& sigHash, const Key& key) {
  if (key.Kind != 1) return base::Errorf("unhandled key type: %s", KeyKindName(key.Kind));
  const std::vector<uint8_t> pub = key.Public.value_or(std::vector<uint8_t>{});
  // The fixed-size span below requires exactly 32 bytes. A key without a public part arrives as an
  // empty vector and is refused here with length 0.
  if (pub.size() != 32) return base::Errorf("ed25519 key has wrong length: %d", pub.size());
  // The cofactored equation can accept signatures that a cofactorless check refuses, so another
  // verifier could change which updates are accepted.
  if (!base::crypto::VerifyCofactored(std::span<const uint8_t, 32>(pub.data(), 32), sigHash.Bytes(),
                                      sig.Signature)) {
    return base::NewError("invalid signature");
  }
  return nullptr;
}

// Requires s to be the state directly after the update's parent, so an update cannot be applied
// twice in a row or out of order.
base::Error CheckParent(const AUM& a, const State& s) {
  auto [parent, has] = a.Parent();
  if (!has) return base::NewError("aum has no parent");
  if (!s.LastAUMHash) {
    return base::NewError("cannot check update parent hash against a state with no previous AUM");
  }
  if (parent != *s.LastAUMHash) {
    return base::Errorf("aum with parent %s cannot be applied to a state with parent %s",
                        TextHex(parent), TextHex(*s.LastAUMHash));
  }
  return nullptr;
}

// The state s is the one before the update, and it is not changed. At least one signature is
// required and every one must verify with a key in s; unlike in Weight, an unknown key is an
// error. For a genesis only the parent check is dropped, so its signing keys must still be found
// in s.
base::Error AUMVerify(const AUM& a, const State& s, bool isGenesis) {
  if (base::Error err = a.StaticValidate()) return base::Errorf("invalid: %v", err);
  if (!isGenesis) {
    if (base::Error err = CheckParent(a, s)) return err;
  }
  if (a.Signatures.empty()) return base::NewError("unsigned AUM");
  const AUMHash sigHash = a.SigHash();
  for (size_t i = 0; i < a.Signatures.size(); i++) {
    Key k;
    if (base::Error err = GetKey(s, a.Signatures[i].KeyID, k)) {
      return base::Errorf("bad keyID on signature %d: %v", i, err);
    }
    if (base::Error err = SignatureVerify(a.Signatures[i], sigHash, k)) {
      return base::Errorf("signature %d: %v", i, err);
    }
  }
  // Keeps the chain from ending up with no key able to sign the next update. With keys K and L,
  // removing K passes; once K alone is left, removing it is refused. KeyIDOf returns null on
  // success, hence the negation.
  if (a.MessageKind == AUMRemoveKey && s.Keys && s.Keys->size() == 1) {
    std::vector<uint8_t> id;
    if (!KeyIDOf((*s.Keys)[0], id) && a.KeyID && *a.KeyID == id) {
      return base::NewError("cannot remove the last key in the state");
    }
  }
  return nullptr;
}

}  // namespace lka
