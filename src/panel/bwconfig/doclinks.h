// The characters of an engine documentation link, as the command line's and the tray program's
// rebranding find them: lower-case labels with dots, a domain ending at a word boundary, and a
// tail that runs to white space, a quote, an angle bracket, ")", "]" or ",".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace panel::bwconfig::doclinks {

inline bool LabelChar(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}
inline bool WordChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool TailChar(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case '"':
    case '\'':
    case '<':
    case '>':
    case ')':
    case ']':
    case ',':
      return false;
    default:
      return true;
  }
}

// Replaces every documentation link, one of the domains being its domain, as the expression
//   (https?://)?([a-z0-9-]+\.)*(domain)\b[^\s"'<>)\],]*
// matches leftmost-first, by docs. A link's labels and domain lie in one run of label characters
// and dots (a segment), and its tail runs from the segment to the first stop character, so each
// segment holds at most one match and is looked at once: linear in the text.
std::string ReplaceLinks(std::string_view s, std::string_view docs,
                         std::span<const std::string_view> domains);

}  // namespace panel::bwconfig::doclinks
