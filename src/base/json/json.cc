#include "base/json/json.h"

// RapidJSON's internal stack does arithmetic on its null initial pointer, which clang's
// pointer-overflow check flags though it is harmless; exempt those small inline helpers.
#if defined(__clang__) && !defined(RAPIDJSON_FORCEINLINE)
#define RAPIDJSON_FORCEINLINE __attribute__((no_sanitize("pointer-overflow")))
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstring>

#include "base/format.h"

namespace base::json {

namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8, decoded the way Go's utf8.DecodeRune does: a bad sequence is one invalid byte.

constexpr uint32_t kBadRune = 0xFFFD;

inline size_t DecodeRune(const unsigned char* p, size_t n, uint32_t* r) {
  unsigned char b0 = p[0];
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  *r = kBadRune;
  if (b0 < 0x80) {
    *r = b0;
    return 1;
  }
  if (b0 < 0xC2) return 1;
  if (b0 < 0xE0) {
    if (n < 2 || !cont(p[1])) return 1;
    *r = uint32_t(b0 & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (n < 3 || p[1] < lo || p[1] > hi || !cont(p[2])) return 1;
    *r = uint32_t(b0 & 0x0F) << 12 | uint32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    return 3;
  }
  if (b0 < 0xF5) {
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
      std::memcpy(&w, p + i, 8);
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
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.data() + i, k);
    }
    i += k;
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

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
  if (s[i] == '0') {
    i++;
  } else {
    while (digit(i)) i++;
  }
  if (i < n && s[i] == '.') {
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

struct TapeHandler {
  detail::Tape* tape;
  const InStream* is;
  std::string_view input;  // the original bytes
  BigNumbers* big;
  DepthCounter depth;
  std::vector<uint32_t> open;

  uint32_t End() const { return uint32_t(is->Tell()); }
  void Push(detail::Kind k, uint32_t data = 0, uint32_t len = 0, bool arena = false) {
    tape->toks.push_back(detail::Token{k, arena, len, End(), data});
  }
  // The reader reports a bracket before taking it.
  void PushBracket(detail::Kind k) {
    tape->toks.push_back(detail::Token{k, false, 0, End() + 1, 0});
  }
  bool Null() { return Push(detail::Kind::kNull), true; }
  bool Bool(bool b) { return Push(b ? detail::Kind::kTrue : detail::Kind::kFalse), true; }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char*, rapidjson::SizeType len, bool) {
    uint32_t start = End() - len;
    uint32_t real = big ? big->LengthAt(start, len) : len;
    tape->toks.push_back(detail::Token{detail::Kind::kNumber, false, real, start + real, start});
    return true;
  }
  void Text(detail::Kind k, const char* s, rapidjson::SizeType len) {
    std::string_view text(s, len);
    uint32_t end = End();
    // Unescaped valid text is read straight from the input.
    if (end >= len + 1 && std::memcmp(input.data() + end - len - 1, s, len) == 0 &&
        ValidUTF8(text)) {
      Push(k, end - len - 1, len);
      return;
    }
    uint32_t at = uint32_t(tape->arena.size());
    if (ValidUTF8(text)) {
      tape->arena.append(text);
    } else {
      AppendFixedUTF8(tape->arena, text);
    }
    Push(k, at, uint32_t(tape->arena.size() - at), true);
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return Text(detail::Kind::kString, s, len), true;
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    return Text(detail::Kind::kKey, s, len), true;
  }
  bool StartObject() {
    if (!depth.Open()) return false;
    open.push_back(uint32_t(tape->toks.size()));
    return PushBracket(detail::Kind::kBeginObject), true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(detail::Kind::kEndObject); }
  bool StartArray() {
    if (!depth.Open()) return false;
    open.push_back(uint32_t(tape->toks.size()));
    return PushBracket(detail::Kind::kBeginArray), true;
  }
  bool EndArray(rapidjson::SizeType) { return Close(detail::Kind::kEndArray); }
  bool Close(detail::Kind k) {
    depth.Close();
    tape->toks[open.back()].data = uint32_t(tape->toks.size());
    open.pop_back();
    return PushBracket(k), true;
  }
};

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
  bool EndObject(rapidjson::SizeType) { return depth.Close(), true; }
  bool StartArray() { return depth.Open(); }
  bool EndArray(rapidjson::SizeType) { return depth.Close(), true; }
};

std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  return Sprintf("'\\x%02x'", unsigned(static_cast<unsigned char>(c)));
}

Error Syntax(std::string msg, size_t off) { return MakeError<SyntaxError>(std::move(msg), off); }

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
  if (code_out) *code_out = r.Code();
  if (r.IsError()) {
    return ParseErrorText(r.Code(), orig, r.Offset(), base, depth.exceeded);
  }
  size_t i = is.Tell();
  while (i < parse_in.size() && IsSpace(parse_in[i])) i++;
  if (i < parse_in.size()) {
    return Syntax("invalid character " + QuoteChar(orig[i]) + " after top-level value", base + i);
  }
  return nullptr;
}

