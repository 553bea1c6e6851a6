// Sync offers from the coordination server: the input's lines are a head text and ancestor
// texts. Reading fails cleanly, and an offer that reads writes back to the same texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lka/authority.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); i++) {
    if (i == in.size() || in[i] == '\n') {
      lines.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string head = lines.front();
  lines.erase(lines.begin());
  lka::SyncOffer o;
  if (lka::ToSyncOffer(head, lines, o)) return 0;
  const auto [h, anc] = lka::FromSyncOffer(o);
  lka::SyncOffer again;
  if (lka::ToSyncOffer(h, anc, again) || again != o || anc.size() != lines.size()) {
    __builtin_trap();
  }
  return 0;
}
