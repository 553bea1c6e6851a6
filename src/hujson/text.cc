/*
 * Checks and decodes JSON text byte by byte and quotes characters for error texts, without
 * building a tree. The scanners take an offset and return the one just past what they matched, or
 * npos, so ValidJSON moves through a document by passing each result on to the next step.
 * DecodeString runs the same string scanner with an output buffer, so checking and decoding accept
 * the same literals. Nothing is kept between calls.
 */
#include "hujson/text.h"

#include "base/strings.h"

#include <cstdio>
#include <vector>

namespace hujson::text {

// Size 0 stands for empty input as well as a bad byte; a caller that advances by size must test
// for it, or it would stand still in its loop.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  base::DecodedRune d = base::DecodeRune(s);
  // base reports an undecodable byte as U+FFFD of size 1; a real U+FFFD takes three bytes.
  if (d.rune == base::kRuneError && d.size == 1) return {};
  return {d.rune, size_t(d.size)};
}

bool ValidUTF8(std::string_view s) { return base::ValidUTF8(s); }

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 4 hex digits at s[i..]; -1 when they are not there.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  // Four digits reach at most 0xffff, so v cannot overflow or be taken for -1; "00e9" runs through
  // 0, 0, 14 and 233.
  int32_t v = 0;
  for (size_t k = 0; k < 4; k++) {
    int h = HexVal(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Scans a JSON string starting at s[i] == '"'; returns the offset past its closing quote, or
// npos. When out is set, appends the decoded text to it.
size_t ScanString(std::string_view s, size_t i, std::string* out) {
  i++;  // opening quote
  while (i < s.size()) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and fail the
    // control character test below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::string_view::npos;
      char e = s[i + 1];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          int32_t u = Hex4(s, i + 2);
          if (u < 0) return std::string_view::npos;
          i += 6;
          char32_t r = char32_t(u);
          // After the step of 6, i stands on whatever follows the first escape; that is consumed
          // only if it turns out to be a low surrogate, otherwise the loop reads it anew.
          if (r >= 0xd800 && r < 0xdc00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            int32_t lo = Hex4(s, i + 2);
            if (lo >= 0xdc00 && lo < 0xe000) {
              r = 0x10000 + ((r - 0xd800) << 10) + char32_t(lo - 0xdc00);
              i += 6;
            }
          }
          // Catches a high half without its partner and a low half that comes first, since
          // surrogates have no UTF-8 encoding.
          if (r >= 0xd800 && r < 0xe000) r = 0xfffd;
          if (out) base::AppendRune(*out, r);
          continue;
        }
        default:
          return std::string_view::npos;
      }
      if (out) *out += plain;
      i += 2;
      continue;
    }
    if (c < 0x80) {
      if (out) *out += char(c);
      i++;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.size == 0) return std::string_view::npos;
    if (out) out->append(s.substr(i, r.size));
    i += r.size;
  }
  return std::string_view::npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Scans a JSON number at s[i]; returns the offset past it, or npos.
size_t ScanNumber(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '-') i++;
  if (i >= s.size()) return std::string_view::npos;
  // A leading zero ends the integer part, so "012" stops after the 0 and ValidJSON fails on the
  // leftover digits.
  if (s[i] == '0') {
    i++;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) i++;
  } else {
    return std::string_view::npos;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    if (i >= s.size() || !IsDigit(s[i])) return std::string_view::npos;
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= s.size() || !IsDigit(s[i])) return std::string_view::npos;
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) i++;
  return i;
}

}  // namespace

bool ValidJSON(std::string_view s) {
  // An explicit stack instead of recursion, so nesting depth costs heap memory and not call stack.
  std::vector<char> stack;  // open containers: '{' or '['
  size_t i = SkipSpace(s, 0);
  enum { kValue, kKey, kAfter } state = kValue;
  for (;;) {
    switch (state) {
      // Each way into this state has already skipped whitespace, so s[i] is the first byte of the
      // value.
      case kValue: {
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '{' || c == '[') {
          i = SkipSpace(s, i + 1);
          char close = c == '{' ? '}' : ']';
          // Only here may a container close without an element. After a comma the state wants a
          // key or a value, so the ] in "[1,]" fails.
          if (i < s.size() && s[i] == close) {
            i++;
            state = kAfter;
          } else {
            stack.push_back(c);
            state = c == '{' ? kKey : kValue;
          }
          continue;
        }
        if (c == '"') {
          i = ScanString(s, i, nullptr);
        } else if (c == '-' || IsDigit(c)) {
          i = ScanNumber(s, i);
        } else if (s.substr(i).starts_with("true") || s.substr(i).starts_with("null")) {
          i += 4;
        } else if (s.substr(i).starts_with("false")) {
          i += 5;
        } else {
          return false;
        }
        if (i == std::string_view::npos) return false;
        state = kAfter;
        continue;
      }
      case kKey: {
        i = SkipSpace(s, i);
        if (i >= s.size() || s[i] != '"') return false;
        i = ScanString(s, i, nullptr);
        if (i == std::string_view::npos) return false;
        i = SkipSpace(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        i = SkipSpace(s, i + 1);
        state = kValue;
        continue;
      }
      case kAfter: {
        i = SkipSpace(s, i);
        if (stack.empty()) return i == s.size();
        if (i >= s.size()) return false;
        char top = stack.back();
        if (s[i] == ',') {
          i = SkipSpace(s, i + 1);
          state = top == '{' ? kKey : kValue;
        } else if (s[i] == (top == '{' ? '}' : ']')) {
          i++;
          stack.pop_back();
        } else {
          return false;
        }
        continue;
      }
    }
  }
}

std::optional<std::string> DecodeString(std::string_view lit) {
  if (lit.empty() || lit[0] != '"') return std::nullopt;
  std::string out;
  // Comparing with the full length refuses npos and also a literal with bytes after its closing
  // quote.
  if (ScanString(lit, 0, &out) != lit.size()) return std::nullopt;
  return out;
}

std::string QuoteChar(std::string_view s) {
  // The longest text is '\U0010ffff', 12 characters plus the terminator.
  char buf[16];
  Rune r = DecodeRune(s);
  if (r.size == 0) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", s.empty() ? 0u : unsigned(uint8_t(s[0])));
    return buf;
  }
  if (base::IsPrint(r.r)) {
    std::string out = "'";
    if (r.r == '\'' || r.r == '\\') out += '\\';
    out.append(s.substr(0, r.size));
    out += '\'';
    return out;
  }
  if (r.r <= 0xffff) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", unsigned(r.r));
  } else {
    std::snprintf(buf, sizeof buf, "'\\U%08x'", unsigned(r.r));
  }
  return buf;
}

}  // namespace hujson::text
