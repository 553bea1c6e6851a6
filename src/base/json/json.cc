/*
 * Checks, reads and writes JSON text. Validate accepts good input with one hand-written scan and
 * turns to RapidJSON only when that scan refuses, to word the error. The reading functions move
 * DecodeState::p over text they take as already validated, so that check has to come first. Their
 * failures are parked in the state, and FinishError makes one Error of them. Writer appends to a
 * string and uses need_comma_ to carry the separator from one item to the next. Decoder cuts a
 * stream into top-level values, keeping its scan position between calls, and does not check their
 * grammar.
 */
#include "base/json/json.h"

// RapidJSON's internal stack does arithmetic on its null initial pointer, which clang's
// pointer-overflow check flags though it is harmless; exempt those small inline helpers.
#if defined(__clang__) && !defined(RAPIDJSON_FORCEINLINE)
#define RAPIDJSON_FORCEINLINE __attribute__((no_sanitize("pointer-overflow")))
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/encoding.h"
#include "base/format.h"

namespace base::json {

namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8, decoded the way Go's utf8.DecodeRune does: a bad sequence is one invalid byte.

constexpr uint32_t kBadRune = 0xFFFD;

// Needs n of at least 1. A bad byte and a genuine U+FFFD both give kBadRune in *r, so callers tell
// them apart by the length: 1 for a bad byte, 3 for the encoded character.
inline size_t DecodeRune(const unsigned char* p, size_t n, uint32_t* r) {
  unsigned char b0 = p[0];
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  *r = kBadRune;
  if (b0 < 0x80) {
    *r = b0;
    return 1;
  }
  // 0x80 to 0xBF are continuation bytes with no lead, and 0xC0 and 0xC1 could only start an
  // overlong form of an ASCII character.
  if (b0 < 0xC2) return 1;
  if (b0 < 0xE0) {
    if (n < 2 || !cont(p[1])) return 1;
    *r = uint32_t(b0 & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    // The second byte has a narrower range after two leads: below 0xA0 after 0xE0 would be
    // overlong, and above 0x9F after 0xED would encode a surrogate (U+D800 to U+DFFF).
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (n < 3 || p[1] < lo || p[1] > hi || !cont(p[2])) return 1;
    *r = uint32_t(b0 & 0x0F) << 12 | uint32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    return 3;
  }
  if (b0 < 0xF5) {
    // Likewise, below 0x90 after 0xF0 would be overlong, and above 0x8F after 0xF4 would pass
    // U+10FFFF, the last code point.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return 1;
    *r = uint32_t(b0 & 0x07) << 18 | uint32_t(p[1] & 0x3F) << 12 | uint32_t(p[2] & 0x3F) << 6 |
         (p[3] & 0x3F);
    return 4;
  }
  return 1;
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      // Copied rather than read through a cast pointer, since p + i need not be aligned for a
      // uint64_t.
      std::memcpy(&w, p + i, 8);
      // The mask holds the top bit of each byte, so zero means that all eight are below 0x80.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      i++;
      continue;
    }
    uint32_t r;
    size_t k = DecodeRune(p + i, n - i, &r);
    if (r == kBadRune && k == 1) return false;
    i += k;
  }
  return true;
}

// Appends s with each invalid byte replaced by U+FFFD.
void AppendFixedUTF8(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    uint32_t r;
    size_t k = DecodeRune(p + i, n - i, &r);
    if (r == kBadRune && k == 1) {
      // One replacement is written per bad byte, not per bad sequence: E2 82 at the end of s gives
      // two of them.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.data() + i, k);
    }
    i += k;
  }
}

// Tells which ASCII bytes AppendQuoted may copy as they are. The tables stop at 127, so bytes from
// 0x80 up must be sent through DecodeRune and not looked up here.
struct SafeTable {
  bool html[128];
  bool plain[128];
  constexpr SafeTable() : html(), plain() {
    for (int c = 0; c < 128; c++) {
      plain[c] = c >= 0x20 && c != '"' && c != '\\';
      html[c] = plain[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the JSON number at the start of s, or 0 when s does not start with one.
size_t ScanNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') i++;
  if (!digit(i)) return 0;
  // A leading zero ends the integer part, so "012" gives 1 and the caller finds "12" left over.
  // Callers must therefore look at what follows the number.
  if (s[i] == '0') {
    i++;
  } else {
    while (digit(i)) i++;
  }
  if (i < n && s[i] == '.') {
    // A point or an exponent without digits spoils the whole number: "1." and "1e+" give 0, not
    // the length of the "1".
    if (!digit(i + 1)) return 0;
    i++;
    while (digit(i)) i++;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < n && (s[j] == '+' || s[j] == '-')) j++;
    if (!digit(j)) return 0;
    i = j;
    while (digit(i)) i++;
  }
  return i;
}

// ---------------------------------------------------------------------------------------------
// The parser: RapidJSON's iterative (heap-stacked) reader over a bounded input.

struct InStream {
  using Ch = char;
  // Reading stops at end instead of relying on a terminator: from there on Peek and Take give '\0'
  // and p stays put. The Put functions are stubs because kParseFlags does not ask for parsing in
  // place, the mode in which the reader writes back.
  const char* begin;
  const char* p;
  const char* end;
  Ch Peek() const { return p < end ? *p : '\0'; }
  Ch Take() { return p < end ? *p++ : '\0'; }
  size_t Tell() const { return size_t(p - begin); }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }
};

// The iterative flag keeps nesting off the call stack. Stopping when done leaves text after the
// value to RunParser, and numbers arrive as text through RawNumber, not converted.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

// Numbers that RapidJSON refuses as too big (valid JSON all the same) are blanked to "0   " in a
// copy of the input before a second pass; their true lengths are kept here, in input order.
struct BigNumbers {
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length
  size_t next = 0;
  uint32_t LengthAt(uint32_t off, uint32_t len) {
    while (next < spans.size() && spans[next].first < off) next++;
    if (next < spans.size() && spans[next].first == off) return spans[next].second;
    return len;
  }
};

struct DepthCounter {
  // Open counts before it compares, so with max_depth 2 the third nested container is refused. A
  // false from Open makes the reader stop with a general termination code, and exceeded is what
  // lets ParseErrorText name the real cause.
  int depth = 0;
  int max_depth;
  bool exceeded = false;
  bool Open() {
    if (++depth > max_depth) {
      exceeded = true;
      return false;
    }
    return true;
  }
  void Close() { depth--; }
};

// Accepts every event, as the grammar is the reader's business, and adds only the depth limit.
struct CheckHandler {
  DepthCounter depth;
  bool Null() { return true; }
  bool Bool(bool) { return true; }
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }
  bool String(const char*, rapidjson::SizeType, bool) { return true; }
  bool Key(const char*, rapidjson::SizeType, bool) { return true; }
  bool StartObject() { return depth.Open(); }
  // Close returns nothing, so the comma operator supplies the true that tells the reader to go on.
  bool EndObject(rapidjson::SizeType) { return depth.Close(), true; }
  bool StartArray() { return depth.Open(); }
  bool EndArray(rapidjson::SizeType) { return depth.Close(), true; }
};

