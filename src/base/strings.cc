/*
 * Converts between text and quoted, escaped literals, and supplies the UTF-8 coding, printability
 * and HTML escaping around that. Quoting copies plain ASCII directly and sends other valid runes
 * from DecodeRune to AppendEscapedRune, which asks IsPrint whether to keep or escape them. Unquote
 * works the other way, with UnquoteChar eating the front of a shrinking view. Validation and
 * counting also rest on DecodeRune, whose kRuneError with size 1 means a bad byte, whereas a real
 * U+FFFD in the text has size 3. The functions share no mutable state.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstdint>

#include "base/encoding.h"

namespace base {

namespace {

// Inclusive ranges of printable runes.
struct RuneRange {
  char32_t lo, hi;
};
// IsPrint searches this table by bisection, so the ranges must be sorted by lo and must not
// overlap.
constexpr RuneRange kPrintRanges[] = {
#include "base/strings_print_table.inc"
};

// Appends r escaped for a literal delimited by quote.
void AppendEscapedRune(std::string& dst, char32_t r, char quote, bool ascii_only) {
  // This comes before the printable test because the quote and the backslash are themselves
  // printable and would be copied bare. The other kind of quote needs no escape and passes
  // through.
  if (r == char32_t(quote) || r == '\\') {
    dst += '\\';
    dst += char(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(dst, r);
    return;
  }
  switch (r) {
    case '\a':
      dst += "\\a";
      return;
    case '\b':
      dst += "\\b";
      return;
    case '\f':
      dst += "\\f";
      return;
    case '\n':
      dst += "\\n";
      return;
    case '\r':
      dst += "\\r";
      return;
    case '\t':
      dst += "\\t";
      return;
    case '\v':
      dst += "\\v";
      return;
    default:
      break;
  }
  // The value is at most 0x7f here, so r >> 4 stays a valid index of a hex digit.
  if (r < ' ' || r == 0x7f) {
    dst += "\\x";
    dst += kHexDigits[r >> 4];
    dst += kHexDigits[r & 15];
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  int digits = 8;
  if (r < 0x10000) {
    dst += "\\u";
    digits = 4;
  } else {
    dst += "\\U";
  }
  // Digits go out from the highest down: 0x2028 with digits = 4 uses shifts 12, 8, 4 and 0 and
  // writes 2, 0, 2, 8.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) dst += kHexDigits[(r >> shift) & 15];
}

// The result is -1 for a character that is not a hex digit, which must be tested before the value
// is cast to an unsigned type.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character or escape at the front of s, inside a literal delimited by quote.
// On success sets *value, *multibyte (the value is a rune to encode, not a byte) and advances s.
bool UnquoteChar(std::string_view& s, char quote, char32_t* value, bool* multibyte) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The outer quotes are already stripped, so a bare delimiter here would end the literal early
  // and is an error.
  if (c == static_cast<unsigned char>(quote)) return false;
  if (c >= 0x80) {
    // An invalid byte decodes to U+FFFD with size 1, so Unquote stores the three-byte replacement
    // character instead of the byte itself.
    DecodedRune d = DecodeRune(s);
    *value = d.rune;
    *multibyte = true;
    s.remove_prefix(size_t(d.size));
    return true;
  }
  *multibyte = false;
  if (c != '\\') {
    *value = c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  char e = s[1];
  // The backslash and the letter are dropped before the escape is judged, so on failure s may be
  // partly consumed and must not be used further.
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      *value = '\a';
      return true;
    case 'b':
      *value = '\b';
      return true;
    case 'f':
      *value = '\f';
      return true;
    case 'n':
      *value = '\n';
      return true;
    case 'r':
      *value = '\r';
      return true;
    case 't':
      *value = '\t';
      return true;
    case 'v':
      *value = '\v';
      return true;
    case '\\':
      *value = '\\';
      return true;
    case '\'':
    case '"':
      // Only the delimiter in use may be escaped: \' fails inside double quotes, and \" inside
      // single quotes.
      if (e != quote) return false;
      *value = char32_t(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      // Eight hex digits fill exactly 32 bits, so the shifts below cannot overflow v.
      char32_t v = 0;
      for (size_t i = 0; i < n; i++) {
        int h = Unhex(s[i]);
        if (h < 0) return false;
        v = (v << 4) | char32_t(h);
      }
      s.remove_prefix(n);
      if (e != 'x') {
        if (!ValidRune(v)) return false;
        *multibyte = true;
      }
      *value = v;
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // An octal escape has exactly three digits, the first of which is already in e.
      if (s.size() < 2) return false;
      char32_t v = char32_t(e - '0');
      for (size_t i = 0; i < 2; i++) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = (v << 3) | char32_t(s[i] - '0');
      }
      s.remove_prefix(2);
      // The value must fit one byte: \377 builds 3, 31, 255 and passes, while \400 reaches 256 and
      // fails.
      if (v > 255) return false;
      *value = v;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void AppendQuote(std::string& dst, std::string_view s, bool ascii_only) {
  // The 2 is for the enclosing quotes; escapes can still make the string grow beyond this.
  dst.reserve(dst.size() + s.size() + 2);
  dst += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    // Printable ASCII other than the quote and backslash is by far the common case.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      dst += char(c);
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // Size 1 tells an invalid byte from a genuine U+FFFD. Writing the byte as \xHH keeps its
    // value, so Unquote can restore it.
    if (d.size == 1 && d.rune == kRuneError) {
      dst += "\\x";
      dst += kHexDigits[c >> 4];
      dst += kHexDigits[c & 15];
    } else {
      AppendEscapedRune(dst, d.rune, '"', ascii_only);
    }
    s.remove_prefix(size_t(d.size));
  }
  dst += '"';
}

void AppendQuoteRune(std::string& dst, char32_t r, bool ascii_only) {
  // Replacing first lets the printable test see U+FFFD and not the invalid value.
  if (!ValidRune(r)) r = kRuneError;
  dst += '\'';
  AppendEscapedRune(dst, r, '\'', ascii_only);
  dst += '\'';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuote(out, s, true);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out;
  AppendQuoteRune(out, r);
  return out;
}

std::string QuoteRuneToASCII(char32_t r) {
  std::string out;
  AppendQuoteRune(out, r, true);
  return out;
}

Result<std::string> Unquote(std::string_view s) {
  // The length test also rejects a lone quote character, whose front and back are the same byte.
  if (s.size() < 2 || s.front() != s.back()) return Unexpected(ErrSyntax);
  char quote = s.front();
  s = s.substr(1, s.size() - 2);
  // Backslashes have no meaning between backquotes, so the text is copied without going through
  // UnquoteChar.
  if (quote == '`') {
    if (s.find('`') != std::string_view::npos) return Unexpected(ErrSyntax);
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return Unexpected(ErrSyntax);
  // This rejects only a raw line break; the escape \n is still two ordinary characters at this
  // point.
  if (s.find('\n') != std::string_view::npos) return Unexpected(ErrSyntax);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t v = 0;
    bool multibyte = false;
    if (!UnquoteChar(s, quote, &v, &multibyte)) return Unexpected(ErrSyntax);
    // Byte escapes from 0x80 to 0xFF must be stored as they are, since AppendRune would turn them
    // into two bytes.
    if (v < 0x80 || !multibyte) {
      out += char(v);
    } else {
      AppendRune(out, v);
    }
    // A rune literal holds exactly one character.
    if (quote == '\'' && !s.empty()) return Unexpected(ErrSyntax);
  }
  return out;
}

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(size_t(d.size));
    if (d.size > 1) {
      // Other multibyte runes are valid UTF-8 and taken as printable; a BOM is invisible.
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    // Only one-byte results get this far, so kRuneError here means invalid UTF-8; a real U+FFFD
    // was accepted above.
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7f) return false;
  }
  return true;
}

// Every failure on non-empty input reports size 1, so callers' loops always advance and try again
// at the next byte. Size 0 comes only from empty input, which those loops exclude.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The lead byte fixes the length and the allowed range of the second byte, which rules out
  // overlong forms, surrogates and values above U+10FFFF.
  int n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of values below 0x80.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    // After 0xE0, a second byte of 0xA0 gives the first value that needs three bytes, 0x800. After
    // 0xED, a limit of 0x9F stops at 0xD7FF, just below the surrogates.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    // In the same way, 0xF0 0x90 starts at 0x10000 and 0xF4 0x8F ends at 0x10FFFF.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < size_t(n)) return {kRuneError, 1};
  if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
  // Each continuation byte adds six bits: for E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
  r = (r << 6) | (b(1) & 0x3F);
  for (int i = 2; i < n; i++) {
    if (b(size_t(i)) < 0x80 || b(size_t(i)) > 0xBF) return {kRuneError, 1};
    r = (r << 6) | (b(size_t(i)) & 0x3F);
  }
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // ASCII was handled above, so size 1 can only mean an invalid byte.
    if (d.size == 1) return false;
    i += size_t(d.size);
  }
  return true;
}

int RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  // An invalid rune above 0xFFFF must also count as 3, to agree with what EncodeRune writes.
  if (!ValidRune(r) || r < 0x10000) return 3;
  return 4;
}

int EncodeRune(char* buf, char32_t r) {
  if (r < 0x80) {
    buf[0] = char(r);
    return 1;
  }
  if (r < 0x800) {
    buf[0] = char(0xC0 | (r >> 6));
    buf[1] = char(0x80 | (r & 0x3F));
    return 2;
  }
  // The replacement has to precede the size test, so that an invalid value of any magnitude takes
  // the three-byte branch.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    buf[0] = char(0xE0 | (r >> 12));
    buf[1] = char(0x80 | ((r >> 6) & 0x3F));
    buf[2] = char(0x80 | (r & 0x3F));
    return 3;
  }
  buf[0] = char(0xF0 | (r >> 18));
  buf[1] = char(0x80 | ((r >> 12) & 0x3F));
  buf[2] = char(0x80 | ((r >> 6) & 0x3F));
  buf[3] = char(0x80 | (r & 0x3F));
  return 4;
}

void AppendRune(std::string& dst, char32_t r) {
  if (r < 0x80) {
    dst += char(r);
    return;
  }
  char buf[kUTFMax];
  dst.append(buf, size_t(EncodeRune(buf, r)));
}

// A truncated sequence counts once per byte: 'a' followed by E2 82 gives 3.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    n++;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      i += size_t(DecodeRune(s.substr(i)).size);
    }
  }
  return n;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  // This finds the first range starting above r, so the range before it is the only one that can
  // contain r. If there is none before it, r lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const RuneRange& g) { return v < g.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  return r <= (it - 1)->hi;
}

// Working byte by byte is enough because the escaped characters are ASCII and never occur inside a
// multibyte UTF-8 sequence. Text that already holds an entity has its ampersand escaped again.
void AppendHTMLEscaped(std::string& dst, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        dst += "&amp;";
        break;
      case '\'':
        dst += "&#39;";
        break;
      case '<':
        dst += "&lt;";
        break;
      case '>':
        dst += "&gt;";
        break;
      case '"':
        dst += "&#34;";
        break;
      default:
        dst += c;
    }
  }
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  AppendHTMLEscaped(out, s);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes outside A to Z are returned unchanged, so non-ASCII letters match only when their bytes
  // are identical.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace base
