// Byte-to-text encodings: base64 (RFC 4648 standard and URL alphabets, padded or raw), hex and
// base32 (standard alphabet, padded or not).
//
// Decoding follows the rules of Go's encoding packages, error texts included: base64 and base32
// ignore '\r' and '\n' anywhere in the input and report "illegal base64 data at input byte N"
// ("illegal base32 data ..."); hex reports "encoding/hex: invalid byte: U+0067 'g'" and
// "encoding/hex: odd length hex string". The Append forms write to the end of dst and allocate
// only when dst must grow.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace base {

// A base64 or base32 variant: alphabet, padding and (base64 only) strictness.
class Base64 {
 public:
  // The standard alphabet with '=' padding (RFC 4648 section 4).
  static const Base64 Std;
  // The URL- and file-name-safe alphabet with '=' padding (RFC 4648 section 5).
  static const Base64 URL;
  // Std and URL without padding.
  static const Base64 RawStd;
  static const Base64 RawURL;

  // The same variant, rejecting encodings whose unused trailing bits are not zero.
  Base64 Strict() const;

  // Length of the encoding of n bytes, and the largest decoded length of n encoded bytes.
  size_t EncodedLen(size_t n) const;
  size_t DecodedLen(size_t n) const;

  std::string Encode(std::span<const uint8_t> src) const;
  std::string Encode(std::string_view src) const;
  void AppendEncode(std::string& dst, std::span<const uint8_t> src) const;
  Result<std::vector<uint8_t>> Decode(std::string_view src) const;
  // Appends the decoded bytes to dst; on error dst keeps its former contents.
  Error AppendDecode(std::vector<uint8_t>& dst, std::string_view src) const;
  Error AppendDecode(std::string& dst, std::string_view src) const;

 private:
  Base64(const char* alphabet, bool pad, bool strict)
      : alphabet_(alphabet), pad_(pad), strict_(strict) {}
  template <class Out>
  Error DecodeInto(Out& dst, std::string_view src) const;

  const char* alphabet_;
  bool pad_;
  bool strict_;
};

class Base32 {
 public:
  // The standard alphabet with '=' padding (RFC 4648 section 6), and without padding.
  static const Base32 Std;
  static const Base32 RawStd;

  size_t EncodedLen(size_t n) const;
  size_t DecodedLen(size_t n) const;

  std::string Encode(std::span<const uint8_t> src) const;
  std::string Encode(std::string_view src) const;
  void AppendEncode(std::string& dst, std::span<const uint8_t> src) const;
  Result<std::vector<uint8_t>> Decode(std::string_view src) const;
  Error AppendDecode(std::vector<uint8_t>& dst, std::string_view src) const;

 private:
  explicit Base32(bool pad) : pad_(pad) {}
  bool pad_;
};

// The hex digits, lower and upper case, for code that writes digits one at a time.
inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";
// Appends the two hex digits of b, lower case unless upper.
inline void AppendHexByte(std::string& dst, uint8_t b, bool upper = false) {
  const char* d = upper ? kHexDigitsUpper : kHexDigits;
  dst.push_back(d[b >> 4]);
  dst.push_back(d[b & 15]);
}

// Lower-case hex of src.
std::string HexEncode(std::span<const uint8_t> src);
std::string HexEncode(std::string_view src);
void AppendHexEncode(std::string& dst, std::span<const uint8_t> src);
// Decodes hex digits of either case.
Result<std::vector<uint8_t>> HexDecode(std::string_view src);
// Appends the decoded bytes to dst; on error dst keeps its former contents.
Error AppendHexDecode(std::vector<uint8_t>& dst, std::string_view src);

// s as RFC 2047 encoded-words with the charset utf-8 and the Q encoding ("=?utf-8?q?...?="),
// each word at most 75 characters and holding whole UTF-8 sequences, words separated by single
// spaces. Only letters, digits and "!*+-/" stay as they are; a space becomes "_". Empty for an
// empty s.
std::string QEncodeWords(std::string_view s);

}  // namespace base