// A copy of in with every valid number blanked to "0" and spaces; returns their spans.
std::string BlankNumbers(std::string_view in, BigNumbers* big) {
  std::string out(in);
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '"') {
      i++;
      while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
      i++;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t n = ScanNumber(in.substr(i));
      if (n == 0) return out;  // leave the rest for the parser to refuse
      big->spans.emplace_back(uint32_t(i), uint32_t(n));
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
// Tape

namespace detail {

Error BuildTape(std::string_view input, size_t base, const DecodeOptions& opts, Tape* tape) {
  if (input.size() > opts.max_bytes || input.size() > UINT32_MAX / 2) {
    return Syntax("input too large", base);
  }
  tape->input = input;
  tape->base = base;
  tape->toks.reserve(input.size() / 8 + 4);
  for (int pass = 0; pass < 2; pass++) {
    BigNumbers big;
    std::string blanked;
    std::string_view parse_in = input;
    if (pass == 1) {
      blanked = BlankNumbers(input, &big);
      parse_in = blanked;
    }
    tape->toks.clear();
    tape->arena.clear();
    InStream is{parse_in.data(), parse_in.data(), parse_in.data() + parse_in.size()};
    TapeHandler h{tape, &is, input, pass == 1 ? &big : nullptr, DepthCounter{0, opts.max_depth},
                  {}};
    rapidjson::ParseErrorCode code;
    Error err = RunParser(parse_in, input, base, h, is, h.depth, &code);
    if (!err) return nullptr;
    if (code != rapidjson::kParseErrorNumberTooBig) return err;
  }
  return Syntax("invalid number", base);
}

size_t Tape::Start(size_t i) const {
  size_t p = i == 0 ? 0 : toks[i - 1].end;
  while (p < input.size() && (IsSpace(input[p]) || input[p] == ',' || input[p] == ':')) p++;
  return p;
}

std::string_view Tape::RawValue(size_t i) const {
  size_t start = Start(i);
  const Token& t = toks[i];
  size_t end =
      (t.kind == Kind::kBeginObject || t.kind == Kind::kBeginArray) ? toks[t.data].end : t.end;
  return input.substr(start, end - start);
}

std::string_view KindLabel(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kTrue:
    case Kind::kFalse:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
    case Kind::kKey:
      return "string";
    case Kind::kBeginObject:
    case Kind::kEndObject:
      return "object";
    case Kind::kBeginArray:
    case Kind::kEndArray:
      return "array";
  }
  return "value";
}

bool TypeError(DecodeState& st, std::string type, std::string value, Error cause) {
  auto e = std::make_unique<UnmarshalTypeError>();
  e->value = value.empty() ? std::string(KindLabel(st.Cur().kind)) : std::move(value);
  e->type = std::move(type);
  e->offset = st.tape.base + st.tape.Start(st.pos);
  e->cause = std::move(cause);
  st.type_err = std::move(e);
  return false;
}

bool SetError(DecodeState& st, Error err) {
  st.err = std::move(err);
  return false;
}

bool DepthError(DecodeState& st) {
  return SetError(st, Syntax("exceeded max depth", st.tape.base + st.tape.Start(st.pos)));
}

bool UnknownField(DecodeState& st, std::string_view key) {
  return SetError(st, Errorf("json: unknown field %q", key));
}

bool StringTagError(DecodeState& st, std::string_view inner, std::string type) {
  return SetError(st, Errorf("json: invalid use of ,string struct tag, trying to unmarshal %q "
                             "into %s at offset %d",
                             inner, type, st.tape.base + st.tape.Start(st.pos)));
}

Error MarshalerError(std::string type, Error err) {
  return Errorf("json: error calling MarshalJSON for type %s: %w", type, err);
}

Error FinishError(DecodeState& st) {
  if (!st.type_err) return st.err ? st.err : NewError("json: decoding failed");
  std::string field = st.record.empty() && !st.path.empty() && st.path[0] == '.'
                          ? st.path.substr(1)
                          : st.record + st.path;
  st.type_err->field = std::move(field);
  return Error(std::shared_ptr<const ErrorBase>(std::move(st.type_err)));
}

std::string QuoteKey(std::string_view key, bool escape_html) {
  std::string s;
  AppendQuoted(s, key, escape_html);
  s.push_back(':');
  return s;
}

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
  if (hint < n && keys[hint] == key) return int(hint);
  for (size_t i = 0; i < n; i++) {
    if (keys[i] == key) return int(i);
  }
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
  if (StackExhausted(st)) return DepthError(st);
  const Token& t = st.Cur();
  switch (t.kind) {
    case Kind::kNull:
      v = Value();
      break;
    case Kind::kTrue:
      v = Value(true);
      break;
    case Kind::kFalse:
      v = Value(false);
      break;
    case Kind::kNumber:
      v = Value(Number{std::string(st.tape.Text(t))});
      break;
    case Kind::kString:
      v = Value(std::string(st.tape.Text(t)));
      break;
    case Kind::kBeginArray: {
      Value::Array arr;
      size_t end = t.data;
      st.pos++;
      while (st.pos < end) {
        if (!DecodeValue(st, arr.emplace_back())) return false;
      }
      v = Value(std::move(arr));
      break;
    }
    case Kind::kBeginObject: {
      Value::Object obj;
      size_t end = t.data;
      st.pos++;
      while (st.pos < end) {
        Value& slot = obj[std::string(st.tape.Text(st.Cur()))];
        st.pos++;
        slot = Value();
        if (!DecodeValue(st, slot)) return false;
      }
      v = Value(std::move(obj));
      break;
    }
    default:
      return SetError(st, Syntax("unexpected token", st.tape.base + st.tape.Start(st.pos)));
  }
  st.pos++;
  return true;
}

