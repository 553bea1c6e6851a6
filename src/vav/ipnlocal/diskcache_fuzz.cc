// Hostile cache directories at backend start: the input is a list of entries "name\0value\0"
// written as files of the profile's netmap-cache directory, a name starting with '=' taken
// as the file name itself (not hex, odd characters), any other as a key whose hex names the
// file; a value starting with '*' repeats its rest to a large entry. The backend then loads the
// cache as Start does: it gets a cached map or logs "load netmap from cache: ..." and runs
// without one, never aborts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "types/persist/persist.h"
#include "vav/ipnlocal/cache_test_peer_test.h"
#include "vav/ipnlocal/node_backend.h"

namespace {

namespace fs = std::filesystem;

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += base::Sprintf("%02x", c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path root =
      fs::temp_directory_path() / ("fuzz-diskcache-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  ipnlocal::LocalBackend b({});
  b.SetVarRoot(root.string());
  auto p = vav::NewPrefs();
  auto persist = std::make_shared<types::persist::Persist>();
  persist->UserProfile.ID = larkcfg::UserID(1);
  persist->UserProfile.LoginName = "fuzz@example.com";
  persist->NodeID = larkcfg::StableNodeID("nfuzz");
  p->Persist = persist;
  b.SetPrefs(p->View());
  const auto id = b.CurrentProfile().ID();
  if (id.IsZero()) __builtin_trap();
  const fs::path dir = root / "profile-data" / id.String() / "netmap-cache";
  fs::create_directories(dir);

  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t a = in.find('\0');
    if (a == std::string_view::npos) break;
    std::string name(in.substr(0, a));
    in.remove_prefix(a + 1);
    size_t e = in.find('\0');
    std::string value(in.substr(0, e));
    in.remove_prefix(e == std::string_view::npos ? in.size() : e + 1);
    if (name.starts_with('=')) {
      name.erase(0, 1);
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        continue;
    } else {
      name = Hex(name);
    }
    if (value.starts_with('*')) {
      std::string unit = value.substr(1), big;
      if (unit.empty()) unit = " ";
      while (big.size() < (1u << 20)) big += unit;
      value = std::move(big);
    }
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << value;
  }

  auto nm = ipnlocal::CacheTestPeer::StartFromCache(b);
  if (nm && !nm->Cached) __builtin_trap();
  // Whatever was loaded, the backend goes on: a full map replaces it and discards the cache.
  b.SetNetMap(nullptr);
  fs::remove_all(root);
  return 0;
}
