// Record files of the on-disk update store, as a damaged or hostile disk may hold them: the
// input is placed as the file of a fixed hash and read through every operation. Reads fail
// cleanly, and an update that reads is the one the file's name says.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "lka/zaded.h"
#include "testing/fuzzdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = testing::fuzz::TempDir("lka-fsrecord") + "/store";
  std::filesystem::remove_all(dir);
  auto fs = lka::ZadedDir(dir);
  if (!fs) __builtin_trap();
  lka::AUM probe;
  probe.MessageKind = lka::AUMNoOp;
  probe.PrevAUMHash = std::vector<uint8_t>(32, 1);
  // The input as the record of probe's hash, and (when it decodes) of its own update's hash.
  lka::FSRecord rec;
  const bool decodes = !base::cbor::Decode(std::span(data, size), rec);
  std::vector<lka::AUMHash> names{probe.Hash()};
  if (decodes && rec.AUM) names.push_back(rec.AUM->Hash());
  for (const lka::AUMHash& h : names) {
    const std::string path = (*fs)->RecordPath(h);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  for (const lka::AUMHash& h : names) {
    lka::AUM a;
    if (!(*fs)->AUM(h, a) && a.Hash() != h) __builtin_trap();
    base::Time t;
    (void)(*fs)->CommitTime(h, t);
  }
  std::vector<lka::AUM> heads, kids;
  std::vector<lka::AUMHash> all;
  (void)(*fs)->Heads(heads);
  (void)(*fs)->AllAUMs(all);
  (void)(*fs)->ChildAUMs(lka::AUMHash(), kids);
  for (const lka::AUM& a : heads) {
    lka::AUM back;
    if ((*fs)->AUM(a.Hash(), back) || !(back == a)) __builtin_trap();
  }
  (void)(*fs)->PurgeAUMs(names);
  (void)(*fs)->CommitVerifiedAUMs({probe});
  lka::AUM a;
  if ((*fs)->AUM(probe.Hash(), a) == nullptr && !(a == probe)) __builtin_trap();
  return 0;
}
