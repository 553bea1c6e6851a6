// Chain selection over stored updates: which branch of the update tree is active, the state at
// any stored update, walking forward to a head, and verifying an update against the state at
// its parent. Every node holding the same updates reaches the same head and state. All walks
// are bounded by a step limit.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "lka/aum.h"
#include "lka/zaded.h"

namespace lka {

// A chain from a head back to the oldest stored update reachable from it.
struct Chain {
  AUM Oldest;
  AUM Head;
  lka::State State;  // the state at Head; only for the active chain
  bool ChainsThroughActive = false;
};

// The summed votes of the distinct trusted keys that signed a (signatures not verified).
uint64_t Weight(const AUM& a, const State& s);
// The child that continues the chain: highest weight, then a remove-key, then the lowest hash.
// Sorts candidates in place; an empty list is a programming error.
AUM PickNextAUM(const State& s, std::vector<AUM>& candidates);

// Chooses among the children of the current update: the next update (absent at a head) and the
// state after it.
using Advancer =
    std::function<base::Error(const State&, std::vector<AUM>&, std::optional<AUM>&, State&)>;
using DoneTest = std::function<bool(const AUM&, const State&)>;

base::Error AdvanceByPrimary(const State& s, std::vector<AUM>& candidates, std::optional<AUM>& next,
                             State& out);
// Walks forward from the state after a stored update until a head, the done test or the limit.
base::Error FastForwardWithAdvancer(Zaded& store, int maxIter, const State& start,
                                    const Advancer& advance, const DoneTest& done, AUM& last,
                                    State& out);
base::Error FastForward(Zaded& store, int maxIter, const State& start, const DoneTest& done,
                        AUM& last, State& out);
// The state after the update h along the path that leads to it.
base::Error ComputeStateAt(Zaded& store, int maxIter, const AUMHash& h, State& out);
base::Error ComputeChainCandidates(Zaded& store, const std::optional<AUMHash>& lastActive,
                                   int maxIter, std::vector<Chain>& out);
base::Error ComputeActiveAncestor(const std::vector<Chain>& chains, AUMHash& out);
base::Error ComputeActiveChain(Zaded& store, const std::optional<AUMHash>& lastActive, int maxIter,
                               Chain& out);

// How a walk back along parents ended.
enum class WalkEnd {
  kStopped,  // visit returned false
  kGenesis,  // the last update visited has no parent
  kMissing,  // the store lacks the next update (the first one when visited is 0)
  kLimit,    // the limit of updates was visited
};
struct ParentWalk {
  WalkEnd end = WalkEnd::kStopped;
  AUMHash next;     // the update being read when the walk ended missing or failed
  int visited = 0;  // how many updates visit was called with
};
using ParentVisit = std::function<bool(const AUMHash&, const AUM&)>;
// Reads the update at from, then its parent, and so on, calling visit with each update's hash
// and record until it returns false, for at most limit updates. A read failure other than
// ErrAUMNotFound ends the walk and is returned as the store gave it.
base::Error WalkParents(Zaded& store, const AUMHash& from, int limit, const ParentVisit& visit,
                        ParentWalk& out);

// Checks one update signature: an Ed25519 key of 32 bytes whose signature over sigHash holds
// under the cofactored (ZIP 215) rules.
base::Error SignatureVerify(const AUMSignature& sig, const AUMHash& sigHash, const Key& key);
// Verifies a against the state at its parent (for a genesis update, the state it makes).
base::Error AUMVerify(const AUM& a, const State& s, bool isGenesis);
base::Error CheckParent(const AUM& a, const State& s);

}  // namespace lka
