// Filtering a full map by node-key signatures as the backend does (each peer's signature decoded
// and checked against the lock, rotations tracked, dropped peers recorded) against bare libsodium
// verification of the same signatures over their precomputed hashes: 10,000 peers with direct
// signatures, target <= 1.3. The same run over forged signatures (one signature byte flipped, so
// the strict check refuses, the cofactored check decides and every peer is dropped) is reported.
#include <sodium.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench.h"
#include "lka/builder.h"
#include "lka/nks.h"
#include "lka/state.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "vav/ipnlocal/lka.h"

namespace {

constexpr int kPeers = 10000;

struct Peers {
  types::netmap::NetworkMap nm;
  std::vector<std::array<uint8_t, 32>> hashes;
  std::vector<std::vector<uint8_t>> sigs;
};

Peers makePeers(const types::key::NLPrivate& lock, bool forged) {
  Peers out;
  out.nm.Peers.reserve(kPeers);
  for (int i = 0; i < kPeers; i++) {
    auto n = std::make_shared<larkcfg::Node>();
    n->ID = larkcfg::NodeID(i + 2);
    n->StableID = larkcfg::StableNodeID("n" + std::to_string(i + 2));
    n->Name = "peer" + std::to_string(i) + ".example.";
    n->Key = types::key::NewNode().Public();
    lka::NodeKeySignature s{.SigKind = lka::SigDirect,
                            .Pubkey = n->Key.MarshalBinary(),
                            .KeyID = lock.KeyID(),
                            .Signature = {},
                            .Nested = nullptr,
                            .WrappingPubkey = {}};
    out.hashes.push_back(lka::SigHash(s));
    s.Signature = *lock.SignNKS(out.hashes.back());
    if (forged) s.Signature[7] ^= 1;
    out.sigs.push_back(s.Signature);
    n->KeySignature = lka::Serialize(s);
    out.nm.Peers.emplace_back(std::shared_ptr<const larkcfg::Node>(std::move(n)));
  }
  return out;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  const auto lock = types::key::NewNLPrivate();
  const auto pub = lock.KeyID();
  ipnlocal::lkaState st;
  {
    lka::State state;
    state.Keys = std::vector<lka::Key>{{.Kind = 1, .Votes = 1, .Public = pub, .Meta = {}}};
    state.DisablementValues = std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(32, 7)};
    lka::Mem mem;
    lka::AUM genesis;
    const lka::NLSigner signer(lock);
    if (base::Error err = lka::Authority::Create(mem, state, signer, st.authority, genesis)) {
      std::fprintf(stderr, "lock: %s\n", err.String().c_str());
      return 1;
    }
  }
  const types::logger::Logf discard;  // the dropped peers' lines cost nothing here
  bool ok = true;
  for (bool forged : {false, true}) {
    const Peers peers = makePeers(lock, forged);
    size_t kept = 0;
    int bare = 0;
    auto r = bench::AlternateRounds(
        5,
        [&] {
          types::netmap::NetworkMap nm = peers.nm;
          const double s =
              bench::SecondsOf([&] { (void)ipnlocal::lkaFilterNetmap(st, nm, discard); });
          kept = nm.Peers.size();
          return s;
        },
        [&] {
          return bench::SecondsOf([&] {
            bare = 0;
            for (size_t i = 0; i < peers.sigs.size(); i++) {
              bare += crypto_sign_verify_detached(peers.sigs[i].data(), peers.hashes[i].data(),
                                                  peers.hashes[i].size(), pub.data()) == 0;
            }
          });
        });
    const size_t want = forged ? 0 : kPeers;
    if (kept != want || size_t(bare) != want) {
      std::fprintf(stderr, "%s: %zu peers kept, %d verified by libsodium; want %zu\n",
                   forged ? "forged" : "direct", kept, bare, want);
      ok = false;
    }
    if (forged) {
      bench::Reported("filter a 10000-peer map, forged signatures, vs crypto_sign_verify_detached",
                      "s", r.candidate, r.baseline);
    } else {
      ok &= bench::Report(
          "filter a 10000-peer map of direct signatures vs crypto_sign_verify_detached", "s",
          r.candidate, r.baseline, r.ratio, true, 1.3);
    }
  }
  return ok ? 0 : 1;
}
