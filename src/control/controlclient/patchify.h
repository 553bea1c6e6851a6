// Reducing changed peers of a map response to patches: a node sent whole in PeersChanged whose
// differences from the stored peer a PeerChange can carry becomes that PeerChange (or is dropped
// when nothing differs), so more responses apply incrementally.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "larkcfg/map.h"
#include "larkcfg/node.h"

namespace control::controlclient {

// Called with the reason a node did not become a patch (a field name or "peer_not_found").
using PatchifyMissHook = std::function<void(std::string_view why)>;

struct PatchResult {
  std::optional<larkcfg::PeerChange> patch;  // none: nothing differs
  bool ok = false;                           // false: the node must stay whole
};

// Compares the stored peer with its new form. Stops at the first difference no patch can carry;
// a new value in the "unset" form of its patch field (home region 0, capability version 0, no
// endpoints, no key signature) cannot be carried either, since applying the patch would keep
// the stale old value.
PatchResult peerChangeDiff(const larkcfg::Node& was, const larkcfg::Node& n,
                           const PatchifyMissHook& miss);

// The miss counter "counter_patchify_miss" keyed by reason, when LK_DEBUG_PATCHIFY_PEER_MISS is
// set; else none.
PatchifyMissHook PatchifyMissCounter();

}  // namespace control::controlclient
