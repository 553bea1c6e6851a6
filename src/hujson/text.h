// Byte-level helpers shared by the parser and the tree: UTF-8 decoding, the JSON validity check
// behind Literal::IsValid, string decoding and the quoting of characters in error texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hujson::text {

// One decoded UTF-8 character; size 0 when the bytes at the start are not valid UTF-8.
struct Rune {
  char32_t r = 0;
  size_t size = 0;
};
Rune DecodeRune(std::string_view s);
bool ValidUTF8(std::string_view s);

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when s is exactly one standard JSON value (RFC 8259, strings in valid UTF-8), with
// optional whitespace around it.
bool ValidJSON(std::string_view s);
// Decodes a string literal (quotes included); nullopt when it is not a valid one. A lone
// surrogate escape decodes to U+FFFD.
std::optional<std::string> DecodeString(std::string_view lit);
// The character at the start of s, quoted for an error text: '\x%02x' for an undecodable byte,
// the character in single quotes when printable ('\'' and '\\' escaped), else '\u%04x' or
// '\U%08x'.
std::string QuoteChar(std::string_view s);

}  // namespace hujson::text
