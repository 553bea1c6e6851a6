// JSON encoding and decoding of records declared with LK_RECORD (base/reflect.h), following the
// rules of Go's encoding/json so that our records and a Go peer's read each other's output.
//
//   Result<std::string> s = json::Marshal(node);          // compact
//   Error err = json::Unmarshal(bytes, node);               // into an existing value
//
// How C++ types map to JSON:
//   bool, integers, floats        true/false, numbers (float NaN/Inf cannot be encoded); decoded
//                                 integers are range-checked; enums travel as integers
//   std::string                   string (invalid UTF-8 written as \ufffd)
//   std::vector<uint8_t>          padded standard base64 string; empty vector writes ""
//   std::vector<T>, std::array    array; an empty std::vector writes [] (never null)
//   std::optional<T>              null when unset, else T. Use std::optional<std::vector<T>> or
//                                 std::optional<std::map<..>> to keep Go's nil-versus-empty
//                                 distinction: unset writes null, set-but-empty writes [] / {}
//   std::shared_ptr<T>            null when null, else T (decoding makes a fresh T)
//   std::map, std::unordered_map  object in sorted key order; keys are strings, integers
//                                 (decimal text) or types with a text form
//   records (LK_RECORD)           object of the declared fields; LK_EMBED fields inline
//   MarshalText/UnmarshalText     string (also as a map key): base::Time as RFC 3339 text
//   base::Duration                integer count of nanoseconds
//   RawMessage                    the exact bytes of a value, both ways; empty writes null
//   Value                         any JSON value (numbers keep their text)
//   custom members                `void MarshalJSON(json::Writer&) const` (or returning Error),
//                                 or `Result<std::string> MarshalJSON() const` giving the JSON
//                                 text, and `Error UnmarshalJSON(std::string_view raw)` take over
//
// Field tags: "key" renames, "-" leaves the field out, ",omitempty" leaves out false, 0, "",
// null pointers, unset optionals and empty lists, maps and byte lists (an optional list or map
// also when it holds an empty one); ",omitzero" leaves out the
// type's zero value (reflect::IsZero: a member IsZero() decides where present); ",string"
// writes a number, boolean or string inside a JSON string.
//
// Decoding: keys match field keys exactly, else ignoring ASCII case; unknown keys are skipped
// unless DecodeOptions::disallow_unknown_fields; duplicate keys: the last one wins; null leaves a
// non-nullable value unchanged and clears optionals, pointers, vectors and maps. Decoding stops at
// the first error, which names the field path and the byte offset; the target may then be partly
// filled. Nesting is bounded by max_depth and by a stack budget; input size by max_bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.h"

namespace base::json {

struct EncodeOptions {
  // Escapes <, > and & as \u003c, \u003e, \u0026 so that output is safe inside HTML.
  bool escape_html = true;
};

struct DecodeOptions {
  // Refuses object keys that match no field: `json: unknown field "x"`.
  bool disallow_unknown_fields = false;
  // Deepest nesting of arrays and objects accepted.
  int max_depth = 10000;
  // Largest input accepted, in bytes.
  size_t max_bytes = size_t(1) << 30;
  // Stack bytes the decoder may use for nesting through records and Values (deep inputs are
  // refused with the depth error rather than overflowing a thread's stack).
  size_t max_stack_bytes = size_t(2) << 20;
};

// The exact bytes of one JSON value, kept undecoded.
class RawMessage {
 public:
  RawMessage() = default;
  explicit RawMessage(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string_view bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  void clear() { bytes_.clear(); }
  // The bytes as text, for printing.
  std::string String() const { return bytes_; }
  bool operator==(const RawMessage&) const = default;

 private:
  std::string bytes_;
};

// A number kept as its JSON text.
struct Number {
  std::string text;
  Result<int64_t> Int64() const;
  Result<double> Float64() const;
  bool operator==(const Number&) const = default;
};

// Any JSON value. Objects keep the last of duplicate keys, in sorted key order.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}                    // NOLINT
  Value(bool b) : v_(b) {}                    // NOLINT
  Value(Number n) : v_(std::move(n)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}        // NOLINT
  Value(Object o) : v_(std::move(o)) {}       // NOLINT

