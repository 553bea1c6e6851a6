// HuJSON: JSON with comments and trailing commas, as people write it. Parse builds a syntax tree
// that keeps every byte of the input (whitespace and comments included); Pack writes the tree back
// byte for byte; Standardize turns it into plain JSON of the same length, every value at its
// original offset, so that a later JSON decoding error points where the user looks.
//
// The parser copies nothing: literals and extras refer into the caller's buffer, which must
// outlive the tree, and Standardize blanks comments in that buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.h"

namespace hujson {

// The kind of a value, named by one byte.
enum class Kind : char {
  Invalid = 0,
  Null = 'n',
  False = 'f',
  True = 't',
  String = '"',
  Number = '0',
  Object = '{',
  Array = '[',
};

// Whitespace and comments around a value: absent, or present (possibly empty, which marks a
// trailing comma). Refers into the parsed buffer or owns its bytes.
class Extra {
 public:
  // An absent extra.
  Extra() = default;
  // A present extra that owns text.
  explicit Extra(std::string text) : present_(true), bytes_(std::move(text)) {}
  // A present extra referring into a buffer.
  static Extra Ref(std::span<char> b);

  bool IsPresent() const { return present_; }
  std::string_view View() const;
  size_t size() const { return View().size(); }
  // Turns every byte other than tab, line feed, carriage return and space into a space, in
  // place (in the referenced buffer when the extra refers into one).
  void Blank();

 private:
  bool present_ = false;
  std::variant<std::string, std::span<char>> bytes_;
};

// A string literal (quotes and escapes kept), number, true, false or null, as written.
class Literal {
 public:
  Literal() = default;
  // A literal that owns its bytes.
  explicit Literal(std::string text) : bytes_(std::move(text)) {}
  // A literal referring into a buffer.
  static Literal Ref(std::string_view b);

  std::string_view Bytes() const;
  // From the first byte: '"', 'f', 'n', 't' give themselves, '-' and digits give Number, any
  // other byte or an empty literal Invalid.
  ::hujson::Kind Kind() const;
  // True when the bytes are valid standard JSON with no surrounding whitespace.
  bool IsValid() const;
  // A string literal's decoded text when it decodes; otherwise the raw bytes.
  std::string String() const;

 private:
  std::variant<std::string, std::string_view> bytes_;
};

struct Object;
struct Array;

// The value proper: none, a literal, or an object or array held by reference.
class ValueTrimmed {
 public:
  ValueTrimmed() = default;
  ValueTrimmed(Literal l) : v_(std::move(l)) {}                  // NOLINT: implicit by design
  ValueTrimmed(std::shared_ptr<Object> o) : v_(std::move(o)) {}  // NOLINT
  ValueTrimmed(std::shared_ptr<Array> a) : v_(std::move(a)) {}   // NOLINT

  // False when no value is held.
  explicit operator bool() const { return v_.index() != 0; }
  ::hujson::Kind Kind() const;
  // The held literal, object or array, or null.
  const Literal* AsLiteral() const { return std::get_if<Literal>(&v_); }
  Object* AsObject() const;
  Array* AsArray() const;

 private:
  std::variant<std::monostate, Literal, std::shared_ptr<Object>, std::shared_ptr<Array>> v_;
};

// One JSON value with the text around it. (The value proper is `Trimmed`: C++ does not allow a
// member named like its class.)
struct Value {
  Extra BeforeExtra;        // whitespace and comments before the value
  int64_t StartOffset = 0;  // offset where the value starts
  ValueTrimmed Trimmed;     // the value itself
  int64_t EndOffset = 0;    // offset just past the value
  Extra AfterExtra;         // whitespace and comments after it, up to the next , : ] or }

  // Makes the tree plain JSON in place (comments and trailing commas become spaces of the same
  // length), then recomputes the offsets.
  void Standardize();
  // The tree written out; for an unchanged parsed tree, the input exactly.
  std::string Pack() const;
  std::string String() const { return Pack(); }
  // A deep copy owning all its bytes. Absent and empty extras are absent in the copy.
  Value Clone() const;
  // Sets every StartOffset and EndOffset from the packed form, counting from 0.
  void UpdateOffsets();
};

struct ObjectMember {
  ::hujson::Value Name;  // always a string literal
  ::hujson::Value Value;
};

struct Object {
  std::vector<ObjectMember> Members;
  Extra AfterExtra;  // text just before the closing brace
  ::hujson::Kind Kind() const { return ::hujson::Kind::Object; }
};

struct Array {
  std::vector<Value> Elements;
  Extra AfterExtra;  // text just before the closing bracket
  ::hujson::Kind Kind() const { return ::hujson::Kind::Array; }
};

// Parses exactly one HuJSON value with optional whitespace and comments around it. Errors read
// "hujson: line %d, column %d: ...".
base::Result<Value> Parse(std::span<char> b);
// Parse, also handing back the partial tree on failure.
base::Error Parse(std::span<char> b, Value* v);
// Parses b, standardizes the tree (blanking comments in b) and returns it packed as plain JSON
// of the same length. A parse error leaves b unchanged.
base::Result<std::string> Standardize(std::span<char> b);

}  // namespace hujson
