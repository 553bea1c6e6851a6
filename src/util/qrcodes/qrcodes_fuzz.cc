// Any text (and any format name) gives a QR code or an error with its text, never an abort; the
// text forms hold only the drawing characters and line breaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/qrcodes/qrcodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kFormats[] = {"auto", "ascii", "large", "small", "medium"};
  const std::string format = kFormats[data[0] % 5];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  base::io::Buffer b;
  auto r = util::qrcodes::Fprintln(b, format, text);
  if (!r) {
    const std::string e = r.error().String();
    if (!e.starts_with("QR code error: ") && !e.starts_with("unknown QR code format: "))
      std::abort();
  } else {
    for (char c : b.String())
      if (c != '\n' && c != ' ' && c != '#' && (static_cast<unsigned char>(c) & 0x80) == 0)
        std::abort();
  }
  (void)util::qrcodes::EncodePNG(text, 1 + data[0] % 64);
  return 0;
}