  Kind kind() const { return Kind(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }
  bool IsZero() const { return IsNull(); }
  // Accessors; each requires the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  const Number& AsNumber() const { return std::get<Number>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }
  // The member named key of an object, or null when absent or not an object.
  const Value* Find(std::string_view key) const;
  // The compact JSON text, for printing.
  std::string String() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// Writes compact JSON to a string. Separators are placed automatically; the first error
// (a NaN, invalid raw bytes, a failed custom marshaler) sticks and ends the encoding.
class Writer {
 public:
  explicit Writer(std::string* out, EncodeOptions opts = {}) : out_(out), opts_(opts) {}

  void Null() { Sep(), out_->append("null", 4), need_comma_ = true; }
  void Bool(bool b) {
    Sep(), b ? out_->append("true", 4) : out_->append("false", 5);
    need_comma_ = true;
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back as the same value (float32 when `f32`), in exponent form below
  // 1e-6 or from 1e21 on, as Go writes floats.
  void Float(double v, bool f32 = false);
  void String(std::string_view s);
  void Key(std::string_view k);
  void BeginObject() { Sep(), out_->push_back('{'), need_comma_ = false; }
  void EndObject() { out_->push_back('}'), need_comma_ = true; }
  void BeginArray() { Sep(), out_->push_back('['), need_comma_ = false; }
  void EndArray() { out_->push_back(']'), need_comma_ = true; }
  // Writes a number given as JSON number text; text that is not one sets the error.
  void Number(std::string_view text);
  // Writes one complete JSON value verbatim; invalid bytes set the error.
  void Raw(std::string_view json);
  // Writes pre-rendered text with no checks (a key with its colon, from a cache).
  void RawKey(std::string_view quoted_key_colon) {
    Sep(), out_->append(quoted_key_colon), need_comma_ = false;
  }

  void SetError(Error err) {
    if (!err_) err_ = std::move(err);
  }
  const Error& error() const { return err_; }
  const EncodeOptions& options() const { return opts_; }
  std::string* out() { return out_; }

 private:
  void Sep() {
    if (need_comma_) out_->push_back(',');
  }
  std::string* out_;
  EncodeOptions opts_;
  bool need_comma_ = false;
  Error err_;
};

// Appends s as a JSON string (quotes included) with Go's escaping.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// Encodes v as compact JSON.
template <class T>
Result<std::string> Marshal(const T& v, const EncodeOptions& opts = {});
// Encodes v, then indents as Indent does.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent,
                                  const EncodeOptions& opts = {});
// Appends the encoding of v to out (out keeps its contents on error).
template <class T>
Error AppendMarshal(std::string& out, const T& v, const EncodeOptions& opts = {});

// Decodes one JSON value (surrounded by whitespace at most) into v.
template <class T>
Error Unmarshal(std::string_view data, T& v, const DecodeOptions& opts = {});

// Reports whether data is one valid JSON value.
bool Valid(std::string_view data);
// Appends src without insignificant whitespace; src must be valid.
Error Compact(std::string& dst, std::string_view src);
// Appends src with each element on its own line, starting with prefix and indented by one
// indent per level; empty objects and arrays stay {} and []. src must be valid.
Error Indent(std::string& dst, std::string_view src, std::string_view prefix,
             std::string_view indent);

// Returned by Decoder at the end of its input.
inline const Error& ErrEOF = Sentinel("EOF");
// Returned by an incremental Decoder whose next value has not fully arrived.
inline const Error& ErrNeedMore = Sentinel("json: need more input");

// Reads a stream of JSON values, separated by whitespace or not ("1 2[3]{}").
class Decoder {
 public:
  // Reads the values of src, which must outlive the decoder.
  explicit Decoder(std::string_view src, DecodeOptions opts = {});
  // Reads values handed in with Feed; Finish marks the end of input.
  explicit Decoder(DecodeOptions opts = {});

  void Feed(std::string_view more);
  void Finish();
  void DisallowUnknownFields() { opts_.disallow_unknown_fields = true; }

  // Decodes the next value into v. ErrEOF when no value is left, ErrNeedMore when the next value
  // is incomplete and more input may come. A syntax error is final.
  template <class T>
  Error Decode(T& v);
  // Byte offset (in the whole stream) just past the last decoded value.
  size_t InputOffset() const { return consumed_ + pos_; }

 private:
  // Finds the next complete value; on success `value` views it and `offset` is its position.
  Error Next(std::string_view* value, size_t* offset);

  DecodeOptions opts_;
  bool incremental_;
  bool finished_ = false;
  std::string_view src_;
  std::string buf_;
  size_t pos_ = 0;       // into the current input
  size_t consumed_ = 0;  // bytes dropped from the front of buf_
  // The scan of a value cut by the end of the input: bytes from pos_ already scanned, the
  // nesting depth there, and whether that point lies inside a string.
  size_t scanned_ = 0;
  int depth_ = 0;
  bool inString_ = false;
  Error sticky_;
};

// Decode errors. An UnmarshalTypeError reads
//   json: cannot unmarshal string into field Node.Name of type int64 at offset 17
// (or "into value of type T" at the top level); a SyntaxError
//   json: invalid character 'x' looking for beginning of value at offset 3
class UnmarshalTypeError : public ErrorBase {
 public:
  std::string value;  // "string", "number 300", ...
  std::string type;   // the target type: "int64", "[]string", "Node"
  std::string field;  // "Node.Peers[2].Name", empty at the top level
  size_t offset = 0;  // of the offending value
  Error cause;        // what a text or base64 decoder said, when it said something
  std::string Message() const override;
  Error Unwrap() const override { return cause; }
};

class SyntaxError : public ErrorBase {
 public:
  SyntaxError(std::string m, size_t off) : msg(std::move(m)), offset(off) {}
  std::string msg;
  size_t offset;
  std::string Message() const override;
};

}  // namespace base::json

#include "base/json/codec.h"  // IWYU pragma: export
