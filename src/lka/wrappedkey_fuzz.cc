// Auth keys as a user types them: splitting never fails hard, and nothing after "--LL" is ever
// handed back as the key to send.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lka/nks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const types::logger::Logf discard = [](std::string_view, std::span<const types::logger::Arg>) {};
  const lka::WrappedAuthKey w = lka::DecodeWrappedAuthkey(in, discard);
  const size_t at = in.find("--LL");
  if (at == std::string::npos) {
    if (w.authKey != in || w.wrapped || w.err) __builtin_trap();
  } else if (w.wrapped) {
    if (w.err || w.authKey != in.substr(0, at) || !w.sig) __builtin_trap();
  } else if (!w.err || !w.authKey.empty()) {
    __builtin_trap();
  }
  return 0;
}