std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  // The cast to unsigned char comes first because a negative char would be sign-extended: byte
  // 0xE9 must print as '\xe9', not as ffffffe9.
  return Sprintf("'\\x%02x'", unsigned(static_cast<unsigned char>(c)));
}

Error Syntax(std::string msg, size_t off) { return MakeError<SyntaxError>(std::move(msg), off); }

// off indexes in, and base is where in starts within the caller's larger text, so reported offsets
// are base + off. The depth flag is tested first because the code says nothing of depth, and the
// end of input before in[off] is read.
Error ParseErrorText(rapidjson::ParseErrorCode code, std::string_view in, size_t off, size_t base,
                     bool depth_exceeded) {
  using namespace rapidjson;
  if (depth_exceeded) return Syntax("exceeded max depth", base + off);
  if (off >= in.size()) return Syntax("unexpected end of JSON input", base + in.size());
  std::string c = QuoteChar(in[off]);
  std::string what;
  switch (code) {
    case kParseErrorObjectMissName:
      what = " looking for beginning of object key string";
      break;
    case kParseErrorObjectMissColon:
      what = " after object key";
      break;
    case kParseErrorObjectMissCommaOrCurlyBracket:
      what = " after object key:value pair";
      break;
    case kParseErrorArrayMissCommaOrSquareBracket:
      what = " after array element";
      break;
    case kParseErrorStringEscapeInvalid:
      // The byte at off picks the wording: below 0x20 it is a raw control character in the string,
      // otherwise a wrong letter after a backslash.
      what = static_cast<unsigned char>(in[off]) < 0x20 ? " in string literal"
                                                        : " in string escape code";
      break;
    case kParseErrorStringUnicodeEscapeInvalidHex:
      what = " in \\u hexadecimal character escape";
      break;
    case kParseErrorStringUnicodeSurrogateInvalid:
      return Syntax("invalid surrogate pair in string", base + off);
    case kParseErrorStringMissQuotationMark:
    case kParseErrorStringInvalidEncoding:
      what = " in string literal";
      break;
    case kParseErrorNumberMissFraction:
      what = " after decimal point in numeric literal";
      break;
    case kParseErrorNumberMissExponent:
      what = " in exponent of numeric literal";
      break;
    default:
      what = " looking for beginning of value";
      break;
  }
  return Syntax("invalid character " + c + what, base + off);
}

// Runs the reader over input with handler; checks that only whitespace follows the value.
template <class H>
Error RunParser(std::string_view parse_in, std::string_view orig, size_t base, H& handler,
                InStream& is, const DepthCounter& depth, rapidjson::ParseErrorCode* code_out) {
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kParseFlags>(is, handler);
  // Stored on success too, so a caller may read the code whatever the outcome.
  if (code_out) *code_out = r.Code();
  if (r.IsError()) {
    return ParseErrorText(r.Code(), orig, r.Offset(), base, depth.exceeded);
  }
  // The reader stops right after the value, so Tell() is where trailing text begins.
  size_t i = is.Tell();
  while (i < parse_in.size() && IsSpace(parse_in[i])) i++;
  if (i < parse_in.size()) {
    // The message quotes orig, not parse_in, since the latter may be the blanked copy. Both have
    // the same length, so i fits either.
    return Syntax("invalid character " + QuoteChar(orig[i]) + " after top-level value", base + i);
  }
  return nullptr;
}

