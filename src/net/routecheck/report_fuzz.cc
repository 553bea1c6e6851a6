// A route check report read from hostile JSON never aborts, and what it reads writes back in
// the list form that reads back to the same set.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/json/json.h"
#include "net/routecheck/routecheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net::routecheck::Report r;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (base::json::Unmarshal(in, r)) return 0;
  auto out = base::json::Marshal(r);
  if (!out) return 0;  // a time outside the text form's range
  net::routecheck::Report back;
  if (base::Error err = base::json::Unmarshal(*out, back)) base::Fatal("re-read: " + err.String());
  if (base::json::Marshal(back).value_or("") != *out) base::Fatal("the round trip changed it");
  for (const auto& [id, n] : r.Reachable.Nodes) (void)r.IsReachable(id);
  return 0;
}
