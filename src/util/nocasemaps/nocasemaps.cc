#include "util/nocasemaps/nocasemaps.h"

#include "base/strings.h"
#include "base/unicode.h"

namespace util::nocasemaps::detail {

bool NeedsLowering(std::string_view key) {
  for (unsigned char c : key) {
    if ((c >= 'A' && c <= 'Z') || c >= 0x80) return true;
  }
  return false;
}

namespace {
// UTF-8 encoding of r into out (at most 4 bytes); returns the length.
size_t EncodeUTF8(char32_t r, char* out) {
  if (r < 0x80) {
    out[0] = char(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = char(0xC0 | (r >> 6));
    out[1] = char(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = char(0xE0 | (r >> 12));
    out[1] = char(0x80 | ((r >> 6) & 0x3F));
    out[2] = char(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (r >> 18));
  out[1] = char(0x80 | ((r >> 12) & 0x3F));
  out[2] = char(0x80 | ((r >> 6) & 0x3F));
  out[3] = char(0x80 | (r & 0x3F));
  return 4;
}
}  // namespace

std::string_view Lower(std::string_view key, char (&buf)[32], std::string& spill) {
  size_t n = 0;
  bool spilled = false;
  auto put = [&](const char* p, size_t len) {
    if (!spilled && n + len > sizeof buf) {
      spill.assign(buf, n);
      spilled = true;
    }
    if (spilled) {
      spill.append(p, len);
    } else {
      for (size_t i = 0; i < len; i++) buf[n++] = p[i];
    }
  };
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char enc[4];
    if (c < 0x80) {
      enc[0] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
      put(enc, 1);
      i++;
      continue;
    }
    auto [r, size] = base::DecodeRune(key.substr(i));
    put(enc, EncodeUTF8(base::ToLowerRune(r), enc));
    i += size_t(size);
  }
  return spilled ? std::string_view(spill) : std::string_view(buf, n);
}

}  // namespace util::nocasemaps::detail