// A copy of in with every valid number blanked to "0" and spaces; returns their spans.
std::string BlankNumbers(std::string_view in, BigNumbers* big) {
  // The copy keeps the length of the input, so offsets found in it hold for the original text as
  // well.
  std::string out(in);
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '"') {
      // Strings are stepped over so that digits inside them stay. A backslash takes the next byte
      // along, which keeps \" from ending the string early.
      i++;
      while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
      i++;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t n = ScanNumber(in.substr(i));
      if (n == 0) return out;  // leave the rest for the parser to refuse
      big->spans.emplace_back(uint32_t(i), uint32_t(n));
      // "-12.5e3" becomes a zero and six spaces: still one valid value, with whitespace after it
      // that the grammar allows.
      out[i] = '0';
      for (size_t k = 1; k < n; k++) out[i + k] = ' ';
      i += n;
    } else {
      i++;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Validation and reading

namespace {

// Bytes that end a run of plain string text: the quote, the backslash and control characters.
struct SpecialTable {
  bool t[256];
  constexpr SpecialTable() : t() {
    for (int c = 0; c < 0x20; c++) t[c] = true;
    t[int('"')] = t[int('\\')] = true;
  }
};
constexpr SpecialTable kSpecial;

// The first byte at or after q that ends plain string text, or end; sets *high when a byte
// from 0x80 up may have been passed (it may also be set for bytes past the one returned).
inline const char* FindSpecial(const char* q, const char* end, bool* high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  int hi = 0;
  // Whole blocks of 16 only, so the load never reads past end; what remains goes to the byte loop
  // below.
  while (end - q >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // SSE2 has no unsigned byte comparison, so control characters are found by a maximum: max(v,
    // 0x1f) equals 0x1f just for bytes up to 0x1f.
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    // The mask collects the top bit of each byte, which is set for 0x80 and above. It covers the
    // whole block, including bytes after the special one.
    hi |= _mm_movemask_epi8(v);
    if (int mask = _mm_movemask_epi8(m)) {
      if (hi) *high = true;
      // Bit k of the mask stands for byte k, so the lowest set bit is the first special byte: mask
      // 0x28 gives q + 3.
      return q + __builtin_ctz(unsigned(mask));
    }
    q += 16;
  }
  if (hi) *high = true;
#endif
  // Handles the last bytes of the text, or all of it where SSE2 is not available.
  for (; q < end; q++) {
    unsigned char c = static_cast<unsigned char>(*q);
    if (kSpecial.t[c]) return q;
    if (c >= 0x80) *high = true;
  }
  return end;
}

// The value of four hex digits at h, or -1.
inline int Hex4(const char* h) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    char c = h[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Both tests take an int so that the -1 Hex4 returns for bad digits falls outside either range.
inline bool IsHighSurrogate(int cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
inline bool IsLowSurrogate(int cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The byte a one-letter escape stands for, or 0.
inline char SimpleEscape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
  }
  // 0 can mean "no such escape" because none of the one-letter escapes stands for a NUL byte. The
  // letter u also ends here, so callers handle it first.
  return 0;
}

// Moves past the string whose opening quote is at p; false when it is not a valid literal.
bool ScanString(const char*& p, const char* end) {
  // p moves only on success. Invalid UTF-8 is not refused: high is ignored here, and ReadString
  // replaces the bad bytes later.
  const char* q = p + 1;
  bool high = false;
  for (;;) {
    q = FindSpecial(q, end, &high);
    if (q == end) return false;
    if (*q == '"') {
      p = q + 1;
      return true;
    }
    if (*q != '\\' || end - q < 2) return false;  // a control character or a cut escape
    if (q[1] != 'u') {
      if (!SimpleEscape(q[1])) return false;
      q += 2;
      continue;
    }
    // Six bytes are the backslash, the u and four digits. A cut escape counts as bad digits.
    int cp = end - q >= 6 ? Hex4(q + 2) : -1;
    if (cp < 0) return false;
    q += 6;
    if (IsHighSurrogate(cp)) {
      // A high surrogate must be followed by an escaped low one.
      int lo = end - q >= 6 && q[0] == '\\' && q[1] == 'u' ? Hex4(q + 2) : -1;
      // lo is -1 when no second escape follows, and that fails this test too.
      if (!IsLowSurrogate(lo)) return false;
      q += 6;
    }
  }
}

// Past the string whose opening quote is at p (valid input), or end.
const char* SkipString(const char* p, const char* end) {
  bool high = false;
  const char* q = p + 1;
  for (;;) {
    q = FindSpecial(q, end, &high);
    if (q == end) return end;
    if (*q == '"') return q + 1;
    q += end - q >= 2 ? 2 : 1;
  }
}

// Past the closing quote of a string whose text starts at q, or null when the input ends first;
// then *resume is where a scan of longer input goes on (a cut escape starts again at its
// backslash). A backslash takes the byte after it along; nothing else is checked here.
const char* StringEnd(const char* q, const char* end, const char** resume) {
  bool high = false;
  for (;;) {
    q = FindSpecial(q, end, &high);
    if (q == end) break;
    if (*q == '"') return q + 1;
    if (*q != '\\') {
      // A raw control character also stops FindSpecial but does not end a string, so it is passed
      // over.
      q++;
      continue;
    }
    // Only the backslash has arrived. q stays on it, so that the escape is seen whole once more
    // input is there.
    if (end - q < 2) break;
    q += 2;
  }
  *resume = q;
  return nullptr;
}

// Appends code point cp in UTF-8 (surrogates too, which the UTF-8 check then replaces).
void AppendUTF8(std::string& out, uint32_t cp) {
  // Each branch puts the high bits in the lead byte and six bits in each byte after it: 0x20AC
  // gives E2 82 AC.
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | cp >> 6));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | cp >> 12));
    out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | cp >> 18));
    out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

bool MatchLiteral(const char*& p, const char* end, std::string_view lit) {
  // The length is compared first so that memcmp stays inside the input. What follows is not looked
  // at: "truex" matches, and the caller then stumbles on the x.
  if (size_t(end - p) < lit.size() || std::memcmp(p, lit.data(), lit.size()) != 0) return false;
  p += lit.size();
  return true;
}

}  // namespace

