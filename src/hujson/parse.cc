// The parser: one forward pass over the caller's buffer. Literals and extras are slices of it.
#include <algorithm>

#include "base/format.h"
#include "hujson/fast.h"
#include "hujson/hujson.h"
#include "hujson/text.h"

namespace hujson {

namespace {

// The end of a composite shows up as a value that starts with its closing bracket; the loops
// recognise these two errors by identity.
const base::Error& ErrObjectEnd = base::Sentinel("invalid character '}' at start of value");
const base::Error& ErrArrayEnd = base::Sentinel("invalid character ']' at start of value");
const base::Error& ErrUnexpectedEOF = base::Sentinel("unexpected EOF");

// Nesting beyond this is refused, so that the recursive parser and tree walks stay within a
// small, fixed amount of stack whatever the input.
constexpr int kMaxDepth = 1000;

class Parser {
 public:
  explicit Parser(std::span<char> b) : b_(b) {}

  // Parses extra, a value and extra. On failure pos() is where parsing stopped.
  base::Error ParseNext(Value& v);
  size_t pos() const { return n_; }
  bool AtEnd() const { return n_ >= b_.size(); }
  base::Error InvalidChar(std::string_view place) const {
    return base::NewError(base::Sprintf("invalid character %s %s", text::QuoteChar(Rest()), place));
  }

 private:
  std::string_view Rest() const { return std::string_view(b_.data() + n_, b_.size() - n_); }
  base::Error ConsumeExtra(Extra& out);
  base::Error ParseTrimmed(ValueTrimmed& out);
  base::Error ParseLiteral(size_t end, ValueTrimmed& out);
  base::Error ParseArray(ValueTrimmed& out);
  base::Error ParseObject(ValueTrimmed& out);

