// The lock's records and disablement check against reference implementations doing the same
// work: decoding a 512-key checkpoint into records against libcbor's cbor_load of the same
// bytes (target <= 1.0), and one disablement derivation against the argon2 command line with
// the same parameters (target <= 1.1), and opening the authority of a 2,000-update chain on
// disk against reading its record files raw (target <= 4).
#include <cbor.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "bench.h"
#include "lka/aum.h"
#include "lka/authority.h"
#include "lka/disablement_salt.h"
#include "lka/state.h"
#include "testing/tmpdir.h"

namespace {

// Three independent comparisons run in turn, each alternating candidate and baseline rounds and
// folding its verdict into one exit status, so a missed target does not stop the later ones. The
// checkpoint is built in memory from filler bytes; it is only serialized and decoded, never
// applied to an authority. The chain has to be really signed and linked, because an authority
// takes it in and is later opened from it. It is written once, before timing starts, and both
// sides of the last comparison read that same directory.
lka::MarshaledAUM checkpoint512() {
  lka::AUM a;
  a.MessageKind = lka::AUMCheckpoint;
  a.PrevAUMHash = std::vector<uint8_t>(32, 0xab);
  lka::State s;
  s.DisablementValues.emplace();
  for (int i = 0; i < 32; i++) s.DisablementValues->push_back(std::vector<uint8_t>(32, uint8_t(i)));
  s.Keys.emplace();
  for (int i = 0; i < 512; i++) {
    lka::Key k;
    k.Kind = 1;
    k.Votes = 1 + uint64_t(i % 7);
    // The fill byte repeats after 256 keys, so the second byte takes the high part of i to keep
    // the keys distinct: 1 and 257 both fill with 0x01, but their second bytes are 0 and 1.
    k.Public = std::vector<uint8_t>(32, uint8_t(i));
    (*k.Public)[1] = uint8_t(i >> 8);
    k.Meta = {{{"name", "key " + std::to_string(i)}, {"owner", "admin"}}};
    s.Keys->push_back(k);
  }
  s.StateID1 = 0x1234567890;
  a.State = s;
  a.Signatures = {{std::vector<uint8_t>(32, 1), std::vector<uint8_t>(64, 2)}};
  return a.Serialize();
}

// A signed chain of n updates in an on-disk store under dir: a genesis, then no-ops with a
// checkpoint every 50, as the update builder makes them.
void writeChain(const std::string& dir, int n) {
  auto fs = lka::ZadedDir(dir);
  const auto priv = base::crypto::Ed25519PrivateKey::Generate();
  const auto pub = priv.Public();
  const std::vector<uint8_t> id(pub.Bytes().begin(), pub.Bytes().end());
  // Signs the update as it stands, so it has to be called after the other fields are set and
  // before the hash is taken as the next parent.
  auto sign = [&](lka::AUM& a) {
    auto sig = base::crypto::Sign(priv, a.SigHash().Bytes());
    a.Signatures = {{id, std::vector<uint8_t>(sig.Bytes().begin(), sig.Bytes().end())}};
  };
  lka::State st;
  lka::Key k;
  k.Kind = 1;
  k.Votes = 1;
  k.Public = id;
  st.Keys = std::vector<lka::Key>{k};
  st.DisablementValues = std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(32, 3)};
  lka::AUM g;
  g.MessageKind = lka::AUMCheckpoint;
  g.State = st;
  sign(g);
  lka::Authority auth;
  // An error tests true, and the check on fs comes first so that a failed store is never
  // dereferenced.
  if (!fs || lka::Authority::Bootstrap(**fs, g, auth)) std::abort();
  std::vector<lka::AUM> batch;
  lka::AUMHash parent = g.Hash();
  // The genesis counts as the first update, so n = 2000 adds 1999 here, 39 of them checkpoints
  // (50, 100, up to 1950).
  for (int i = 1; i < n; i++) {
    lka::AUM a;
    if (i % 50 == 0) {
      a.MessageKind = lka::AUMCheckpoint;
      // No-ops leave the keys as they were, so the genesis state is still the right one to record.
      a.State = st;
    } else {
      a.MessageKind = lka::AUMNoOp;
    }
    a.PrevAUMHash = std::vector<uint8_t>(parent.Bytes().begin(), parent.Bytes().end());
    sign(a);
    parent = a.Hash();
    batch.push_back(a);
  }
  if (auth.Inform(**fs, batch)) std::abort();
}

