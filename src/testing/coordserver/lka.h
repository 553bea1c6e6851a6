// The test coordination server's network lock: its own store of the lock's updates (a tree by
// hash, with the head it last agreed on), the node-key signatures it hands out in maps, and the
// lies it can be told to tell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/reflect.h"
#include "larkcfg/ids.h"
#include "lka/aum.h"
#include "lka/aum_hash.h"
#include "types/key/node.h"
#include "types/lkatype/lkatype.h"

namespace testing::coordserver {

// What the server can be told to lie about. Every lie is off by default.
struct LKALies {
  // Bootstrap hands out the genesis update signed by a key its state does not trust.
  bool ForgedGenesis = false;
  // Maps carry these nodes without a node-key signature, or with one whose signature bytes are
  // damaged.
  std::vector<types::key::NodePublic> Unsigned{};
  std::vector<types::key::NodePublic> BadlySigned{};
  // Each node key that a rotation replaced goes on as a peer of its own (with its old
  // signature) in full maps, and is sent again in every delta.
  bool ResendRotatedKeys = false;
  // Sync offers leave out the newest this many updates.
  uint64_t WithholdUpdates = 0;
  // Bootstrap of a disabled lock hands out a secret that is not the one that disabled it.
  bool WrongDisablementSecret = false;

  LK_RECORD(LKALies, LK_FIELD(ForgedGenesis), LK_FIELD(Unsigned), LK_FIELD(BadlySigned),
            LK_FIELD(ResendRotatedKeys), LK_FIELD(WithholdUpdates),
            LK_FIELD(WrongDisablementSecret));
};

// The lock as the server holds it; guarded by the Control's lock.
struct LKAServerState {
  // At most this many updates are stored: a node's sends cannot grow the server without bound.
  static constexpr size_t kMaxUpdates = 20000;

  struct Stored {
    lka::AUM aum;
    lka::MarshaledAUM bytes;
  };
  std::map<lka::AUMHash, Stored> updates;
  std::optional<lka::AUMHash> genesis;
  std::optional<lka::AUMHash> head;
  // A genesis between init/begin and init/finish.
  std::optional<Stored> pendingGenesis;
  bool disabled = false;  // a lock that was on and has been disabled
  std::vector<uint8_t> disablementSecret;
  std::vector<uint8_t> supportDisablement;
  // The node-key signature of each node key, as registration, init/finish or sign gave it.
  std::map<types::key::NodePublic, types::lkatype::MarshaledSignature> sigs;
  // For a key whose signature is a rotation: the key it replaced.
  std::map<types::key::NodePublic, types::key::NodePublic> replaced;
  LKALies lies;

  // Whether the lock is on.
  bool Enabled() const { return head.has_value() && !disabled; }
  // The updates from the genesis to h (h last); empty when h is not stored.
  std::vector<const Stored*> PathTo(const lka::AUMHash& h) const;
};

}  // namespace testing::coordserver
