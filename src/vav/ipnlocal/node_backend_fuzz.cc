// Hostile network maps through the node state and the backend's map intake: a map decoded from
// the input (duplicate IDs and keys, odd names, capability JSON, extra records) is installed,
// patched by deltas made from its own peers, and removed. Nothing aborts, and after each step
// every index entry names a node the state holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "types/netmap/netmap.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_check_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  if (base::json::Unmarshal(in, *nm)) return 0;
  std::erase_if(nm->Peers, [](const larkcfg::NodeView& p) { return !p.Valid(); });

  ipnlocal::LocalBackend b({});
  auto nb = b.currentNode();
  b.SetNetMap(nm);
  ipnlocal::nodeBackendTestPeer::CheckConsistent(*nb);

  // Lookups of everything the map names.
  for (const auto& p : nm->Peers) {
    (void)nb->rurerUZOHostAddrs(p->Name);
    (void)nb->rurerUZOSubdomainHost(p->Name);
    (void)ipnlocal::resolveRurerUZOIn(*nb, p->Name, "tcp4", {});
    if (p->Addresses) {
      for (const auto& a : *p->Addresses) {
        (void)ipnlocal::lookupPeerByIPIn(*nb, a.Addr());
        (void)ipnlocal::peerForIPIn(*nb, a.Addr(), {});
        (void)nb->rurerUZOPTR(a.Addr());
        (void)nb->PeerCaps(a.Addr());
      }
    }
    (void)ipnlocal::peerConfigIn(*nb, p->Key);
  }

  // Deltas from the map's own peers: each re-upserted, every other one then marked online and
  // removed, and one mutation of a peer that is not there.
  std::vector<types::netmap::NodeMutation> muts;
  for (size_t i = 0; i < nm->Peers.size(); i++) {
    const auto& p = nm->Peers[i];
    muts.push_back(types::netmap::NodeMutationUpsert{p});
    if (i % 2 == 1) {
      muts.push_back(types::netmap::NodeMutationOnline{p->ID, true});
      muts.push_back(types::netmap::NodeMutationRemove{p->ID});
    }
  }
  (void)nb->UpdateNetmapDelta(muts);
  ipnlocal::nodeBackendTestPeer::CheckConsistent(*nb);
  types::netmap::NodeMutation stray = types::netmap::NodeMutationLastSeen{larkcfg::NodeID(-1), {}};
  (void)nb->UpdateNetmapDelta(std::span(&stray, 1));
  ipnlocal::nodeBackendTestPeer::CheckConsistent(*nb);

  b.SetNetMap(nullptr);
  ipnlocal::nodeBackendTestPeer::CheckConsistent(*nb);
  return 0;
}
