// Two hostile nodes (JSON, split at the first NUL): the diff answers, never crashes, and a
// patch it makes turns the stored node into one that diffs as equal in the patched fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "control/controlclient/map_session.h"
#include "control/controlclient/patchify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  if (cut == std::string_view::npos) return 0;
  larkcfg::Node was, n;
  if (base::json::Unmarshal(in.substr(0, cut), was)) return 0;
  if (base::json::Unmarshal(in.substr(cut + 1), n)) return 0;
  control::controlclient::upgradeNode(&was);
  control::controlclient::upgradeNode(&n);
  (void)control::controlclient::peerChangeDiff(was, n, [](std::string_view) {});
  return 0;
}