Error NotFiniteError(double f) {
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
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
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
  if (!std::isfinite(v)) return SetError(detail::NotFiniteError(v));
  Sep();
  double a = std::fabs(v);
  bool exp = false;
  if (a != 0) {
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
      buf[n - 2] = buf[n - 1];
      n--;
    }
    out_->append(buf, n);
    need_comma_ = true;
    return;
  }
  std::string_view t(buf, n);
  if (t[0] == '-') {
    out_->push_back('-');
    t.remove_prefix(1);
  }
  size_t e = t.find('e');
  int e10 = 0;
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), e10);
  char digits[32];
  size_t nd = 0;
  for (size_t i = 0; i < e; i++) {
    if (t[i] != '.') digits[nd++] = t[i];
  }
  int point = e10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out_->append("0.");
    out_->append(size_t(-point), '0');
    out_->append(digits, nd);
  } else if (size_t(point) >= nd) {
    out_->append(digits, nd);
    out_->append(size_t(point) - nd, '0');
  } else {
    out_->append(digits, size_t(point));
    out_->push_back('.');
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
  need_comma_ = false;
}

void Writer::Number(std::string_view text) {
  if (text.empty() || ScanNumber(text) != text.size()) {
    return SetError(Errorf("json: invalid number literal %q", text));
  }
  Sep();
  out_->append(text);
  need_comma_ = true;
}

void Writer::Raw(std::string_view json) {
  if (!Valid(json)) return SetError(NewError("json: invalid raw JSON value"));
  Sep();
  out_->append(json);
  need_comma_ = true;
}

// ---------------------------------------------------------------------------------------------
// Whole-text helpers

bool Valid(std::string_view data) {
  DecodeOptions opts;
  if (data.size() > opts.max_bytes) return false;
  InStream is{data.data(), data.data(), data.data() + data.size()};
  CheckHandler h{DepthCounter{0, opts.max_depth}};
  rapidjson::ParseErrorCode code;
  Error err = RunParser(data, data, 0, h, is, h.depth, &code);
  if (err && code == rapidjson::kParseErrorNumberTooBig) {
    detail::Tape tape;
    return !detail::BuildTape(data, 0, opts, &tape);
  }
  return !err;
}

namespace {

// Copies the string literal starting at s[i] (a quote) to out; returns the index past it.
size_t CopyString(std::string& out, std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
  out.append(s.substr(i, j + 1 - i));
  return j + 1;
}

Error CheckValid(std::string_view src) {
  detail::Tape tape;
  return detail::BuildTape(src, 0, DecodeOptions{}, &tape);
}

}  // namespace

Error Compact(std::string& dst, std::string_view src) {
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
  bool need_indent = false;
  auto newline = [&](int d) {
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
  if (!incremental_ || finished_) return;
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    consumed_ += pos_;
    pos_ = 0;
  }
  buf_.append(more);
  src_ = buf_;
}

void Decoder::Finish() { finished_ = true; }

Error Decoder::Next(std::string_view* value, size_t* offset) {
  if (sticky_) return sticky_;
  std::string_view in = src_;
  size_t i = pos_;
  while (i < in.size() && IsSpace(in[i])) i++;
  pos_ = i;
  if (i == in.size()) return finished_ ? ErrEOF : ErrNeedMore;
  size_t start = i;
  char c = in[i];
  bool complete = false;
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < in.size()) {
      char d = in[i];
      if (d == '"') {
        i++;
        while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
        if (i >= in.size()) break;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) {
          i++;
          complete = true;
          break;
        }
      }
      i++;
    }
  } else if (c == '"') {
    i++;
    while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
    if (i < in.size()) {
      i++;
      complete = true;
    }
  } else {
    while (i < in.size() && !IsSpace(in[i]) && !std::strchr(",:[]{}\"", in[i])) i++;
    if (i == start) i++;  // a lone delimiter: let the parser name it
    complete = i < in.size();
  }
  if (i > in.size()) i = in.size();
  if (i - start > opts_.max_bytes) {
    sticky_ = Syntax("value too large", consumed_ + start);
    return sticky_;
  }
  if (!complete && !finished_) return ErrNeedMore;
  *value = in.substr(start, i - start);
  *offset = consumed_ + start;
  pos_ = i;
  return nullptr;
}

}  // namespace base::json
