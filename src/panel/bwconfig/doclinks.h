// The characters of an engine documentation link, as the command line's and the tray program's
// rebranding find them: lower-case labels with dots, a domain ending at a word boundary, and a
// tail that runs to white space, a quote, an angle bracket, ")", "]" or ",".
#pragma once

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

}  // namespace panel::bwconfig::doclinks
