/*
 * Works out what to purge by setting flags in one RetainMarks table, which Compact fills with
 * every stored hash, and purges the entries left without a flag in retainAliveMask. The passes
 * depend on their order: markActiveChain reads the recent flags to choose an ancestor,
 * markDescendantAUMs grows from what the first two kept, and markAncestorIntersectionAUMs links
 * the result back to the older candidates, moving the ancestor further back if needed. The passes
 * change only the table, so an error in one of them ends the run before anything is purged.
 */
#include "lka/compact.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "lka/chain.h"

namespace lka {

namespace {

// The flags of h; 0 when the table does not list it.
RetainState flagsOf(const RetainMarks& marks, const AUMHash& h) {
  // Uses find because operator[] would add an unflagged entry, and Compact purges entries that
  // have no keeping flag.
  auto it = marks.find(h);
  return it == marks.end() ? 0 : it->second;
}

}  // namespace

base::Error markYoungAUMs(CompactableZaded& store, RetainMarks& marks, base::Duration minAge) {
  const base::Time cutoff = base::RealClock().Now().Add(-minAge);
  for (auto& [h, flags] : marks) {
    base::Time t;
    if (base::Error err = store.CommitTime(h, t)) return err;
    // The comparison is strict, so an update committed exactly minAge ago is not recent.
    if (t.After(cutoff)) flags |= retainStateRecent;
  }
  return nullptr;
}

base::Error markActiveChain(Zaded& store, RetainMarks& marks, uint64_t minChain,
                            const AUMHash& head, AUMHash& ancestor) {
  // The newest minChain updates; cur is left at the one before them.
  AUM cur;
  AUMHash curHash = head;
  ParentWalk walk;
  uint64_t marked = 0;
  // The limit is one above minChain because the extra visit only loads cur: with minChain 24,
  // updates 1 to 24 back from the head are marked and the 25th stops the walk. The cap keeps the
  // sum within int.
  if (base::Error err = WalkParents(
          store, head, int(std::min<uint64_t>(minChain, std::numeric_limits<int>::max() - 1)) + 1,
          [&](const AUMHash& h, const AUM& a) {
            curHash = h;
            if (marked == minChain) {
              cur = a;
              return false;
            }
            marks[h] |= retainStateActive;
            marked++;
            return true;
          },
          walk)) {
    if (walk.visited == 0) return err;
    return base::Errorf("reading active chain (retainStateActive) (%d, %v): %w", walk.visited - 1,
                        walk.next, err);
  }
  // WalkParents reports a missing update through walk.end, not as an error, so a head that is not
  // stored is turned into one here.
  if (walk.end == WalkEnd::kMissing && walk.visited == 0) return ErrAUMNotFound;
  // The chain ran out within minChain updates, so the oldest one visited becomes the ancestor
  // whatever its kind, and no candidates are marked. With minChain 200 and a chain of 100, that is
  // the genesis.
  if (walk.end != WalkEnd::kStopped) {
    ancestor = curHash;
    return nullptr;
  }

  // The first checkpoint that is not recent, or the genesis.
  for (;;) {
    marks[curHash] |= retainStateActive;
    if (cur.MessageKind == AUMCheckpoint) {
      ancestor = curHash;
      // A recent checkpoint is passed over for an older one unless it has no parent. With minChain
      // 24 and checkpoints at 30, 60 and 100 back from the head, a recent 30 gives 60.
      if (!(flagsOf(marks, curHash) & retainStateRecent) || !cur.Parent().second) break;
    }
    const AUMHash parent = cur.Parent().first;
    AUM p;
    if (base::Error err = store.AUM(parent, p)) {
      return base::Errorf("searching for compaction target (%v): %w", parent, err);
    }
    cur = std::move(p);
    curHash = parent;
  }

  // Every stored update further back is a candidate, each marked before it is read.
  auto [parent, ok] = cur.Parent();
  if (!ok) return nullptr;
  // The candidate flag lies outside retainAliveMask, so it keeps nothing by itself; it shows
  // markAncestorIntersectionAUMs where forks can join the chain.
  marks[parent] |= retainStateCandidate;
  if (base::Error err = WalkParents(
          store, parent, std::numeric_limits<int>::max(),
          [&](const AUMHash&, const AUM& a) {
            if (auto [p, has] = a.Parent(); has) {
              marks[p] |= retainStateCandidate;
            }
            return true;
          },
          walk)) {
    return base::Errorf("reading active chain (retainStateCandidate, %v): %w", walk.next, err);
  }
  return nullptr;
}

// Goes breadth first from the kept updates. The descendant flag doubles as the visited mark, so
// the starting updates receive it too and the children of each update are read once.
base::Error markDescendantAUMs(Zaded& store, RetainMarks& marks) {
  std::vector<AUMHash> pass, next;
  for (const auto& [h, flags] : marks) {
    if (flags & retainAliveMask) pass.push_back(h);
  }
  std::vector<AUM> children;
  while (!pass.empty()) {
    next.clear();
    for (const AUMHash& h : pass) {
      if (flagsOf(marks, h) & retainStateDescendant) continue;
      marks[h] |= retainStateDescendant;
      if (base::Error err = store.ChildAUMs(h, children)) return err;
      for (const AUM& c : children) next.push_back(c.Hash());
    }
    pass.swap(next);
  }
  return nullptr;
}

// Follows parents from the kept updates until they meet another kept one or a candidate. With
// ancestor 30 and a recent fork from 40, the fork meets 40, updates 39 to 31 are bridged, and the
// search back from 40 makes checkpoint 60 the ancestor.
base::Error markAncestorIntersectionAUMs(Zaded& store, RetainMarks& marks, const AUMHash& candidate,
                                         AUMHash& ancestor) {
  AUMHash cand = candidate;
  bool moved = false;
  std::vector<AUMHash> pass, next;
  for (const auto& [h, flags] : marks) {
    // The candidate ancestor is left out because its own parent carries the candidate flag:
    // starting from it would move the ancestor back with no fork to link, or fail if it is the
    // genesis.
    if ((flags & retainAliveMask) && h != candidate) pass.push_back(h);
  }
  std::vector<AUM> children;
  while (!pass.empty()) {
    next.clear();
    for (const AUMHash& h : pass) {
      if (flagsOf(marks, h) & retainStateBridge) continue;
      marks[h] |= retainStateBridge;
      AUM a;
      if (base::Error err = store.AUM(h, a)) return base::Errorf("reading %v: %w", h, err);
      auto [parent, ok] = a.Parent();
      if (!ok) {
        return base::NewError("reached genesis AUM without intersecting with candidate ancestor");
      }
      const RetainState pf = flagsOf(marks, parent);
      if (pf & retainAliveMask) continue;
      if (pf & retainStateCandidate) {
        cand = parent;
        moved = true;
        marks[parent] |= retainStateBridge;
        // Climbs to the ancestor, which ends the loop because it is active. With this stretch
        // kept, a later fork can meet an unkept candidate only further back, so cand never moves
        // towards the head.
        AUMHash cur = parent;
        for (;;) {
          if (base::Error err = store.ChildAUMs(cur, children)) {
            return base::Errorf("reading children %v: %w", cur, err);
          }
          bool found = false;
          for (const AUM& c : children) {
            const AUMHash ch = c.Hash();
            const RetainState cf = flagsOf(marks, ch);
            if ((cf & retainStateCandidate) && !(cf & retainStateActive)) {
              marks[ch] |= retainStateBridge;
              cur = ch;
              found = true;
              break;
            }
          }
          if (!found) break;
        }
      }
      // A candidate parent is queued as well, but its bridge flag makes the next pass skip it.
      next.push_back(parent);
    }
    pass.swap(next);
  }

  if (moved) {
    AUM cur;
    if (base::Error err = store.AUM(cand, cur)) {
      return base::Errorf("searching for compaction target (%v): %w", cand, err);
    }
    for (;;) {
      marks[cand] |= retainStateActive;
      if (cur.MessageKind == AUMCheckpoint) break;
      auto [parent, ok] = cur.Parent();
      if (!ok) {
        return base::NewError(
            "reached genesis AUM without finding an appropriate candidateAncestor");
      }
      AUM p;
      if (base::Error err = store.AUM(parent, p)) {
        return base::Errorf("searching for compaction target (%v): %w", parent, err);
      }
      cur = std::move(p);
      cand = parent;
    }
  }
  ancestor = cand;
  return nullptr;
}

base::Error Compact(CompactableZaded& store, const AUMHash& head, const CompactionLimits& limits,
                    AUMHash& lastActive) {
  lastActive = AUMHash();
  if (limits.MinChain == 0) return base::NewError("opts.MinChain must be set");
  if (limits.MinAge.Nanoseconds() == 0) return base::NewError("opts.MinAge must be set");

  std::vector<AUMHash> all;
  if (base::Error err = store.AllAUMs(all)) return base::Errorf("AllAUMs: %w", err);
  RetainMarks marks;
  for (const AUMHash& h : all) marks.emplace(h, 0);

  if (base::Error err = markYoungAUMs(store, marks, limits.MinAge)) {
    return base::Errorf("marking young AUMs: %w", err);
  }
  AUMHash candidate, ancestor;
  if (base::Error err = markActiveChain(store, marks, limits.MinChain, head, candidate)) {
    return base::Errorf("marking active chain: %w", err);
  }
  if (base::Error err = markDescendantAUMs(store, marks)) {
    return base::Errorf("marking descendant AUMs: %w", err);
  }
  if (base::Error err = markAncestorIntersectionAUMs(store, marks, candidate, ancestor)) {
    return base::Errorf("marking ancestor intersection: %w", err);
  }

  std::vector<AUMHash> purge;
  // The table is sorted by hash, so purge starts in an order unrelated to age.
  for (const auto& [h, flags] : marks) {
    if (!(flags & retainAliveMask)) purge.push_back(h);
  }
  // The ancestor's parent goes first: once it is purged the stored active chain starts at the
  // ancestor. A purge cut short (the process killed) then leaves a store whose oldest stored
  // update of the active chain is still the checkpoint chain computation starts from, rather
  // than an update whose parent is gone.
  if (AUM anc; !store.AUM(ancestor, anc)) {
    if (auto [parent, ok] = anc.Parent(); ok) {
      if (auto it = std::find(purge.begin(), purge.end(), parent); it != purge.end()) {
        std::rotate(purge.begin(), it, it + 1);
      }
    }
  }
  // Recorded before purging because the purge may delete the previously recorded ancestor.
  if (base::Error err = store.SetLastActiveAncestor(ancestor)) return err;
  lastActive = ancestor;
  return store.PurgeAUMs(purge);
}

}  // namespace lka
