// The update storage as the authority and chain computation see it.
#pragma once

#include <optional>
#include <vector>

#include "base/errors.h"
#include "lka/aum.h"

namespace lka {

// "file does not exist": what AUM returns, unwrapped, for an update not stored. Compared by
// identity.
extern const base::Error ErrAUMNotFound;

class Zaded {
 public:
  virtual ~Zaded() = default;
  // The stored update h, or ErrAUMNotFound.
  virtual base::Error AUM(const AUMHash& h, lka::AUM& out) = 0;
  // The stored updates whose parent is h, in the storage's order; empty when none.
  virtual base::Error ChildAUMs(const AUMHash& h, std::vector<lka::AUM>& out) = 0;
  // The stored updates that no stored update names as parent, in no fixed order.
  virtual base::Error Heads(std::vector<lka::AUM>& out) = 0;
  // Stores updates that have been verified.
  virtual base::Error CommitVerifiedAUMs(const std::vector<lka::AUM>& updates) = 0;
  // The oldest update of the active chain as last recorded; absent when never set.
  virtual base::Error LastActiveAncestor(std::optional<AUMHash>& out) = 0;
  virtual base::Error SetLastActiveAncestor(const AUMHash& h) = 0;
};

}  // namespace lka
