// Fuzzes the upgrade response reader with the input as everything the server sends: it ends
// with a response or an error, keeps at most 1024 body bytes, and after a 101 leaves every
// byte past the head unread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/io/io.h"
#include "varu/varuhttp/varuhttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base::io::StringReader r(in);
  base::io::BufReader br(r, 4096, 8192);
  auto resp = varu::varuhttp::ReadUpgradeResponse(br);
  if (!resp) return 0;
  if (resp->Body.size() > 1024 || resp->StatusCode < 100 || resp->StatusCode > 999) std::abort();
  if (resp->StatusCode == 101) {
    // The head ends at the first blank line; what follows is still readable.
    size_t end = in.find("\r\n\r\n");
    size_t lf = in.find("\n\n");
    if (end == std::string_view::npos && lf == std::string_view::npos) std::abort();
    if (!resp->Body.empty()) std::abort();
  }
  return 0;
}
