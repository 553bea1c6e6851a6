// Fuzzes the stat cache's multistatus split and the href rewriting: the first byte picks which;
// any input gives an error or documents that keep their shape, and never an abort.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drive/driveimpl/compositedav/statcache.h"

namespace {

using namespace drive::driveimpl::compositedav;

[[noreturn]] void Die(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s: input %.*s\n", what, int(in.size()), in.data());
  std::abort();
}

size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto split = SplitMultistatus(in);
    if (!split) return 0;
    for (const auto& s : *split) {
      if (s.Path.empty() || s.Path[0] != '/') Die("split: key not rooted", in);
      if (!s.Doc.starts_with("<?xml") || !s.Doc.ends_with("</D:response></D:multistatus>")) {
        Die("split: document shape", in);
      }
    }
    return 0;
  }
  const std::string out = RewriteHrefs(in, "/dom/node");
  // Rewriting only ever changes href text: the elements stay as they were.
  if (Count(out, "<D:href>") != Count(in, "<D:href>") ||
      Count(out, "</D:href>") != Count(in, "</D:href>")) {
    Die("rewrite: elements changed", in);
  }
  if (Count(in, "<D:href>") == 0 && out != in) Die("rewrite: changed a body without hrefs", in);
  // Fed in two pieces (cut where the second byte says), the streaming rewriter agrees.
  if (!in.empty()) {
    const size_t cut = size_t(uint8_t(in[0])) % (in.size() + 1);
    HrefRewriter rw("/dom/node");
    std::string streamed = rw.Feed(in.substr(0, cut));
    streamed += rw.Feed(in.substr(cut));
    streamed += rw.Finish();
    if (streamed != out) Die("rewrite: pieces differ from the whole", in);
  }
  return 0;
}
