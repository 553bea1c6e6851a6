// Any bytes as a sign-in link and as the two links of a sign-in answer: a verdict, never an
// abort; an accepted link is always the sign-in action with an allowed client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "windows/internal/core/app.h"

namespace core = windows::internal::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [action, client, ok] = core::ParseLink(in);
  if (ok && (action != "sign-in" || (!client.empty() && client != "greywharf"))) std::abort();
  if (!ok && (!action.empty() || !client.empty())) std::abort();
  const size_t half = size / 2;
  const std::string link = core::SafeLink(in.substr(0, half), in.substr(half));
  if (!link.empty() && !core::openable(link)) std::abort();
  (void)core::WebURL(in);
  return 0;
}
