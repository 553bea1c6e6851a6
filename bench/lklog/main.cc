// The log document of `lock log --json` against libcbor reading the same updates: building and
// writing the document (decode, hash check, indented JSON in one pass) of 1,000 signed updates
// against cbor_load of each update's bytes (target <= 2.5).
#include <cbor.h>

#include <cstdio>
#include <cstdlib>

#include "base/json/json.h"
#include "bench.h"
#include "cmd/larkspire/lklockjsonv1/lklockjsonv1.h"
#include "lka/aum.h"

namespace {

using Blob = std::vector<uint8_t>;

// A chain of n updates, newest first as the daemon's log gives them: a genesis checkpoint of
// eight keys, then key additions, vote changes and removals, each with one signature.
std::vector<vav::ipnstate::LarknetLockUpdate> chain(int n) {
  std::vector<vav::ipnstate::LarknetLockUpdate> out;
  lka::AUMHash parent;
  for (int i = 0; i < n; i++) {
    lka::AUM a;
    const Blob key(32, uint8_t(i));
    if (i == 0) {
      a.MessageKind = lka::AUMCheckpoint;
      lka::State st;
      st.Keys.emplace();
      for (int k = 0; k < 8; k++)
        st.Keys->push_back({.Kind = 1, .Votes = 1, .Public = Blob(32, uint8_t(k)), .Meta = {}});
      st.DisablementValues = std::vector<Blob>{Blob(32, 3)};
      st.StateID1 = 1;
      st.StateID2 = 2;
      a.State = st;
    } else {
      const auto& h = parent.Bytes();
      a.PrevAUMHash = Blob(h.begin(), h.end());
      switch (i % 3) {
        case 0:
          a.MessageKind = lka::AUMAddKey;
          a.Key = lka::Key{.Kind = 1,
                           .Votes = 1,
                           .Public = key,
                           .Meta = std::map<std::string, std::string>{{"purpose", "pre-auth key"}}};
          break;
        case 1:
          a.MessageKind = lka::AUMUpdateKey;
          a.KeyID = key;
          a.Votes = 2;
          break;
        default:
          a.MessageKind = lka::AUMRemoveKey;
          a.KeyID = key;
      }
    }
    a.Signatures = {{.KeyID = Blob(32, 1), .Signature = Blob(64, uint8_t(i))}};
    parent = a.Hash();
    vav::ipnstate::LarknetLockUpdate u;
    u.Hash = parent.Bytes();
    u.Change = lka::AUMKindName(a.MessageKind);
    u.Raw = a.Serialize();
    out.insert(out.begin(), std::move(u));
  }
  return out;
}

}  // namespace

int main() {
  const auto log = chain(1000);
  auto doc = cmd::larkspire::lklockjsonv1::MakeLogResponse(log);
  if (!doc) {
    std::fprintf(stderr, "log does not build: %s\n", doc.error().String().c_str());
    return 1;
  }
  // The command writes the document in one pass; it must say what the records say.
  auto onePass = cmd::larkspire::lklockjsonv1::LogJSONIndent(log, "  ");
  if (!onePass || *onePass != *base::json::MarshalIndent(*doc, "", "  ")) {
    std::fprintf(stderr, "the one-pass document differs from the records'\n");
    return 1;
  }
  auto r = bench::AlternateRounds(
      9,
      [&] {
        return bench::NsPerOp(
            [&](int64_t n) {
              for (int64_t i = 0; i < n; i++) {
                auto js = cmd::larkspire::lklockjsonv1::LogJSONIndent(log, "  ");
                bench::DoNotOptimize(js);
              }
            },
            3);
      },
      [&] {
        return bench::NsPerOp(
            [&](int64_t n) {
              for (int64_t i = 0; i < n; i++) {
                for (const auto& u : log) {
                  cbor_load_result res;
                  cbor_item_t* it = cbor_load(u.Raw->data(), u.Raw->size(), &res);
                  bench::DoNotOptimize(it);
                  cbor_decref(&it);
                }
              }
            },
            3);
      });
  const bool ok = bench::Report("lock log --json of 1000 updates vs cbor_load", "ns", r.candidate,
                                r.baseline, r.ratio, true, 2.5);
  return ok ? 0 : 1;
}
