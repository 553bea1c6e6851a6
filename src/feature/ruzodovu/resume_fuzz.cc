// A peer's hash answer and a multi-file form come from outside: the hash stream either gives a
// resume point from which the returned reader yields exactly the rest of the source, or an
// error; a form gives its parts and manifest or an error, never a crash. The input's first byte
// chooses which.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/io/io.h"
#include "base/json/json.h"
#include "feature/ruzodovu/localapi_send.h"
#include "feature/ruzodovu/multipart.h"
#include "feature/ruzodovu/ruzodovu.h"
#include "vav/notify.h"

using namespace feature::ruzodovu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // The source is the input itself, so that matching blocks can be found.
    const std::string source = in + in;
    base::io::StringReader answer(in);
    hashStream hs(answer);
    base::io::StringReader src(source);
    resumed r = resumeReader(src, [&] { return hs.next(); });
    if (r.offset < 0 || r.offset > static_cast<int64_t>(source.size())) std::abort();
    if (r.offset % kBlockSize != 0) std::abort();
    auto rest = base::io::ReadAll(*r.r);
    if (!rest || *rest != source.substr(static_cast<size_t>(r.offset))) std::abort();
    return 0;
  }
  base::io::StringReader body(in);
  multipartReader mr(body, "B");
  for (int i = 0; i < 64; i++) {
    auto p = mr.NextPart();
    if (!p || !p->has_value()) break;
    auto content = base::io::ReadAll(*(*p)->body, 1 << 20);
    if (i == 0 && content) {
      std::vector<vav::OutgoingFile> manifest;
      (void)base::json::Unmarshal(*content, manifest);
    }
  }
  return 0;
}
