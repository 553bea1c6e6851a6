// Hostile input through the lock's JSON documents: the bytes as the daemon's status answer and
// log answer the command line reads (JSON), and as one serialized update and one node-key
// signature (CBOR). Every document made is valid JSON that reads back into its record and writes
// again to the same bytes, and the one-pass log writer writes what the records hold; an update
// that decodes always makes a log document, and one whose hash is wrong never does. Errors, never
// an abort.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "cmd/larkspire/lklockjsonv1/lklockjsonv1.h"
#include "lka/aum.h"
#include "lka/nks.h"

namespace {

namespace doc = cmd::larkspire::lklockjsonv1;

template <class T>
void checkDocument(const T& v) {
  auto flat = base::json::Marshal(v);
  auto indented = base::json::MarshalIndent(v, "", "  ");
  if (!flat || !indented) __builtin_trap();
  if (!base::json::Valid(*flat) || !base::json::Valid(*indented)) __builtin_trap();
  T back;
  if (base::json::Unmarshal(*indented, back)) __builtin_trap();
  auto again = base::json::Marshal(back);
  if (!again || *again != *flat) __builtin_trap();
}

// The one-pass log document equals the records' indented JSON, or fails with the same error.
void checkOnePass(const std::vector<vav::ipnstate::LarknetLockUpdate>& log) {
  auto records = doc::MakeLogResponse(log);
  auto onePass = doc::LogJSONIndent(log, "\t");
  if (bool(records) != bool(onePass)) __builtin_trap();
  if (!records) {
    if (records.error().String() != onePass.error().String()) __builtin_trap();
    return;
  }
  auto indented = base::json::MarshalIndent(*records, "", "\t");
  if (!indented || *indented != *onePass) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const uint8_t> bytes(data, size);

  vav::ipnstate::LarknetLockStatus st;
  if (!base::json::Unmarshal(text, st)) checkDocument(doc::MakeStatusResponse(st));

  std::vector<vav::ipnstate::LarknetLockUpdate> log;
  if (!base::json::Unmarshal(text, log)) {
    if (auto r = doc::MakeLogResponse(log)) checkDocument(*r);
    checkOnePass(log);
  }

  vav::ipnstate::LarknetLockUpdate entry;
  entry.Raw = std::vector<uint8_t>(bytes.begin(), bytes.end());
  lka::AUM a;
  if (!a.Unserialize(bytes)) {
    entry.Hash = a.Hash().Bytes();
    entry.Change = lka::AUMKindName(a.MessageKind);
    auto r = doc::MakeLogResponse({entry, entry});
    if (!r || r->Messages.size() != 2) __builtin_trap();
    checkDocument(*r);
    checkOnePass({entry, entry});
    entry.Hash[0] ^= 1;
  }
  if (doc::MakeLogResponse({entry})) __builtin_trap();
  checkOnePass({entry});

  if (auto sig = lka::Unserialize(bytes)) checkDocument(doc::nodeKeySignature(*sig));
  return 0;
}
