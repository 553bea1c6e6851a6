// Hostile cache directories at backend start: the input is a list of entries "name\0value\0"
// written as files of the profile's netmap-cache directory, a name starting with '=' taken
// as the file name itself (not hex, odd characters), any other as a key whose hex names the
// file; a value starting with '*' repeats its rest to a large entry. The backend then loads the
// cache as Start does: it gets a cached map or logs "load netmap from cache: ..." and runs
// without one, never aborts.
//
// The state directory and a backend over it are made once. An input that loads no map leaves
// the backend as it was but for the cache's bookkeeping, which is forgotten, so the backend
// serves the next input; one that loads a map has run the status intake, so the next input gets
// a new backend. Each input empties the cache directory first.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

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

// A fresh state directory and a backend over it with one profile; made anew after an input
// that left the backend changed.
struct Fixture {
  const fs::path root =
      fs::temp_directory_path() / ("fuzz-diskcache-" + std::to_string(getpid()));
  fs::path dir;  // the profile's cache directory
  std::unique_ptr<ipnlocal::LocalBackend> b;
  vav::State initial{};

  Fixture() { Rebuild(); }
  ~Fixture() {
    b.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void Rebuild() {
    b.reset();
    fs::remove_all(root);
    fs::create_directories(root);
    b = std::make_unique<ipnlocal::LocalBackend>(ipnlocal::LocalBackend::Options{});
    b->SetVarRoot(root.string());
    auto p = vav::NewPrefs();
    auto persist = std::make_shared<types::persist::Persist>();
    persist->UserProfile.ID = larkcfg::UserID(1);
    persist->UserProfile.LoginName = "fuzz@example.com";
    persist->NodeID = larkcfg::StableNodeID("nfuzz");
    p->Persist = persist;
    b->SetPrefs(p->View());
    const auto id = b->CurrentProfile().ID();
    if (id.IsZero()) __builtin_trap();
    dir = root / "profile-data" / id.String() / "netmap-cache";
    initial = b->State();
  }

  // Empties the cache directory (made when missing), leaving the directory itself.
  void ClearDir() {
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  }
};

// Sets big to unit repeated to the first length of at least 1 MiB that holds it whole; big
// keeps its buffer from input to input.
void Repeat(std::string_view unit, std::string& big) {
  const size_t n = ((1u << 20) + unit.size() - 1) / unit.size() * unit.size();
  big.reserve(n);
  big.assign(unit);
  while (big.size() < n) big.append(big, 0, std::min(big.size(), n - big.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  ipnlocal::LocalBackend& b = *f.b;
  // What the last input may have left: a map, another state.
  if (b.currentNode()->NetMap() || b.State() != f.initial) __builtin_trap();
  f.ClearDir();
  const fs::path& dir = f.dir;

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
    std::string_view write = value;
    if (value.starts_with('*')) {
      static std::string big;
      Repeat(value.size() > 1 ? std::string_view(value).substr(1) : " ", big);
      write = big;
    }
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << write;
  }

  auto nm = ipnlocal::CacheTestPeer::StartFromCache(b);
  if (nm && !nm->Cached) __builtin_trap();
  // Whatever was loaded, the backend goes on: a full map replaces it and discards the cache.
  b.SetNetMap(nullptr);
  if (nm) {
    f.Rebuild();
  } else {
    ipnlocal::CacheTestPeer::ForgetCache(b);
  }
  return 0;
}
