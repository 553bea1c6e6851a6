// Quoting of strings and runes in Go's literal syntax, and UTF-8 helpers.
//
// Quote escapes \a \b \f \n \r \t \v, backslash and the quote character; other control bytes
// become \xHH, invalid UTF-8 bytes \xHH, non-printable runes \uHHHH or \UHHHHHHHH. Printable
// Unicode (IsPrint) is kept as is, except by the ...ToASCII forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;  // the replacement character U+FFFD
inline constexpr char32_t kMaxRune = 0x10FFFF;  // the largest Unicode code point
inline constexpr int kUTFMax = 4;               // the most bytes one rune encodes to

// Unquote's error for text that is not a valid literal.
inline const Error& ErrSyntax = Sentinel("invalid syntax");

// s as a double-quoted literal.
std::string Quote(std::string_view s);
// As Quote, escaping every rune outside printable ASCII.
std::string QuoteToASCII(std::string_view s);
// r as a single-quoted rune literal; an invalid rune quotes as U+FFFD.
std::string QuoteRune(char32_t r);
// As QuoteRune, escaping every rune outside printable ASCII.
std::string QuoteRuneToASCII(char32_t r);
// Append forms of the above.
void AppendQuote(std::string& dst, std::string_view s, bool ascii_only = false);
void AppendQuoteRune(std::string& dst, char32_t r, bool ascii_only = false);

// The value of a double-quoted, single-quoted (one rune) or backquoted literal. Double and
// single quotes take the escapes \a \b \f \n \r \t \v \\ \' \" \xHH \ooo \uHHHH \UHHHHHHHH;
// a backquoted literal drops carriage returns. Errors: ErrSyntax.
Result<std::string> Unquote(std::string_view s);

// Reports whether s can be written as a backquoted literal unchanged: valid UTF-8 without
// control characters other than tab, without '`' and without a byte order mark.
bool CanBackquote(std::string_view s);

// Reports whether s is entirely valid UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);

struct DecodedRune {
  char32_t rune;  // kRuneError for empty or invalid input
  int size;       // bytes consumed: 0 for empty input, 1 for an invalid byte
};
// Decodes the first rune of s.
DecodedRune DecodeRune(std::string_view s);

// Reports whether r is a Unicode scalar value (at most kMaxRune and not a surrogate).
constexpr bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }
// The number of bytes r encodes to (3 for an invalid rune, which encodes as U+FFFD).
int RuneLen(char32_t r);
// Writes the UTF-8 form of r (U+FFFD when invalid) to buf, which holds kUTFMax bytes; returns
// the length.
int EncodeRune(char* buf, char32_t r);
// Appends the UTF-8 form of r (U+FFFD when invalid).
void AppendRune(std::string& dst, char32_t r);
// The number of runes in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Reports whether r is printable as Go's strconv.IsPrint defines it: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// Appends s with the HTML-special characters & ' < > " escaped (&amp; &#39; &lt; &gt; &#34;).
void AppendHTMLEscaped(std::string& dst, std::string_view s);
// s with the HTML-special characters escaped, as AppendHTMLEscaped.
std::string HTMLEscape(std::string_view s);

// Reports whether a and b are equal when ASCII letters are compared without case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
