// Storage compaction: keeps the head's recent history, every update younger than a minimum age,
// everything descending from a kept update and the updates linking kept ones back to the
// active chain; records a new last active ancestor (a checkpoint when the chain is longer than
// the kept span) and purges the rest.
#pragma once

#include <cstdint>
#include <map>

#include "base/errors.h"
#include "base/time.h"
#include "lka/zaded.h"

namespace lka {

struct CompactionLimits {
  uint64_t MinChain = 0;  // updates back from the head, the head included, always kept
  base::Duration MinAge;  // updates committed more recently are kept
};

using RetainState = uint8_t;
inline constexpr RetainState retainStateActive = 0x01;
inline constexpr RetainState retainStateRecent = 0x02;
inline constexpr RetainState retainStateDescendant = 0x04;
inline constexpr RetainState retainStateBridge = 0x08;
inline constexpr RetainState retainStateCandidate = 0x10;
inline constexpr RetainState retainAliveMask = 0x0F;

using RetainMarks = std::map<AUMHash, RetainState>;

base::Error markYoungAUMs(CompactableZaded& store, RetainMarks& marks, base::Duration minAge);
base::Error markActiveChain(Zaded& store, RetainMarks& marks, uint64_t minChain,
                            const AUMHash& head, AUMHash& ancestor);
base::Error markDescendantAUMs(Zaded& store, RetainMarks& marks);
base::Error markAncestorIntersectionAUMs(Zaded& store, RetainMarks& marks, const AUMHash& candidate,
                                         AUMHash& ancestor);

// Compacts store below head. The new last active ancestor comes back in lastActive: all-zero
// when a step before the purge failed; set together with the purge's own error.
base::Error Compact(CompactableZaded& store, const AUMHash& head, const CompactionLimits& limits,
                    AUMHash& lastActive);

}  // namespace lka