  std::span<char> b_;
  size_t n_ = 0;
  int depth_ = 0;
};

bool IsSeparator(std::string_view s) { return s.starts_with("\u2028") || s.starts_with("\u2029"); }

base::Error Parser::ConsumeExtra(Extra& out) {
  const size_t start = n_;
  while (n_ < b_.size()) {
    const char c = b_[n_];
    if (text::IsSpace(c)) {
      n_++;
      continue;
    }
    std::string_view rest = Rest();
    if (rest.starts_with("//")) {
      // The comment ends after its line feed; U+2028 and U+2029 are refused within it, and
      // anywhere in the rest of the input when no line feed comes.
      size_t end = std::string_view::npos;
      for (size_t i = 2; i < rest.size(); i++) {
        if (rest[i] == '\n') {
          end = i + 1;
          break;
        }
        if (IsSeparator(rest.substr(i))) {
          n_ += i;
          return InvalidChar("in line comment");
        }
      }
      if (end == std::string_view::npos)
        return base::Errorf("parsing comment: %w", ErrUnexpectedEOF);
      if (!text::ValidUTF8(rest.substr(0, end))) return base::NewError("invalid UTF-8 in comment");
      n_ += end;
    } else if (rest.starts_with("/*")) {
      size_t close = rest.find("*/", 2);
      if (close == std::string_view::npos) {
        return base::Errorf("parsing comment: %w", ErrUnexpectedEOF);
      }
      if (!text::ValidUTF8(rest.substr(0, close + 2))) {
        return base::NewError("invalid UTF-8 in comment");
      }
      n_ += close + 2;
    } else {
      break;
    }
  }
  if (n_ > start) out = Extra::Ref(b_.subspan(start, n_ - start));
  return nullptr;
}

base::Error Parser::ParseNext(Value& v) {
  if (base::Error err = ConsumeExtra(v.BeforeExtra)) return err;
  v.StartOffset = int64_t(n_);
  if (base::Error err = ParseTrimmed(v.Trimmed)) return err;
  v.EndOffset = int64_t(n_);
  return ConsumeExtra(v.AfterExtra);
}

base::Error Parser::ParseLiteral(size_t end, ValueTrimmed& out) {
  Literal lit = Literal::Ref(std::string_view(b_.data() + n_, end - n_));
  if (!lit.IsValid()) return base::NewError("invalid literal: " + lit.String());
  out = std::move(lit);
  n_ = end;
  return nullptr;
}

bool IsBareLiteralByte(char c) {
  return c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

base::Error Parser::ParseTrimmed(ValueTrimmed& out) {
  if (AtEnd()) return base::Errorf("parsing value: %w", ErrUnexpectedEOF);
  switch (b_[n_]) {
    case '"': {
      size_t i = n_ + 1;
      while (i < b_.size() && b_[i] != '"') i += b_[i] == '\\' ? 2 : 1;
      if (i >= b_.size()) {
        n_ = b_.size();
        return base::Errorf("parsing string: %w", ErrUnexpectedEOF);
      }
      return ParseLiteral(i + 1, out);
    }
    case '[':
      return ParseArray(out);
    case '{':
      return ParseObject(out);
    case ']':
      return ErrArrayEnd;
    case '}':
      return ErrObjectEnd;
    default: {
      size_t i = n_;
      while (i < b_.size() && IsBareLiteralByte(b_[i])) i++;
      if (i == n_) return InvalidChar("at start of value");
      return ParseLiteral(i, out);
    }
  }
}

// Closes a composite after the failed parse of an element that found its closing bracket: a
// present extra on the last element marks the trailing comma, and the text the failed parse
// consumed belongs to the composite.
void CloseAfterComma(Value* last, Extra& consumed, Extra& after) {
  if (last != nullptr && !last->AfterExtra.IsPresent()) last->AfterExtra = Extra(std::string());
  after = consumed;
}

// Closes a composite at its bracket: the last element's trailing text moves to the composite.
void CloseAtBracket(Value* last, Extra& after) {
  if (last == nullptr) return;
  after = last->AfterExtra;
  last->AfterExtra = Extra();
}

base::Error Parser::ParseArray(ValueTrimmed& out) {
  if (++depth_ > kMaxDepth) return base::NewError("exceeded max depth");
  auto arr = std::make_shared<Array>();
  out = arr;
  n_++;  // '['
  for (;;) {
    Value elem;
    if (base::Error err = ParseNext(elem)) {
      if (err == ErrArrayEnd && !elem.Trimmed) {
        CloseAfterComma(arr->Elements.empty() ? nullptr : &arr->Elements.back(), elem.BeforeExtra,
                        arr->AfterExtra);
        n_++;  // ']'
        depth_--;
        return nullptr;
      }
      if (elem.Trimmed) arr->Elements.push_back(std::move(elem));
      return err;
    }
    arr->Elements.push_back(std::move(elem));
    if (AtEnd()) return base::Errorf("parsing array after value: %w", ErrUnexpectedEOF);
    if (b_[n_] == ',') {
      n_++;
      continue;
    }
    if (b_[n_] == ']') {
      CloseAtBracket(&arr->Elements.back(), arr->AfterExtra);
      n_++;
      depth_--;
      return nullptr;
    }
    return InvalidChar("after array value (expecting ',' or ']')");
  }
}

base::Error Parser::ParseObject(ValueTrimmed& out) {
  if (++depth_ > kMaxDepth) return base::NewError("exceeded max depth");
  auto obj = std::make_shared<Object>();
  out = obj;
  n_++;  // '{'
  for (;;) {
    ObjectMember m;
    if (base::Error err = ParseNext(m.Name)) {
      if (err == ErrObjectEnd && !m.Name.Trimmed) {
        CloseAfterComma(obj->Members.empty() ? nullptr : &obj->Members.back().Value,
                        m.Name.BeforeExtra, obj->AfterExtra);
        n_++;  // '}'
        depth_--;
        return nullptr;
      }
      return err;
    }
    if (m.Name.Trimmed.Kind() != Kind::String) {
      n_ = size_t(m.Name.StartOffset);
      return InvalidChar("at start of object name");
    }
    if (AtEnd()) return base::Errorf("parsing object after name: %w", ErrUnexpectedEOF);
    if (b_[n_] != ':') return InvalidChar("after object name");
    n_++;
    base::Error err = ParseNext(m.Value);
    obj->Members.push_back(std::move(m));
    if (err) return err;
    if (AtEnd()) return base::Errorf("parsing object after value: %w", ErrUnexpectedEOF);
    if (b_[n_] == ',') {
      n_++;
      continue;
    }
    if (b_[n_] == '}') {
      CloseAtBracket(&obj->Members.back().Value, obj->AfterExtra);
      n_++;
      depth_--;
      return nullptr;
    }
    return InvalidChar("after object value (expecting ',' or '}')");
  }
}

}  // namespace

base::Error Parse(std::span<char> b, Value* v) {
  *v = Value();
  Parser p(b);
  base::Error err = p.ParseNext(*v);
  if (!err && !p.AtEnd()) err = p.InvalidChar("after top-level value");
  if (!err) return nullptr;
  // Lines count line feeds before the offset; columns count bytes from 1.
  const std::string_view before(b.data(), std::min(p.pos(), b.size()));
  const size_t lines = size_t(std::count(before.begin(), before.end(), '\n'));
  const size_t lastLF = before.rfind('\n');
  const size_t column =
      lastLF == std::string_view::npos ? before.size() + 1 : before.size() - lastLF;
  return base::Errorf("hujson: line %d, column %d: %w", lines + 1, column, err);
}

base::Result<Value> Parse(std::span<char> b) {
  Value v;
  if (base::Error err = Parse(b, &v)) return base::Unexpected(err);
  return v;
}

base::Result<std::string> Standardize(std::span<char> b) {
  // Well-formed input, the common case, is standardized in one pass without building a tree.
  if (std::string out; detail::FastStandardize(b, &out)) return out;
  Value v;
  if (base::Error err = Parse(b, &v)) return base::Unexpected(err);
  v.Standardize();
  return v.Pack();
}

}  // namespace hujson
