// Fuzzes peers' drive grants and file server address lines: the first byte picks which; any
// input gives an error or a value that keeps its invariants, and never an abort.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "drive/drive.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s: input %.*s\n", what, int(in.size()), in.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    // Up to two raw grants separated by a NUL byte.
    std::vector<base::json::RawMessage> raw;
    const size_t nul = in.find('\0');
    raw.emplace_back(std::string(in.substr(0, nul)));
    if (nul != std::string_view::npos) raw.emplace_back(std::string(in.substr(nul + 1)));
    auto perms = drive::ParsePermissions(raw);
    if (!perms) return 0;
    const drive::Permission all = perms->For("*");
    for (const auto& [name, p] : perms->m) {
      if (p != drive::Permission::ReadOnly && p != drive::Permission::ReadWrite) {
        Die("grants: level out of range", in);
      }
      if (perms->For(name) < all || perms->For(name) < p) Die("grants: lowered level", in);
    }
    return 0;
  }
  if (!drive::ValidFileServerAddr(in)) return 0;
  const size_t bar = in.find('|');
  if (bar != 64 || in.find('|', bar + 1) != std::string_view::npos ||
      !in.substr(bar + 1).starts_with("127.0.0.1:") || in.size() > 64 + 1 + 10 + 5) {
    Die("address: accepted a line of another form", in);
  }
  return 0;
}
