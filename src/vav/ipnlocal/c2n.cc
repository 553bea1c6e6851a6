#include "vav/ipnlocal/c2n.h"

#include <map>
#include <string>

#include "base/format.h"

namespace ipnlocal {

namespace {

// Filled during program start, read afterwards without a lock.
std::map<std::string, C2NHandler, std::less<>>& Table() {
  static auto* t = new std::map<std::string, C2NHandler, std::less<>>;
  return *t;
}

}  // namespace

void RegisterC2N(std::string_view pattern, C2NHandler handler) {
  if (!handler) base::Fatal(base::Sprintf("c2n: nil handler for %q", pattern));
  auto [it, added] = Table().emplace(std::string(pattern), std::move(handler));
  if (!added) base::Fatal(base::Sprintf("c2n: duplicate handler for %q", pattern));
}

const C2NHandler* LookupC2N(std::string_view method, std::string_view path) {
  auto& t = Table();
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  if (auto it = t.find(key); it != t.end()) return &it->second;
  if (auto it = t.find(path); it != t.end()) return &it->second;
  return nullptr;
}

}  // namespace ipnlocal
