// Fuzzes the RFC 2047 Q encoder: the words are at most 75 characters, use only their safe
// characters, and decode back to the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace {

// Aborting is what makes the fuzzer record the input as a failure; the explicit length is needed
// because a string_view has no terminator.
[[noreturn]] void Die(const char* what, std::string_view in, const std::string& out) {
  std::fprintf(stderr, "%s: input %.*s: %s\n", what, int(in.size()), in.data(), out.c_str());
  std::abort();
}

// Takes upper-case digits only, so an escape written "=c3" ends as a bad escape.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = base::QEncodeWords(in);
  if (in.empty() != out.empty()) Die("empty mismatch", in, out);
  std::string decoded;
  constexpr std::string_view kOpen = "=?utf-8?q?", kClose = "?=";
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find(' ', at);
    if (end == std::string::npos) end = out.size();
    std::string_view word = std::string_view(out).substr(at, end - at);
    // The limit counts the delimiters: 10 characters of kOpen and 2 of kClose leave 63 for text.
    if (word.size() > 75) Die("word too long", in, out);
    // The size test also catches "=?utf-8?q?=", where prefix and suffix share a "?", and keeps the
    // subtraction below from wrapping.
    if (!word.starts_with(kOpen) || !word.ends_with(kClose) || word.size() <= kOpen.size() + kClose.size()) {
      Die("not an encoded word", in, out);
    }
    std::string_view text = word.substr(kOpen.size(), word.size() - kOpen.size() - kClose.size());
    for (size_t i = 0; i < text.size(); i++) {
      const char c = text[i];
      if (c == '_') {
        decoded.push_back(' ');
      } else if (c == '=') {
        // Both digits must lie in the same word: "=4" fails here, while "=C3" passes and gives 12
        // * 16 + 3 = 195.
        if (i + 2 >= text.size()) Die("short escape", in, out);
        const int hi = hexVal(text[i + 1]), lo = hexVal(text[i + 2]);
        if (hi < 0 || lo < 0) Die("bad escape", in, out);
        decoded.push_back(char(hi * 16 + lo));
        i += 2;
      } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
        decoded.push_back(c);
      } else {
        Die("unsafe character", in, out);
      }
    }
    // Skips the separator without decoding it, so a space in the input has to arrive as "_" or
    // "=20".
    at = end + 1;
  }
  if (decoded != in) Die("round trip", in, out);
  return 0;
}
