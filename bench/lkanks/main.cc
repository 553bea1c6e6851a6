// Verifying node-key signatures as map filtering does (decode the carried bytes, check the
// direct signature through the cofactored verifier) against bare libsodium verification of the
// same signatures over their precomputed hashes: 10,000 direct signatures, target <= 1.3. The
// same run over forged signatures (one signature byte flipped, so the strict check refuses and
// the cofactored check decides) is reported.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench.h"
#include "lka/nks.h"
#include "types/key/nl.h"

namespace {

// Each pass makes its signatures up front, untimed, then times two ways of checking them and
// compares how many each accepted. The first way starts from the serialized signature and the node
// key, the second from the raw signature and its hash. One lock key signs everything and serves
// both as the trusted key and as libsodium's public key. A wrong count fails the run whatever the
// timings say.
constexpr int kSigs = 10000;

// One signature in both forms: node and bytes feed the lock's verifier, hash and sig feed
// libsodium.
struct Signed {
  types::key::NodePublic node;
  types::lkatype::MarshaledSignature bytes;
  std::array<uint8_t, 32> hash;
  std::vector<uint8_t> sig;
};

std::vector<Signed> makeSigs(const types::key::NLPrivate& lock, bool forged) {
  std::vector<Signed> out;
  out.reserve(kSigs);
  const auto rot = types::key::NewNLPrivate();
  for (int i = 0; i < kSigs; i++) {
    Signed s;
    s.node = types::key::NewNode().Public();
    lka::NodeKeySignature n{.SigKind = lka::SigDirect,
                            .Pubkey = s.node.MarshalBinary(),
                            .KeyID = lock.KeyID(),
                            .Signature = {},
                            .Nested = nullptr,
                            .WrappingPubkey = rot.KeyID()};
    // Hashed while Signature is still empty; the same hash is then signed and kept for the
    // baseline.
    s.hash = lka::SigHash(n);
    n.Signature = *lock.SignNKS(s.hash);
    // Flips the lowest bit of byte 7, for example 0x2e to 0x2f. Doing so before the copies below
    // gives both verifiers the same bad signature.
    if (forged) n.Signature[7] ^= 1;
    s.sig = n.Signature;
    s.bytes = lka::Serialize(n);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

int main() {
  // Negative only on failure; a repeated call returns 1, which is fine.
  if (sodium_init() < 0) return 1;
  const auto lock = types::key::NewNLPrivate();
  const lka::Key trusted{.Kind = 1, .Votes = 1, .Public = lock.KeyID(), .Meta = std::nullopt};
  const auto pub = lock.KeyID();
  bool ok = true;
  for (bool forged : {false, true}) {
    const auto sigs = makeSigs(lock, forged);
    int accepted = 0, bare = 0;
    auto r = bench::AlternateRounds(
        5,
        [&] {
          return bench::SecondsOf([&] {
            // Reset in each round, so the count checked afterwards is that of the last round, not
            // a sum.
            accepted = 0;
            for (const auto& s : sigs) {
              auto n = lka::Unserialize(s.bytes);
              // Adds one only if decoding succeeded and verification returned no error.
              accepted += n && !lka::VerifySignature(*n, s.node, trusted);
            }
          });
        },
        [&] {
          return bench::SecondsOf([&] {
            bare = 0;
            for (const auto& s : sigs) {
              bare += crypto_sign_verify_detached(s.sig.data(), s.hash.data(), s.hash.size(),
                                                  pub.data()) == 0;
            }
          });
        });
    const int want = forged ? 0 : kSigs;
    if (accepted != want || bare != want) {
      std::fprintf(stderr, "%s: %d verified, %d by libsodium; want %d\n",
                   forged ? "forged" : "direct", accepted, bare, want);
      ok = false;
    }
    // Forged signatures have no target, so their timing cannot fail the run.
    if (forged) {
      bench::Reported("verify 10000 forged node-key signatures vs crypto_sign_verify_detached", "s",
                      r.candidate, r.baseline);
    } else {
      ok &= bench::Report("verify 10000 direct node-key signatures vs crypto_sign_verify_detached",
                          "s", r.candidate, r.baseline, r.ratio, true, 1.3);
    }
  }
  return ok ? 0 : 1;
}
