// The file group's text helpers over hostile input never abort: the stdin extension of any
// content, the padded progress fields (cuts stay within n + 2 bytes and never end inside a
// character), and the inbox-name check (an accepted name is one path element).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/strings.h"
#include "cmd/larkspire/cli/file.h"

namespace cli = cmd::larkspire::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)cli::ext(in);
  const size_t n = size ? data[0] % 48 : 0;
  for (const std::string& s : {cli::rightPad(in, n), cli::leftPad(in, n)}) {
    // A cut keeps at most n - 1 bytes and adds the three of "…".
    if (s.size() > std::max<size_t>(n + 2, 3)) base::Fatal("padded text too long");
    // Valid text stays valid: a cut never splits a character.
    if (base::ValidUTF8(in) && !base::ValidUTF8(s)) base::Fatal("cut inside a character");
    if (in.size() <= n && s.size() != n) base::Fatal("short text not padded to n");
  }
  if (cli::plainFileName(in)) {
    if (in.find('/') != std::string_view::npos || in == ".." || in == ".") {
      base::Fatal("accepted a name that is not one path element");
    }
  }
  (void)cli::parseOnConflict(in);
  return 0;
}