namespace detail {

// Tells whether input is one valid JSON value with optional whitespace around it. The outer loop
// reads the start of a value, and the inner one handles what follows it, going back for another
// value after a comma. With counts given, arrays are listed in the order in which they open. After
// a false result counts may hold unfinished entries with n still 0.
bool Scan(std::string_view input, int max_depth, std::vector<ArrayCount>* counts) {
  struct Level {
    bool object;
    uint32_t slot;  // of the array's entry in counts
    uint32_t commas;
  };
  // Nesting lives in a small inline stack, spilling to the heap only for deep input.
  Level small[64];
  std::vector<Level> big;
  Level* stack = small;
  size_t cap = 64, depth = 0;
  const char* const b = input.data();
  const char* const e = b + input.size();
  const char* p = b;
  auto ws = [&] {
    while (p < e && IsSpace(*p)) p++;
  };
  // Reads a member's key up to and including the colon. It runs after '{' and after each comma in
  // an object, which is why {"a":1,} is refused.
  auto key = [&] {
    ws();
    if (p == e || *p != '"' || !ScanString(p, e)) return false;
    ws();
    if (p == e || *p != ':') return false;
    p++;
    return true;
  };
  auto close = [&](uint32_t elements) {
    // The popped level can still be read through this reference, because popping only lowers depth
    // and leaves the storage alone.
    const Level& top = stack[--depth];
    if (top.object || !counts) return;
    // An array of fewer than two elements is dropped from counts if it is the last entry.
    // Otherwise it has to stay, since removing it would shift the slots after it: in [[1],2] the
    // inner array goes, while in [[1,2]] the outer one stays with n = 1.
    if (elements < 2 && top.slot + 1 == counts->size()) {
      counts->pop_back();
    } else {
      (*counts)[top.slot].n = elements;
    }
  };
  for (;;) {
    // A value starts here.
    ws();
    if (p == e) return false;
    const char c = *p;
    if (c == '{' || c == '[') {
      if (int(depth) >= max_depth) return false;
      if (depth == cap) {
        // The first spill copies the 64 inline levels; later growth relies on resize to keep the
        // contents. stack is set again each time because resize may move the storage.
        if (stack == small) big.assign(small, small + cap);
        cap *= 2;
        big.resize(cap);
        stack = big.data();
      }
      uint32_t slot = 0;
      if (c == '[' && counts) {
        slot = uint32_t(counts->size());
        // Entered at the opening bracket, with its offset, so that an outer array comes before the
        // arrays inside it. close fills in the count.
        counts->push_back(ArrayCount{uint32_t(p - b), 0});
      }
      stack[depth++] = Level{c == '{', slot, 0};
      p++;
      ws();
      // An empty container is closed here with 0 elements, because the count by commas below would
      // make it 1.
      if (p < e && *p == (c == '{' ? '}' : ']')) {
        p++;
        close(0);
      } else if (c == '{') {
        if (!key()) return false;
        // Goes back to read the member's value, which may itself be a container.
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      if (!ScanString(p, e)) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!MatchLiteral(p, e, c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
    } else {
      // Anything else has to be a number, and this is also what refuses a stray delimiter: in [1,]
      // the ']' is tried as a value and gives 0.
      size_t n = ScanNumber(std::string_view(p, size_t(e - p)));
      if (n == 0) return false;
      p += n;
    }
    // A value ended: close containers until a separator leads to the next value.
    for (;;) {
      ws();
      // The outermost value has ended, so with whitespace skipped nothing may be left.
      if (depth == 0) return p == e;
      if (p == e) return false;
      Level& top = stack[depth - 1];
      if (*p == ',') {
        p++;
        if (top.object && !key()) return false;
        top.commas++;
        break;
      }
      if (*p != (top.object ? '}' : ']')) return false;
      p++;
      // Separators are counted, not elements, and a container that is not empty has one more
      // element than it has commas.
      close(top.commas + 1);
    }
  }
}

Error ReferenceCheck(std::string_view input, size_t base, const DecodeOptions& opts) {
  // The second limit holds whatever max_bytes says, since BigNumbers keeps offsets and lengths as
  // uint32_t.
  if (input.size() > opts.max_bytes || input.size() > UINT32_MAX / 2) {
    return Syntax("input too large", base);
  }
  InStream is{input.data(), input.data(), input.data() + input.size()};
  CheckHandler h{DepthCounter{0, opts.max_depth}};
  rapidjson::ParseErrorCode code;
  // h.depth is passed by reference next to its handler, so RunParser sees the exceeded flag as the
  // parse left it.
  Error err = RunParser(input, input, base, h, is, h.depth, &code);
  // Success and every other error stand as they are; just this one code may come from valid JSON.
  if (!err || code != rapidjson::kParseErrorNumberTooBig) return err;
  // Numbers too big for the reader are still valid: check again with them blanked.
  BigNumbers big;
  std::string blanked = BlankNumbers(input, &big);
  // bis points into blanked, which has to stay alive and unchanged through the second run.
  InStream bis{blanked.data(), blanked.data(), blanked.data() + blanked.size()};
  CheckHandler bh{DepthCounter{0, opts.max_depth}};
  // The blanked text is parsed, but input is passed for the messages, so they quote the bytes the
  // caller gave.
  err = RunParser(blanked, input, base, bh, bis, bh.depth, &code);
  if (err && code == rapidjson::kParseErrorNumberTooBig) return Syntax("invalid number", base);
  return err;
}

// Good input costs a single pass. counts may be null when array lengths are not wanted.
Error Validate(std::string_view input, size_t base, const DecodeOptions& opts,
               std::vector<ArrayCount>* counts) {
  // Tested before Scan because that stores array offsets as uint32_t.
  if (input.size() > opts.max_bytes || input.size() > UINT32_MAX / 2) {
    return Syntax("input too large", base);
  }
  if (Scan(input, opts.max_depth, counts)) return nullptr;
  // The reference reader words the error.
  if (Error err = ReferenceCheck(input, base, opts)) return err;
  // A refusal by Scan is final, even if the reader finds nothing wrong with the text.
  return Syntax("invalid input", base);
}

// st.p must be on the opening quote of validated text and ends up past the closing one. The result
// points either into the input or into *scratch, so it must be copied before scratch is used
// again.
std::string_view ReadString(DecodeState& st, std::string* scratch) {
  const char* const s = st.p + 1;
  const char* const end = st.end;
  bool high = false;
  const char* q = FindSpecial(s, end, &high);
  if (q < end && *q == '"') {
    st.p = q + 1;
    std::string_view text(s, size_t(q - s));
    // The usual case copies nothing. Text without a byte from 0x80 up is ASCII, so the UTF-8 check
    // is skipped.
    if (!high || ValidUTF8(text)) return text;
    scratch->clear();
    AppendFixedUTF8(*scratch, text);
    return *scratch;
  }
  std::string& out = *scratch;
  // An escape was met: keep the plain text before it and decode the rest piece by piece. assign
  // also drops what an earlier call left in the buffer.
  out.assign(s, size_t(q - s));
  while (q < end && *q != '"') {
    if (*q == '\\' && end - q >= 2 && q[1] != 'u') {
      // SimpleEscape gives 0 for an unknown letter, which validated input does not contain.
      out.push_back(SimpleEscape(q[1]));
      q += 2;
    } else if (*q == '\\' && end - q >= 6 && Hex4(q + 2) >= 0) {
      int cp = Hex4(q + 2);
      q += 6;
      if (IsHighSurrogate(cp) && end - q >= 6 && q[0] == '\\' && q[1] == 'u' &&
          IsLowSurrogate(Hex4(q + 2))) {
        // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
        // 0x10000 makes it U+1F600.
        cp = ((cp - 0xD800) << 10 | (Hex4(q + 2) - 0xDC00)) + 0x10000;
        q += 6;
      }
      AppendUTF8(out, uint32_t(cp));
    } else {
      // The search starts at q + 1 so that each round takes at least one byte, even when q is on a
      // special byte that no branch above took.
      const char* r = FindSpecial(q + 1, end, &high);
      out.append(q, size_t(r - q));
      q = r;
    }
  }
  st.p = q < end ? q + 1 : end;
  // Checked whatever high says, because a surrogate written from an escape is invalid UTF-8 even
  // when the input was pure ASCII.
  if (!ValidUTF8(out)) {
    // A second string is needed, as the source of the repair is out itself.
    std::string fixed;
    AppendFixedUTF8(fixed, out);
    out = std::move(fixed);
  }
  return out;
}

// Returns the number as a view of the input, exactly as written; converting it is left to the
// caller.
std::string_view ReadNumber(DecodeState& st) {
  size_t n = ScanNumber(std::string_view(st.p, size_t(st.end - st.p)));
  if (n == 0 && st.p < st.end) n = 1;  // not after validation; keeps the reader moving
  std::string_view text(st.p, n);
  st.p += n;
  return text;
}

void SkipValue(DecodeState& st) {
  const char* p = st.p;
  const char* const end = st.end;
  if (p == end) return;
  if (*p == '"') {
    st.p = SkipString(p, end);
    return;
  }
  if (*p == '{' || *p == '[') {
    // Brackets are counted without matching their kinds, which is enough for validated text.
    // Strings are skipped whole so that a bracket inside one does not count.
    int depth = 0;
    while (p < end) {
      char c = *p;
      if (c == '"') {
        p = SkipString(p, end);
        continue;
      }
      if (c == '{' || c == '[') {
        depth++;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        st.p = p + 1;
        return;
      }
      p++;
    }
    st.p = end;
    return;
  }
  while (p < end && !IsSpace(*p) && *p != ',' && *p != ']' && *p != '}') p++;
  st.p = p;
}

// Returns false, as the other error functions here do, so that a reader can record the error and
// leave in one return statement.
bool Malformed(DecodeState& st) {
  return SetError(st, Syntax("malformed input", st.base + size_t(st.p - st.begin)));
}

std::string_view KindLabel(char c) {
  switch (c) {
    case 'n':
      return "null";
    case 't':
    case 'f':
      return "bool";
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
  }
  // Every other first byte counts as a number, which covers the digits and the minus sign.
  return "number";
}

bool TypeError(DecodeState& st, std::string type, std::string value, Error cause) {
  auto e = std::make_unique<UnmarshalTypeError>();
  // An empty value asks for the label of whatever is at st.p, and the offset comes from there too.
  // So this must be called before the value has been read or skipped.
  e->value = value.empty() ? std::string(KindLabel(st.Peek())) : std::move(value);
  e->type = std::move(type);
  e->offset = st.base + size_t(st.p - st.begin);
  e->cause = std::move(cause);
  // Kept apart from st.err and typed, because FinishError still has to fill in the field.
  st.type_err = std::move(e);
  return false;
}

bool SetError(DecodeState& st, Error err) {
  st.err = std::move(err);
  return false;
}

bool DepthError(DecodeState& st) {
  return SetError(st, Syntax("exceeded max depth", st.base + size_t(st.p - st.begin)));
}

bool UnknownField(DecodeState& st, std::string_view key) {
  return SetError(st, Errorf("json: unknown field %q", key));
}

bool StringTagError(DecodeState& st, std::string_view inner, std::string type) {
  return SetError(st, Errorf("json: invalid use of ,string struct tag, trying to unmarshal %q "
                             "into %s at offset %d",
                             inner, type, st.base + size_t(st.p - st.begin)));
}

Error MarshalerError(std::string type, Error err) {
  return Errorf("json: error calling MarshalJSON for type %s: %w", type, err);
}

Error FinishError(DecodeState& st) {
  // A type error takes precedence over st.err. The last text covers a decoder that returned false
  // without recording anything.
  if (!st.type_err) return st.err ? st.err : NewError("json: decoding failed");
  // With no record name the leading dot is cut: path ".a.b" gives "a.b", while record "T" gives
  // "T.a.b".
  std::string field = st.record.empty() && !st.path.empty() && st.path[0] == '.'
                          ? st.path.substr(1)
                          : st.record + st.path;
  st.type_err->field = std::move(field);
  // The error is moved out of the state, so this can deliver it once only.
  return Error(std::shared_ptr<const ErrorBase>(std::move(st.type_err)));
}

std::string QuoteKey(std::string_view key, bool escape_html) {
  std::string s;
  AppendQuoted(s, key, escape_html);
  s.push_back(':');
  return s;
}

// Returns the indexes of the keys that win: the one at the least depth, if no other shares that
// depth. Keys a, a, b at depths 1, 0, 0 keep indexes 1 and 2. Two equal keys at the least depth
// cancel out and also hide any deeper one.
std::vector<size_t> ResolveFields(const std::vector<std::string_view>& keys,
                                  const std::vector<int>& depths) {
  std::vector<size_t> kept;
  for (size_t i = 0; i < keys.size(); i++) {
    int best = depths[i];
    int at_best = 0;
    for (size_t j = 0; j < keys.size(); j++) {
      if (keys[j] != keys[i]) continue;
      if (depths[j] < best) {
        best = depths[j];
        at_best = 0;
      }
      if (depths[j] == best) at_best++;
    }
    if (depths[i] == best && at_best == 1) kept.push_back(i);
  }
  return kept;
}

int FindKey(const std::string_view* keys, size_t n, std::string_view key, size_t hint) {
  // Keys mostly come in declaration order, some left out: look from the hint on first.
  for (size_t i = hint; i < n; i++) {
    if (keys[i] == key) return int(i);
  }
  // Then the keys before the hint. The test against n allows for a hint past the end.
  for (size_t i = 0; i < hint && i < n; i++) {
    if (keys[i] == key) return int(i);
  }
  // Letter case is ignored only after every exact comparison has failed, so an exact match wins
  // wherever it stands. Just A to Z are folded, and the first match is taken.
  for (size_t i = 0; i < n; i++) {
    std::string_view k = keys[i];
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t j = 0; j < k.size() && eq; j++) {
      char a = k[j], b = key[j];
      if (a >= 'A' && a <= 'Z') a = char(a + 32);
      if (b >= 'A' && b <= 'Z') b = char(b + 32);
      eq = a == b;
    }
    if (eq) return int(i);
  }
  return -1;
}

bool DecodeValue(DecodeState& st, Value& v) {
  // The function calls itself for each nested value, so the stack is checked on entry.
  if (StackExhausted(st)) return DepthError(st);
  switch (st.Peek()) {
    case 'n':
      v = Value();
      // The first letter settles the literal, and its length is added unchecked. This relies on
      // the input having been validated.
      st.p += 4;
      return true;
    case 't':
      v = Value(true);
      st.p += 4;
      return true;
    case 'f':
      v = Value(false);
      st.p += 5;
      return true;
    case '"':
      // The view may point into st.scratch, which the next string overwrites, so the text is
      // copied.
      v = Value(std::string(ReadString(st, &st.scratch)));
      return true;
    case '[': {
      Value::Array arr;
      if (size_t n = st.ArrayLen()) arr.reserve(n);
      // Elements are decoded in place in arr, and v is assigned only once all have succeeded, so a
      // failure here leaves v as it was.
      if (!ForEachElement(st, [&](size_t) { return DecodeValue(st, arr.emplace_back()); })) {
        return false;
      }
      v = Value(std::move(arr));
      return true;
    }
    case '{': {
      Value::Object obj;
      // Keys get a buffer of their own at each level, because the values decoded inside the loop
      // reuse st.scratch.
      std::string kbuf;
      bool ok = ForEachMember(st, &kbuf, [&](std::string_view key, const char*) {
        Value& slot = obj[std::string(key)];
        // A repeated key finds its earlier value here and starts afresh, so the last one wins.
        slot = Value();
        return DecodeValue(st, slot);
      });
      if (!ok) return false;
      v = Value(std::move(obj));
      return true;
    }
    default:
      // The number keeps its text, so no precision is lost before someone asks for a number type.
      v = Value(Number{std::string(ReadNumber(st))});
      return true;
  }
}

// Tells whether the number's magnitude is below 1 without converting it, so very long digits or
// huge exponents cannot round or overflow. The sign is ignored, and zero gives true.
bool BelowOne(std::string_view s) {
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  size_t i = s.starts_with('-') ? 1 : 0;
  const size_t int_start = i;
  while (digit(i)) i++;
  const size_t point = i;  // where the point is, or would be
  if (i < s.size() && s[i] == '.') i++;
  while (digit(i)) i++;
  const size_t mant_end = i;
  // The power of ten of the leading non-zero digit, before the exponent.
  int64_t lead = 0;
  size_t k = int_start;
  while (k < mant_end && (s[k] == '0' || s[k] == '.')) k++;
  if (k == mant_end) return true;  // zero
  // For "250" this is 3 - 0 - 1 = 2, and for "0.05" it is -(3 - 1) = -2. With an exponent,
  // "250e-3" comes to 2 - 3 = -1, which is below one.
  lead = k < point ? int64_t(point - k) - 1 : -int64_t(k - point);
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool neg = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    // The cap keeps a long exponent from overflowing.
    for (; digit(i); i++) exp = std::min<int64_t>(exp * 10 + (s[i] - '0'), int64_t(1) << 40);
    if (neg) exp = -exp;
  }
  return lead + exp < 0;
}

Error NotFiniteError(double f) {
  // NaN is tested first because every comparison with it is false, and it would come out as -Inf.
  return Errorf("json: unsupported value: %s", std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf");
}

void EncodeValue(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      break;
    case Value::Kind::kBool:
      w.Bool(v.AsBool());
      break;
    case Value::Kind::kNumber:
      // The text is checked again by Writer::Number, since a Number can hold any string.
      w.Number(v.AsNumber().text);
      break;
    case Value::Kind::kString:
      w.String(v.AsString());
      break;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.AsArray()) EncodeValue(w, e);
      w.EndArray();
      break;
    case Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, e] : v.AsObject()) {
        w.Key(k);
        EncodeValue(w, e);
      }
      w.EndObject();
      break;
  }
}

