#include "hujson/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <vector>

namespace hujson::text {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r, min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, r = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, r = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (size_t i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return {};
    r = (r << 6) | (b & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {};
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.size == 0) return false;
    i += r.size;
  }
  return true;
}

namespace {

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xc0 | (r >> 6));
    out += char(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += char(0xe0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3f));
    out += char(0x80 | (r & 0x3f));
  } else {
    out += char(0xf0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3f));
    out += char(0x80 | ((r >> 6) & 0x3f));
    out += char(0x80 | (r & 0x3f));
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 4 hex digits at s[i..]; -1 when they are not there.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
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
          if (r >= 0xd800 && r < 0xdc00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            int32_t lo = Hex4(s, i + 2);
            if (lo >= 0xdc00 && lo < 0xe000) {
              r = 0x10000 + ((r - 0xd800) << 10) + char32_t(lo - 0xdc00);
              i += 6;
            }
          }
          if (r >= 0xd800 && r < 0xe000) r = 0xfffd;
          if (out) AppendUTF8(*out, r);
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

// Format characters (Cf), spaces and separators other than U+0020 (Z*) and private-use
// characters (Co) are not printable; the C library counts them as printable.
bool ExcludedFromPrint(char32_t r) {
  static constexpr char32_t kRanges[][2] = {
      {0x00a0, 0x00a0},   {0x00ad, 0x00ad},    {0x0600, 0x0605},   {0x061c, 0x061c},
      {0x06dd, 0x06dd},   {0x070f, 0x070f},    {0x0890, 0x0891},   {0x08e2, 0x08e2},
      {0x1680, 0x1680},   {0x180e, 0x180e},    {0x2000, 0x200f},   {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},    {0x3000, 0x3000},   {0xe000, 0xf8ff},
      {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
      {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
      {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (const auto& rg : kRanges) {
    if (r >= rg[0] && r <= rg[1]) return true;
  }
  return false;
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return false;
  if (r < 0x7f) return true;
  if (ExcludedFromPrint(r)) return false;
  // Assigned graphic characters, from the C library's Unicode tables.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8 == locale_t(0)) return true;
  return iswprint_l(wint_t(r), utf8) != 0;
}

}  // namespace

bool ValidJSON(std::string_view s) {
  std::vector<char> stack;  // open containers: '{' or '['
  size_t i = SkipSpace(s, 0);
  enum { kValue, kKey, kAfter } state = kValue;
  for (;;) {
    switch (state) {
      case kValue: {
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '{' || c == '[') {
          i = SkipSpace(s, i + 1);
          char close = c == '{' ? '}' : ']';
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
  if (ScanString(lit, 0, &out) != lit.size()) return std::nullopt;
  return out;
}

std::string QuoteChar(std::string_view s) {
  char buf[16];
  Rune r = DecodeRune(s);
  if (r.size == 0) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", s.empty() ? 0u : unsigned(uint8_t(s[0])));
    return buf;
  }
  if (IsPrint(r.r)) {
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
