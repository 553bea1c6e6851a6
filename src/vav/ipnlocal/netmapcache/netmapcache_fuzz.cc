// Hostile cache entries: Load gives a map or an error, never a crash. The input is a list of
// entries "key\0value\0" over an in-memory store.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "vav/ipnlocal/netmapcache/netmapcache.h"

namespace {

using namespace vav::ipnlocal::netmapcache;

class MemStore final : public Store {
 public:
  std::map<std::string, std::string> m;
  void List(const base::Context&, std::string_view prefix,
            const std::function<bool(std::string, base::Error)>& yield) override {
    for (const auto& [k, v] : m) {
      if (k.starts_with(prefix) && !yield(k, nullptr)) return;
    }
  }
  base::Result<std::string> Load(const base::Context&, std::string_view key) override {
    auto it = m.find(std::string(key));
    if (it == m.end()) return base::Unexpected(ErrStorageKeyNotFound);
    return it->second;
  }
  base::Error Save(const base::Context&, std::string_view k, std::string_view v) override {
    m[std::string(k)] = v;
    return nullptr;
  }
  base::Error Remove(const base::Context&, std::string_view k) override {
    m.erase(std::string(k));
    return nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = std::make_shared<MemStore>();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t a = in.find('\0');
    if (a == std::string_view::npos) break;
    std::string key(in.substr(0, a));
    in.remove_prefix(a + 1);
    size_t b = in.find('\0');
    std::string_view val = in.substr(0, b);
    store->m[key] = std::string(val);
    if (b == std::string_view::npos) break;
    in.remove_prefix(b + 1);
  }
  Cache c(store);
  auto nm = c.Load(base::Background());
  if (nm) {
    // Whatever loaded can be stored again as a live map.
    (*nm)->Cached = false;
    (void)c.Store(base::Background(), nm->get());
  }
  return 0;
}