void EncodeRaw(Writer& w, const RawMessage& m) {
  // Writing nothing would leave a gap where a value is due, so an empty message becomes null.
  if (m.empty()) {
    w.Null();
  } else {
    w.Raw(m.bytes());
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Writing

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  // start marks the first byte not yet copied. Safe bytes only move i, and the run between the two
  // is appended at once when something must be escaped or the text ends.
  const bool* safe = escape_html ? kSafe.html : kSafe.plain;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if (safe[b]) {
        i++;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\':
          out.append("\\\\");
          break;
        case '"':
          out.append("\\\"");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          // Reached by the other control characters and, with escape_html, by <, > and &. '<' is
          // 0x3C, so its last two digits are those for 3 and 12.
          char esc[6] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 15]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    uint32_t r;
    size_t k = DecodeRune(p + i, n - i, &r);
    if (r == kBadRune && k == 1) {
      out.append(s.data() + start, i - start);
      // The bad byte is replaced by an escape, not by the three-byte character, and just this one
      // byte is passed.
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // These two separators count as line ends in older JavaScript, where they break a string
    // literal. They are escaped with either setting of escape_html.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += k;
      start = i;
      continue;
    }
    i += k;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void Writer::Int(int64_t v) {
  Sep();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, size_t(r.ptr - buf));
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, size_t(r.ptr - buf));
  need_comma_ = true;
}

