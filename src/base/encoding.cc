/*
 * Converts bytes to and from base64, base32 and hex text, writes and parses a short log form
 * holding 46 bits, and builds RFC 2047 encoded-words. The base64, base32 and hex encoders grow dst
 * first and then write through a raw pointer, so length formulas and write loops must agree. The
 * base64 and base32 decoders look characters up in tables built at compile time, while hex tests
 * ranges. Decoders append as they go and cut dst back to its starting length before returning an
 * error. The forms that return a value wrap the appending ones.
 */
#include "base/encoding.h"

#include "base/wgstring.h"

#include <array>
#include <cstring>

#include "base/format.h"

namespace base {

namespace {

constexpr char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStd32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

using DecodeTable = std::array<uint8_t, 256>;

// 0xff marks characters outside the alphabet; it cannot collide with a real value, as those stay
// below 64. Indexing through uint8_t keeps characters from 0x80 up from becoming negative indices
// where char is signed.
constexpr DecodeTable MakeTable(const char* alphabet, int n) {
  DecodeTable t{};
  for (auto& v : t) v = 0xff;
  for (int i = 0; i < n; i++) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr DecodeTable kStd64Table = MakeTable(kStd64, 64);
constexpr DecodeTable kURL64Table = MakeTable(kURL64, 64);
constexpr DecodeTable kStd32Table = MakeTable(kStd32, 32);

Error Corrupt64(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }
Error Corrupt32(size_t at) { return Errorf("illegal base32 data at input byte %d", at); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Appends to a byte vector or a string alike.
template <class Out>
void Put(Out& dst, uint8_t b) {
  dst.push_back(static_cast<typename Out::value_type>(b));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// base64

const Base64 Base64::Std(kStd64, true, false);
const Base64 Base64::URL(kURL64, true, false);
const Base64 Base64::RawStd(kStd64, false, false);
const Base64 Base64::RawURL(kURL64, false, false);

Base64 Base64::Strict() const { return Base64(alphabet_, pad_, true); }

// Padded output takes 4 characters for each started group of 3 bytes; raw output rounds the bit
// count up. For 4 bytes that is 8 padded and (32 + 5) / 6 = 6 raw.
size_t Base64::EncodedLen(size_t n) const { return pad_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }
// An upper bound for padded text, as '=' characters are counted like data: "Zg==" gives 3 here but
// decodes to one byte.
size_t Base64::DecodedLen(size_t n) const { return pad_ ? n / 4 * 3 : n * 6 / 8; }

// src must not view dst's own buffer, because the resize may move it.
void Base64::AppendEncode(std::string& dst, std::span<const uint8_t> src) const {
  size_t at = dst.size();
  dst.resize(at + EncodedLen(src.size()));
  char* out = dst.data() + at;
  const char* a = alphabet_;
  size_t i = 0, n = src.size();
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
    *out++ = a[v >> 18 & 63];
    *out++ = a[v >> 12 & 63];
    *out++ = a[v >> 6 & 63];
    *out++ = a[v & 63];
  }
  size_t rest = n - i;
  if (rest == 0) return;
  // One left-over byte fills two characters and two bytes fill three, the unused low bits being
  // zero. For "f" (0x66), v is 0x660000, whose top sextets are 25 and 32, giving "Zg" and, when
  // padded, "==".
  uint32_t v = uint32_t(src[i]) << 16;
  if (rest == 2) v |= uint32_t(src[i + 1]) << 8;
  *out++ = a[v >> 18 & 63];
  *out++ = a[v >> 12 & 63];
  if (rest == 2) {
    *out++ = a[v >> 6 & 63];
    if (pad_) *out++ = '=';
  } else if (pad_) {
    *out++ = '=';
    *out++ = '=';
  }
}

std::string Base64::Encode(std::span<const uint8_t> src) const {
  std::string s;
  AppendEncode(s, src);
  return s;
}

std::string Base64::Encode(std::string_view src) const {
  return Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
}

// Decodes quantum by quantum. Error offsets are those Go's decoder reports, including its
// counting of skipped newlines, so that texts match byte for byte.
template <class Out>
Error Base64::DecodeInto(Out& dst, std::string_view src) const {
  // Comparing pointers is enough: the private constructor is only given kStd64 or kURL64 here, and
  // Strict passes the same pointer on.
  const DecodeTable& table = alphabet_ == kStd64 ? kStd64Table : kURL64Table;
  const size_t n = src.size();
  const size_t keep = dst.size();
  // Three bytes per full quantum, plus room for a short last one.
  dst.reserve(keep + n / 4 * 3 + 3);
  auto fail = [&](size_t at) {
    dst.resize(keep);
    return Corrupt64(at);
  };
  size_t si = 0;
  for (;;) {
    uint8_t q[4] = {0, 0, 0, 0};
    int j = 0;
    int dlen = 4;
    bool last = false;
    size_t trailing = SIZE_MAX;  // offset of garbage after the padding
    while (j < 4) {
      if (si == n) {
        // The input ended between quanta, which is the normal end; an empty src also succeeds and
        // appends nothing.
        if (j == 0) return nullptr;
        // A single character holds 6 bits, too few for a byte, and the padded variants need a full
        // quantum. The offset goes back by the characters collected: Std reports "Zg" at 0.
        if (j == 1 || pad_) return fail(si - size_t(j));
        dlen = j;
        last = true;
        break;
      }
      char c = src[si++];
      uint8_t v = table[static_cast<uint8_t>(c)];
      if (v != 0xff) {
        q[j++] = v;
        continue;
      }
      if (IsNewline(c)) continue;
      // Without padding, '=' is refused like any other foreign character.
      if (c != '=' || !pad_) return fail(si - 1);
      if (j < 2) return fail(si - 1);
      // Newlines may separate the two '='. In "Zg=x" the error offset is 2, that of the first '=',
      // not of the x.
      if (j == 2) {  // a second '=' must follow
        while (si < n && IsNewline(src[si])) si++;
        if (si == n) return fail(n);
        if (src[si] != '=') return fail(si - 1);
        si++;
      }
      while (si < n && IsNewline(src[si])) si++;
      // Padding ends the text, so "Zg==Zg==" is refused with offset 4. The offset is only
      // remembered here, because the quantum's own bits are checked first.
      if (si < n) trailing = si;
      dlen = j;
      last = true;
      break;
    }
    // Missing characters count as zero bits, so a short quantum still lines up at the top of the
    // 24 bits.
    uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | q[3];
    uint8_t b0 = uint8_t(v >> 16), b1 = uint8_t(v >> 8), b2 = uint8_t(v);
    switch (dlen) {
      case 4:
        Put(dst, b0);
        Put(dst, b1);
        Put(dst, b2);
        break;
      case 3:
        // Three characters carry 18 bits for two bytes; the two spare bits land at the top of b2.
        if (strict_ && b2 != 0) return fail(si - 1);
        Put(dst, b0);
        Put(dst, b1);
        break;
      case 2:
        // Two characters carry 12 bits for one byte, with the four spare ones in b1. "Zh==" leaves
        // b1 = 0x10 and fails under Strict, while the lenient variants decode it to 0x66 just like
        // "Zg==".
        if (strict_ && (b1 != 0 || b2 != 0)) return fail(si - 2);
        Put(dst, b0);
        break;
    }
    // A strict error above takes precedence over this one. fail also removes the bytes just
    // appended.
    if (trailing != SIZE_MAX) return fail(trailing);
    if (last) return nullptr;
  }
}

Result<std::vector<uint8_t>> Base64::Decode(std::string_view src) const {
  std::vector<uint8_t> out;
  if (Error err = DecodeInto(out, src)) return Unexpected(err);
  return out;
}

Error Base64::AppendDecode(std::vector<uint8_t>& dst, std::string_view src) const {
  return DecodeInto(dst, src);
}

Error Base64::AppendDecode(std::string& dst, std::string_view src) const {
  return DecodeInto(dst, src);
}

// ---------------------------------------------------------------------------------------------
// base32

const Base32 Base32::Std(true);
const Base32 Base32::RawStd(false);

// One byte takes 8 characters padded and (8 + 4) / 5 = 2 raw.
size_t Base32::EncodedLen(size_t n) const { return pad_ ? (n + 4) / 5 * 8 : (n * 8 + 4) / 5; }
size_t Base32::DecodedLen(size_t n) const { return pad_ ? n / 8 * 5 : n * 5 / 8; }

void Base32::AppendEncode(std::string& dst, std::span<const uint8_t> src) const {
  const size_t at = dst.size();
  dst.resize(at + EncodedLen(src.size()));
  char* out = dst.data() + at;
  size_t i = 0, n = src.size();
  while (i < n) {
    uint8_t b[5] = {0, 0, 0, 0, 0};
    size_t take = std::min<size_t>(5, n - i);
    for (size_t k = 0; k < take; k++) b[k] = src[i + k];
    i += take;
    uint64_t v = uint64_t(b[0]) << 32 | uint64_t(b[1]) << 24 | uint64_t(b[2]) << 16 |
                 uint64_t(b[3]) << 8 | b[4];
    // Characters that carry bits of `take` input bytes.
    static constexpr int kChars[6] = {0, 2, 4, 5, 7, 8};
    // take is between 1 and 5, as the loop runs only while input remains.
    int chars = kChars[take];
    // Character k takes the five bits starting at bit 35 - 5k of the 40-bit block. For "f" (0x66)
    // the first two are 12 and 24, giving "MY".
    for (int k = 0; k < chars; k++) *out++ = kStd32[v >> (35 - 5 * k) & 31];
    if (pad_) out = std::fill_n(out, 8 - chars, '=');
  }
  dst.resize(size_t(out - dst.data()));
}

std::string Base32::Encode(std::span<const uint8_t> src) const {
  std::string s;
  AppendEncode(s, src);
  return s;
}

std::string Base32::Encode(std::string_view src) const {
  return Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
}

// Newlines are dropped first; error offsets count bytes of what remains, as Go's do.
Error Base32::AppendDecode(std::vector<uint8_t>& dst, std::string_view in) const {
  std::string src;
  src.reserve(in.size());
  for (char c : in) {
    if (!IsNewline(c)) src.push_back(c);
  }
  const size_t n = src.size();
  const size_t keep = dst.size();
  auto fail = [&](size_t at) {
    dst.resize(keep);
    return Corrupt32(at);
  };
  size_t pos = 0;
  bool end = false;
  while (pos < n && !end) {
    uint8_t q[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int dlen = 8;
    int j = 0;
    while (j < 8) {
      if (pos == n) {
        // Padded text must fill its last quantum; raw text may stop anywhere, and the switch below
        // decides how many bytes that yields.
        if (pad_) return fail(pos - size_t(j));
        dlen = j;
        end = true;
        break;
      }
      char c = src[pos++];
      size_t remaining = n - pos;
      // '=' counts as padding only after two data characters and with fewer than 8 characters
      // left. Elsewhere it falls through to the table lookup, which refuses it.
      if (pad_ && c == '=' && j >= 2 && remaining < 8) {
        // The j data characters, this '=' and the rest must reach 8. In "MY=====" j is 2 and 4
        // remain, so the error is reported at the end, offset 7.
        if (remaining + size_t(j) < 7) return fail(n);
        for (size_t k = 0; k < size_t(7 - j); k++) {
          if (remaining > k && src[pos + k] != '=') return fail(pos + k - 1);
        }
        dlen = j;
        end = true;
        // 3 or 6 characters hold no more whole bytes than 2 or 5 do, so no encoder stops there.
        if (dlen == 1 || dlen == 3 || dlen == 6) return fail(pos - 1);
        break;
      }
      uint8_t v = kStd32Table[static_cast<uint8_t>(c)];
      if (v == 0xff) return fail(pos - 1);
      q[j++] = v;
    }
    // Packs eight 5-bit values into five bytes, the casts dropping the bits that belong to the
    // byte before. "MY" is 12 and 24: 12 << 3 | 24 >> 2 = 0x66.
    uint8_t out[5] = {
        uint8_t(q[0] << 3 | q[1] >> 2), uint8_t(q[1] << 6 | q[2] << 1 | q[3] >> 4),
        uint8_t(q[3] << 4 | q[4] >> 1), uint8_t(q[4] << 7 | q[5] << 2 | q[6] >> 3),
        uint8_t(q[6] << 5 | q[7]),
    };
    int bytes;
    switch (dlen) {
      case 8:
        bytes = 5;
        break;
      case 7:
        bytes = 4;
        break;
      case 5:
        bytes = 3;
        break;
      case 4:
        bytes = 2;
        break;
      case 2:
        bytes = 1;
        break;
      default:
        bytes = 0;
        break;  // unpadded 1, 3 or 6 characters: nothing, as Go does
    }
    dst.insert(dst.end(), out, out + bytes);
  }
  return nullptr;
}

Result<std::vector<uint8_t>> Base32::Decode(std::string_view src) const {
  std::vector<uint8_t> out;
  if (Error err = AppendDecode(out, src)) return Unexpected(err);
  return out;
}

// ---------------------------------------------------------------------------------------------
// hex

void AppendHexEncode(std::string& dst, std::span<const uint8_t> src) {
  size_t at = dst.size();
  dst.resize(at + src.size() * 2);
  char* out = dst.data() + at;
  for (uint8_t b : src) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 15];
  }
}

std::string HexEncode(std::span<const uint8_t> src) {
  std::string s;
  AppendHexEncode(s, src);
  return s;
}

std::string HexEncode(std::string_view src) {
  return HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
}

namespace {

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as U+00XX, followed by the quoted character when it is printable (Latin-1 read).
Error InvalidHexByte(char c) {
  auto b = static_cast<uint8_t>(c);
  // Leaves out the control characters, the no-break space 0xa0 and the soft hyphen 0xad.
  bool printable = (b >= 0x20 && b < 0x7f) || (b >= 0xa1 && b != 0xad);
  if (!printable) return Errorf("encoding/hex: invalid byte: U+%04X", unsigned(b));
  std::string ch;
  if (b < 0x80) {
    ch.push_back(char(b));
  } else {
    // Latin-1 values from 0x80 up take two bytes in UTF-8: 0xe9 becomes 0xc3 0xa9.
    ch.push_back(char(0xc0 | b >> 6));
    ch.push_back(char(0x80 | (b & 0x3f)));
  }
  return Errorf("encoding/hex: invalid byte: U+%04X '%s'", unsigned(b), ch);
}

}  // namespace

Error AppendHexDecode(std::vector<uint8_t>& dst, std::string_view src) {
  const size_t keep = dst.size();
  dst.reserve(keep + src.size() / 2);
  // i is the index of a pair's second digit. With an odd length the loop ends at i == src.size(),
  // so src[i - 1] is the unpaired last character.
  size_t i = 1;
  for (; i < src.size(); i += 2) {
    int a = FromHex(src[i - 1]);
    int b = FromHex(src[i]);
    if (a < 0 || b < 0) {
      dst.resize(keep);
      return InvalidHexByte(a < 0 ? src[i - 1] : src[i]);
    }
    dst.push_back(uint8_t(a << 4 | b));
  }
  if (src.size() % 2 == 1) {
    dst.resize(keep);
    // A bad last character is reported ahead of the odd length.
    if (FromHex(src[i - 1]) < 0) return InvalidHexByte(src[i - 1]);
    return NewError("encoding/hex: odd length hex string");
  }
  return nullptr;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view src) {
  std::vector<uint8_t> out;
  if (Error err = AppendHexDecode(out, src)) return Unexpected(err);
  return out;
}

// ---------------------------------------------------------------------------------------------
// the log form of a key

namespace {

constexpr std::string_view kWGPrefix = "peer(";
constexpr std::string_view kEllipsis = "\u2026";
// Where the form's eight base64 characters stand.
constexpr size_t kWGAt[8] = {5, 6, 7, 8, 12, 13, 14, 15};

}  // namespace

// Uses the low 46 bits: 24 in the four characters before the ellipsis and 22 in the four after it.
// Higher bits are ignored. The returned view points into buf, so it lasts only as long as buf
// does.
std::string_view WireGuardStringOfBits(uint64_t bits, std::array<char, 24>& buf) {
  static_assert(kWireGuardStringLen <= sizeof(buf));
  char* o = buf.data();
  std::memcpy(o, kWGPrefix.data(), kWGPrefix.size());
  for (int i = 0; i < 4; i++) o[5 + i] = kStd64[(bits >> (40 - 6 * i)) & 63];
  // The ellipsis takes three bytes in UTF-8, at 9 to 11, which is why the second group starts at
  // 12.
  std::memcpy(o + 9, kEllipsis.data(), kEllipsis.size());
  o[12] = kStd64[(bits >> 16) & 63];
  o[13] = kStd64[(bits >> 10) & 63];
  o[14] = kStd64[(bits >> 4) & 63];
  // The last character's four bits sit above its two padding bits.
  o[15] = kStd64[(bits & 15) << 2];
  o[16] = ')';
  return std::string_view(o, kWireGuardStringLen);
}

std::optional<uint64_t> ParseWireGuardStringBits(std::string_view s) {
  // The length is tested first, so the fixed offsets used from here on lie inside s.
  if (s.size() != kWireGuardStringLen || !s.starts_with(kWGPrefix) ||
      s.substr(9, kEllipsis.size()) != kEllipsis || s[16] != ')') {
    return std::nullopt;
  }
  uint64_t v[8];
  for (int i = 0; i < 8; i++) {
    const uint8_t c = kStd64Table[static_cast<uint8_t>(s[kWGAt[i]])];
    if (c == 0xff) return std::nullopt;
    v[i] = c;
  }
  // Every key's form has the last character's padding bits zero.
  if (v[7] & 3) return std::nullopt;
  const uint64_t head = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
  // The last character gives only its upper four bits, so the tail is 22 bits wide, matching the
  // shift of head below.
  const uint64_t tail = v[4] << 16 | v[5] << 10 | v[6] << 4 | v[7] >> 2;
  return head << 22 | tail;
}

std::string QEncodeWords(std::string_view s) {
  constexpr std::string_view kOpen = "=?utf-8?q?", kClose = "?=";
  constexpr size_t kMaxWord = 75;
  std::string out, word;
  // Closes the current word. An empty word is skipped, so an empty s gives no output.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out.append(kOpen).append(word).append(kClose);
    word.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    // One UTF-8 sequence (or one stray byte) stays within one word.
    size_t n = 1;
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead >= 0xC0) {
      const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      // Stops early at the end of s or at a byte that is no continuation, so a truncated sequence
      // is encoded with the bytes it has.
      while (n < want && i + n < s.size() &&
             (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) {
        n++;
      }
    }
    std::string enc;
    for (size_t k = 0; k < n; k++) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
          c == '*' || c == '+' || c == '-' || c == '/') {
        enc.push_back(char(c));
      } else if (c == ' ') {
        enc.push_back('_');
      } else {
        enc.push_back('=');
        AppendHexByte(enc, c, true);
      }
    }
    // The markers take 12 of the 75 characters, leaving 63. A four-byte sequence encodes to at
    // most 12, so one unit fits in a fresh word.
    if (kOpen.size() + word.size() + enc.size() + kClose.size() > kMaxWord) flush();
    word += enc;
    i += n;
  }
  flush();
  return out;
}

}  // namespace base
