// Feeds arbitrary bytes to the reader of the ACE server's CONNECT answer: a response or an
// error, never a crash, and never more buffered bytes than were given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/io/io.h"
#include "net/ace/ace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::io::StringReader r(std::string_view(reinterpret_cast<const char*>(data), size));
  auto resp = net::ace::ReadConnectResponse(r);
  if (resp && (resp->Buffered > size || resp->StatusCode < 0 || resp->StatusCode > 999))
    __builtin_trap();
  return 0;
}
