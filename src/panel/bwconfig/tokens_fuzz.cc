// Fuzzes the reading of token files: the input is both a profile's token file and the legacy
// file. Loading gives a complete record or an error; a failed migration changes nothing.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "panel/bwconfig/tokens.h"
#include "testing/fuzzdir.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The scratch directory, with the token store's own directory made inside it once.
const std::string& Dir() {
  static const std::string& dir = [] () -> const std::string& {
    const std::string& d = testing::fuzz::TempDir("tokens_fuzz");
    if (mkdir((d + "/ostrel-devices").c_str(), 0700) != 0) Die("mkdir");
    return d;
  }();
  return dir;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace panel::bwconfig;
  const std::string& dir = Dir();
  Write(dir + "/ostrel-devices/p.json", data, size);
  auto loaded = LoadProfile(dir, "p");
  if (loaded && !loaded->Complete()) Die("incomplete record loaded");
  if (!loaded && IsNotExist(loaded.error())) Die("an existing file reads as missing");

  std::string legacy = dir + "/brackwood-device.json";
  std::string target = dir + "/ostrel-devices/q.json";
  Write(legacy, data, size);
  unlink(target.c_str());
  auto moved = MigrateLegacy(dir, "q");
  bool legacyLeft = access(legacy.c_str(), F_OK) == 0;
  bool targetMade = access(target.c_str(), F_OK) == 0;
  if (!moved) {
    if (!legacyLeft || targetMade) Die("a failed migration changed the files");
  } else if (*moved) {
    if (legacyLeft || !LoadProfile(dir, "q")) Die("a migration lost the record");
  } else if (legacyLeft || targetMade) {
    Die("a dropped legacy record was kept or moved");
  }
  return 0;
}
