// Fuzzes the upgrade response reader with the input as everything the server sends: it ends
// with a response or an error, keeps at most 1024 body bytes, and reads no body after a 101.
#include <cstddef>
#include <cstdint>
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
  // A 101 hands the stream over: nothing past its head is read as a body.
  if (resp->StatusCode == 101 && !resp->Body.empty()) std::abort();
  return 0;
}