// Reads every file under dir, as the baseline of opening the store.
size_t readRaw(const std::string& dir) {
  size_t total = 0;
  for (const auto& prefix : std::filesystem::directory_iterator(dir)) {
    // Only files exactly one directory below dir are counted; anything lying directly in dir is
    // passed over.
    if (!prefix.is_directory()) continue;
    for (const auto& f : std::filesystem::directory_iterator(prefix.path())) {
      auto data = base::ReadWholeFile(f.path().string());
      if (data) total += data->size();
    }
  }
  return total;
}

}  // namespace

int main() {
  bool ok = true;
  const lka::MarshaledAUM bytes = checkpoint512();
  {
    lka::AUM probe;
    cbor_load_result res;
    cbor_item_t* it = cbor_load(bytes.data(), bytes.size(), &res);
    // The timed loops do not check their results, so both decoders are tried once here. libcbor
    // must also consume every byte, or the two sides would be timed on different amounts of work.
    if (probe.Unserialize(bytes) || !it || res.read != bytes.size()) {
      std::fprintf(stderr, "checkpoint does not decode\n");
      return 1;
    }
    cbor_decref(&it);
  }
  auto r = bench::AlternateRounds(
      9,
      [&] {
        return bench::NsPerOp(
            [&](int64_t n) {
              for (int64_t i = 0; i < n; i++) {
                // A fresh object each time puts construction and destruction into the measured
                // cost, as cbor_decref does for the baseline.
                lka::AUM a;
                bench::DoNotOptimize(a.Unserialize(bytes));
                bench::DoNotOptimize(a);
              }
            },
            3);
      },
      [&] {
        return bench::NsPerOp(
            [&](int64_t n) {
              for (int64_t i = 0; i < n; i++) {
                cbor_load_result res;
                cbor_item_t* it = cbor_load(bytes.data(), bytes.size(), &res);
                bench::DoNotOptimize(it);
                cbor_decref(&it);
              }
            },
            3);
      });
  ok &= bench::Report("decode 512-key checkpoint vs cbor_load", "ns", r.candidate, r.baseline,
                      r.ratio, true, 1.0);

  const std::string secret = "bench disablement secret";
  // printf %s adds no newline, so argon2 hashes exactly the secret's bytes. The flags ask for
  // Argon2i with 4 passes, 2^14 KiB (16 MiB) of memory, 4 lanes and 32 raw output bytes; they must
  // stay equal to what DisablementKDF uses. The secret sits in single quotes and so may not
  // contain one.
  const std::string cli = "printf %s '" + secret + "' | argon2 '" +
                          std::string(lka::kDisablementSalt) +
                          "' -i -t 4 -m 14 -p 4 -l 32 -r >/dev/null";
  auto d = bench::AlternateRounds(
      7,
      [&] {
        return bench::SecondsOf([&] {
          bench::DoNotOptimize(lka::DisablementKDF(std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(secret.data()), secret.size())));
        });
      },
      [&] {
        // The baseline's time includes starting a shell and the argon2 process.
        return bench::SecondsOf([&] {
          if (std::system(cli.c_str()) != 0) std::fprintf(stderr, "argon2 CLI failed\n");
        });
      });
  ok &= bench::Report("disablement check vs argon2 CLI", "s", d.candidate, d.baseline, d.ratio,
                      true, 1.1);

  ::testing::TmpName tmpl("bench-lka-XXXXXX");
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl.str() + "/lka-profiles/p";
  writeChain(dir, 2000);
  auto o = bench::AlternateRounds(
      7,
      [&] {
        return bench::SecondsOf([&] {
          // Store and authority are made anew in each round, so neither object carries anything
          // over from the last one.
          auto fs = lka::ZadedDir(dir);
          lka::Authority a;
          if (!fs || lka::Authority::Open(**fs, a)) std::fprintf(stderr, "open failed\n");
          bench::DoNotOptimize(a);
        });
      },
      [&] { return bench::SecondsOf([&] { bench::DoNotOptimize(readRaw(dir)); }); });
  std::filesystem::remove_all(tmpl.str());
  ok &= bench::Report("open 2000-update chain on disk vs reading its files", "s", o.candidate,
                      o.baseline, o.ratio, true, 4.0);
  return ok ? 0 : 1;
}