void Writer::Float(double v, bool f32) {
  // Refused before Sep(), so that a failed value adds nothing to the output.
  if (!std::isfinite(v)) return SetError(detail::NotFiniteError(v));
  Sep();
  double a = std::fabs(v);
  bool exp = false;
  if (a != 0) {
    // Plain digits are used from 1e-6 up to but not including 1e21. An f32 value is compared as a
    // float, so that it meets the limits with float rounding.
    exp = f32 ? (float(a) < 1e-6f || float(a) >= 1e21f) : (a < 1e-6 || a >= 1e21);
  }
  // The shortest digits that read back as v, from which both layouts are made.
  char buf[64];
  auto sci = std::chars_format::scientific;
  auto r = f32 ? std::to_chars(buf, buf + sizeof buf, float(v), sci)
               : std::to_chars(buf, buf + sizeof buf, v, sci);
  size_t n = size_t(r.ptr - buf);
  if (exp) {
    // Go writes e-07 as e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // Turns "1e-07" into "1e-7" by moving the last digit over the zero.
      buf[n - 2] = buf[n - 1];
      n--;
    }
    out_->append(buf, n);
    need_comma_ = true;
    return;
  }
  std::string_view t(buf, n);
  // The sign is written now and removed, so that the digit positions below start at 0.
  if (t[0] == '-') {
    out_->push_back('-');
    t.remove_prefix(1);
  }
  size_t e = t.find('e');
  int e10 = 0;
  // from_chars does not accept a leading plus, so it is stepped over.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), e10);
  // The shortest form of a double has at most 17 digits, so 32 are enough.
  char digits[32];
  size_t nd = 0;
  for (size_t i = 0; i < e; i++) {
    if (t[i] != '.') digits[nd++] = t[i];
  }
  int point = e10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out_->append("0.");
    // 0.00123 arrives as "1.23e-03", so point is -2: "0.", two zeros, then "123".
    out_->append(size_t(-point), '0');
    out_->append(digits, nd);
  } else if (size_t(point) >= nd) {
    out_->append(digits, nd);
    // 1500 arrives as "1.5e+03": digits "15" and point 4, so two zeros fill it up to the units.
    // Zero itself has one digit and point 1, and gets none.
    out_->append(size_t(point) - nd, '0');
  } else {
    out_->append(digits, size_t(point));
    out_->push_back('.');
    // 123.5 arrives as "1.235e+02": digits "1235" and point 3, split into "123" and "5".
    out_->append(digits + point, nd - size_t(point));
  }
  need_comma_ = true;
}

void Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(*out_, s, opts_.escape_html);
  need_comma_ = true;
}

void Writer::Key(std::string_view k) {
  Sep();
  AppendQuoted(*out_, k, opts_.escape_html);
  out_->push_back(':');
  // The value that follows belongs after the colon, so it must not get a comma.
  need_comma_ = false;
}

void Writer::Number(std::string_view text) {
  // The number has to fill the whole text: "01" is refused, since ScanNumber stops after the zero.
  if (text.empty() || ScanNumber(text) != text.size()) {
    return SetError(Errorf("json: invalid number literal %q", text));
  }
  Sep();
  out_->append(text);
  need_comma_ = true;
}

void Writer::Raw(std::string_view json) {
  // Checked before anything is written, as a bad piece would spoil the whole output. The text then
  // goes out unchanged, with its own whitespace and without HTML escaping.
  if (!Valid(json)) return SetError(NewError("json: invalid raw JSON value"));
  Sep();
  out_->append(json);
  need_comma_ = true;
}

// ---------------------------------------------------------------------------------------------
// Whole-text helpers

bool Valid(std::string_view data) {
  // Applies the default limits, so text that is too large or nested too deep counts as invalid
  // here.
  DecodeOptions opts;
  if (data.size() > opts.max_bytes || data.size() > UINT32_MAX / 2) return false;
  return detail::Scan(data, opts.max_depth, nullptr);
}

namespace {

// Copies the string literal starting at s[i] (a quote) to out; returns the index past it.
size_t CopyString(std::string& out, std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
  // The literal is copied with its escapes as they stand. src has been validated by then, so the
  // closing quote is there.
  out.append(s.substr(i, j + 1 - i));
  return j + 1;
}

Error CheckValid(std::string_view src) {
  return detail::Validate(src, 0, DecodeOptions{}, nullptr);
}

}  // namespace

Error Compact(std::string& dst, std::string_view src) {
  // Checked before dst is touched, so an error leaves dst as it was. The loop can then treat any
  // whitespace outside strings as free to drop.
  if (Error err = CheckValid(src)) return err;
  dst.reserve(dst.size() + src.size());
  for (size_t i = 0; i < src.size();) {
    char c = src[i];
    if (c == '"') {
      i = CopyString(dst, src, i);
    } else {
      if (!IsSpace(c)) dst.push_back(c);
      i++;
    }
  }
  return nullptr;
}

