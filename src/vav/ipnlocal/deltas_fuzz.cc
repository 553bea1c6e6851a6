// Hostile delta lists against the backend: the input is read three bytes at a time as
// mutations (kind, node ID out of a small space that also holds unknown IDs, and a value) over
// a map of eight peers; removals before patches, repeated upserts with changed keys and
// addresses, and patches of unknown peers all occur. Nothing aborts, every index entry of the
// node state names a node it holds, and a delta naming an unknown peer is refused.
// The full map that follows the deltas (as the session sends one after a refused delta) is
// installed over what they left, with the same checks.
//
// One backend and one map serve every input: each input installs the map over no map and takes
// it away again at its end, so that no input's deltas reach the next input's installs and what
// an input allocated is freed before the next starts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_check_test.h"
#include "vav/ipnlocal/node_backend_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace types::netmap;
  using ipnlocal::testutil::MakeNode;
  static ipnlocal::LocalBackend* b = new ipnlocal::LocalBackend({});
  static const std::shared_ptr<const NetworkMap> nm = [] {
    std::vector<larkcfg::NodeView> peers;
    for (int i = 2; i <= 9; i++) peers.push_back(MakeNode({.id = i}));
    return ipnlocal::testutil::Map(MakeNode({.id = 1}), peers);
  }();
  static const auto nb = b->currentNode();
  if (b->currentNode() != nb || nb->NetMap() ||
      !(ipnlocal::nodeBackendTestPeer::Indexes(*nb) == ipnlocal::nodeBackendTestPeer::IndexDump{}))
    __builtin_trap();  // the last input's reset left state behind
  b->SetNetMap(nm);

  std::set<int64_t> present{2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<NodeMutation> muts;
  bool unknownPatch = false;
  for (size_t at = 0; at + 3 <= size && muts.size() < 64; at += 3) {
    const uint8_t kind = data[at] % 6, v = data[at + 2];
    const larkcfg::NodeID id(2 + data[at + 1] % 12);  // 10 to 13 are never in the map
    switch (kind) {
      case 0:
        muts.push_back(NodeMutationRemove{id});
        present.erase(id.value());
        break;
      case 1: {
        // The same ID again, with a key, disco key and addresses from v: colliding with other
        // peers' when v says so.
        muts.push_back(NodeMutationUpsert{
            MakeNode({.id = int(id.value()), .key = 1 + v % 16, .disco = v % 4})});
        present.insert(id.value());
        break;
      }
      default: {
        if (!present.contains(id.value())) unknownPatch = true;
        if (kind == 2) muts.push_back(NodeMutationOnline{id, (v & 1) != 0});
        if (kind == 3) muts.push_back(NodeMutationLastSeen{id, base::Time::Unix(v, 0)});
        if (kind == 4) {
          muts.push_back(NodeMutationEndpoints{
              id, std::vector{base::netip::AddrPortFrom(base::netip::AddrFrom4({192, 0, 2, v}),
                                                        uint16_t(40000 + v))}});
        }
        if (kind == 5) muts.push_back(NodeMutationVARUHome{id, larkcfg::VARURegionID(v)});
      }
    }
  }
  const bool ok = b->UpdateNetmapDelta(muts);
  if (ok == unknownPatch) __builtin_trap();
  ipnlocal::nodeBackendTestPeer::CheckConsistent(*nb, /*uniqueStableIDs=*/true);
  b->SetNetMap(nm);
  ipnlocal::nodeBackendTestPeer::CheckConsistent(*nb, /*uniqueStableIDs=*/true);
  b->SetNetMap(nullptr);
  return 0;
}