Error Indent(std::string& dst, std::string_view src, std::string_view prefix,
             std::string_view indent) {
  if (Error err = CheckValid(src)) return err;
  int depth = 0;
  // Set by an opening bracket and held until the next token shows whether the container is empty.
  // That keeps [] and {} on one line: with an indent of two spaces, {"a":[]} gives three lines,
  // the middle one being "a": [] indented once.
  bool need_indent = false;
  auto newline = [&](int d) {
    // prefix comes after each line break only, so the first line does not get it.
    dst.push_back('\n');
    dst.append(prefix);
    for (int k = 0; k < d; k++) dst.append(indent);
  };
  for (size_t i = 0; i < src.size();) {
    char c = src[i];
    if (IsSpace(c)) {
      i++;
      continue;
    }
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      depth++;
      newline(depth);
    }
    if (c == '"') {
      i = CopyString(dst, src, i);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        dst.push_back(c);
        break;
      case ',':
        dst.push_back(c);
        newline(depth);
        break;
      case ':':
        dst.push_back(c);
        dst.push_back(' ');
        break;
      case '}':
      case ']':
        if (need_indent) {
          // The container had content, so depth was raised for it and goes down again before the
          // closing line is indented.
          need_indent = false;
        } else {
          depth--;
          newline(depth);
        }
        dst.push_back(c);
        break;
      default:
        dst.push_back(c);
    }
    i++;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Values and errors

Result<int64_t> Number::Int64() const {
  int64_t v;
  if (!detail::ParseInteger(text, v))
    return Unexpected(Errorf("json: number %s is not an int64", text));
  return v;
}

Result<double> Number::Float64() const {
  double v;
  if (!detail::ParseFloat(text, v))
    return Unexpected(Errorf("json: number %s is not a float64", text));
  return v;
}

const Value* Value::Find(std::string_view key) const {
  // Null stands both for a missing key and for a value that is not an object. A key whose value is
  // JSON null gives a pointer instead.
  if (kind() != Kind::kObject) return nullptr;
  const Object& o = AsObject();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::string Value::String() const {
  std::string out;
  Writer w(&out);
  detail::EncodeValue(w, *this);
  // Encoding can fail, for one on a Number whose text is not a number; the partial output is then
  // dropped for a marked message.
  return w.error() ? "<invalid: " + w.error().String() + ">" : out;
}

std::string UnmarshalTypeError::Message() const {
  std::string s = "json: cannot unmarshal " + value + " into ";
  s += field.empty() ? "value" : "field " + field;
  s += " of type " + type + " at offset " + std::to_string(offset);
  if (cause) s += ": " + cause.String();
  return s;
}

std::string SyntaxError::Message() const {
  return "json: " + msg + " at offset " + std::to_string(offset);
}

// ---------------------------------------------------------------------------------------------
// Decoder

Decoder::Decoder(std::string_view src, DecodeOptions opts)
    : opts_(opts), incremental_(false), finished_(true), src_(src) {}

Decoder::Decoder(DecodeOptions opts) : opts_(opts), incremental_(true) {}

void Decoder::Feed(std::string_view more) {
  // Input is ignored after Finish() and for a decoder built over a fixed text.
  if (!incremental_ || finished_) return;
  // Used bytes are dropped only once they make up at least half of the buffer, which keeps the
  // cost of moving the rest low. consumed_ remembers how much has gone, so reported offsets still
  // count from the start of the stream.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    consumed_ += pos_;
    pos_ = 0;
  }
  buf_.append(more);
  // Appending may move the buffer, so src_ is set again. For the same reason a value handed out by
  // Next must be used or copied before the next Feed.
  src_ = buf_;
}

// From now on Next reports ErrEOF at the end instead of ErrNeedMore, and hands out a value that is
// cut off as it stands.
void Decoder::Finish() { finished_ = true; }

Error Decoder::Next(std::string_view* value, size_t* offset) {
  // Once a value was too large, every later call gives the same error.
  if (sticky_) return sticky_;
  std::string_view in = src_;
  size_t i = pos_;
  // Zero means that no value is under way, so leading whitespace can be skipped for good.
  // Otherwise pos_ is already on the value's first byte.
  if (scanned_ == 0) {
    while (i < in.size() && IsSpace(in[i])) i++;
    pos_ = i;
    if (i == in.size()) return finished_ ? ErrEOF : ErrNeedMore;
  }
  // A value cut by the end of the input is scanned on from where the last call stopped, so a
  // large value arriving in many pieces is scanned once, not once per piece.
  const size_t start = pos_;
  i = start + scanned_;
  const char* const end = in.data() + in.size();
  const char* resume = end;
  char c = in[start];
  bool complete = false;
  if (c == '{' || c == '[') {
    while (i < in.size()) {
      // inString_ and depth_ outlive the call, so a scan that stopped inside a nested string goes
      // on there and does not take its brackets for structure.
      if (inString_) {
        const char* e = StringEnd(in.data() + i, end, &resume);
        if (e == nullptr) {
          i = size_t(resume - in.data());
          break;
        }
        inString_ = false;
        i = size_t(e - in.data());
        continue;
      }
      char d = in[i];
      if (d == '"') {
        inString_ = true;
      } else if (d == '{' || d == '[') {
        depth_++;
      } else if (d == '}' || d == ']') {
        // Kinds of brackets are not matched: "[}" ends here too and is left for the parser to
        // refuse.
        if (--depth_ == 0) {
          i++;
          complete = true;
          break;
        }
      }
      i++;
    }
  } else if (c == '"') {
    // The first call starts after the opening quote; a later one starts where the last stopped,
    // which may be on a cut escape's backslash.
    const char* e = StringEnd(in.data() + std::max(i, start + 1), end, &resume);
    i = e ? size_t(e - in.data()) : size_t(resume - in.data());
    complete = e != nullptr;
  } else {
    while (i < in.size() && !IsSpace(in[i]) && !std::strchr(",:[]{}\"", in[i])) i++;
    if (i == start) i++;  // a lone delimiter: let the parser name it
    // A number or literal that reaches the end of the input may go on in the next piece, as "12"
    // may turn out to be "1234", so it needs a byte after it to be complete.
    complete = i < in.size();
  }
  if (i > in.size()) i = in.size();
  // Applied to unfinished values as well, so a value that never ends cannot make the buffer grow
  // without bound.
  if (i - start > opts_.max_bytes) {
    sticky_ = Syntax("value too large", consumed_ + start);
    return sticky_;
  }
  if (!complete && !finished_) {
    // Counted from start, not as a position in the buffer, so it still holds after Feed has
    // dropped the used bytes.
    scanned_ = i - start;
    return ErrNeedMore;
  }
  // The value is finished with, so the next call must start with a clean scan state.
  scanned_ = 0;
  depth_ = 0;
  inString_ = false;
  *value = in.substr(start, (complete ? i : in.size()) - start);
  *offset = consumed_ + start;
  pos_ = complete ? i : in.size();
  return nullptr;
}

}  // namespace base::json
