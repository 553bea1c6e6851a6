// A one-pass standardizer for well-formed input: it checks the document as the tree parser
// would and blanks comments and trailing commas in place, without building a tree. Anything it
// is not sure of (any syntax error, a construct it does not handle) makes it give up, leaving
// the buffer as it was; Standardize then takes the tree path, which also gives the exact error.
#include "hujson/fast.h"

#include <cstring>
#include <vector>

#include "base/strings.h"

namespace hujson::detail {

namespace {

constexpr int kMaxDepth = 1000;

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Fast {
 public:
  explicit Fast(std::span<char> b) : b_(b) {}

  bool Run() {
    if (!Value()) return false;
    return n_ == b_.size();
  }

  // Byte ranges to blank once the whole input has been checked.
  struct Range {
    size_t start, end;
  };
  std::vector<Range> blanks;  // comments, blanked in the buffer and the output
  std::vector<size_t> commas;  // trailing commas, blanked in the output only

 private:
  bool AtEnd() const { return n_ >= b_.size(); }
  char Peek() const { return b_[n_]; }

  // Whitespace and comments; comments are recorded for blanking.
  bool Extra() {
    while (n_ < b_.size()) {
      char c = b_[n_];
      if (IsWS(c)) {
        n_++;
        continue;
      }
      if (c != '/' || n_ + 1 >= b_.size()) return true;
      size_t start = n_;
      if (b_[n_ + 1] == '/') {
        size_t i = n_ + 2;
        bool ascii = true;
        for (; i < b_.size() && b_[i] != '\n'; i++) {
          if (static_cast<unsigned char>(b_[i]) >= 0x80) ascii = false;
        }
        if (i >= b_.size()) return false;  // no line end: an error the tree path reports
        std::string_view body(b_.data() + start, i + 1 - start);
        // Line separators are refused in line comments; leave such input to the tree path.
        if (!ascii && (!base::ValidUTF8(body) || body.find("\u2028") != std::string_view::npos ||
                       body.find("\u2029") != std::string_view::npos)) {
          return false;
        }
        n_ = i + 1;
      } else if (b_[n_ + 1] == '*') {
        std::string_view rest(b_.data() + n_ + 2, b_.size() - n_ - 2);
        size_t close = rest.find("*/");
        if (close == std::string_view::npos) return false;
        std::string_view body(b_.data() + start, close + 4);
        for (char ch : body) {
          if (static_cast<unsigned char>(ch) >= 0x80) {
            if (!base::ValidUTF8(body)) return false;
            break;
          }
        }
        n_ = start + close + 4;
      } else {
        return true;
      }
      blanks.push_back({start, n_});
    }
    return true;
  }

  bool Value() {
    if (!Extra()) return false;
    if (AtEnd()) return false;
    switch (Peek()) {
      case '{':
        if (!Object()) return false;
        break;
      case '[':
        if (!Array()) return false;
        break;
      case '"':
        if (!String()) return false;
        break;
      default:
        if (!Bare()) return false;
    }
    return Extra();
  }

  // A string literal, checked as standard JSON.
  bool String() {
    size_t i = n_ + 1;
    while (i < b_.size()) {
      unsigned char c = static_cast<unsigned char>(b_[i]);
      if (c == '"') {
        n_ = i + 1;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i + 1 >= b_.size()) return false;
        char e = b_[i + 1];
        if (e == 'u') {
          if (i + 6 > b_.size()) return false;
          for (size_t k = i + 2; k < i + 6; k++) {
            char h = b_[k];
            if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
              return false;
            }
          }
          i += 6;
          continue;
        }
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return false;
        i += 2;
        continue;
      }
      if (c >= 0x80) {
        base::DecodedRune d = base::DecodeRune(std::string_view(b_.data() + i, b_.size() - i));
        if (d.rune == base::kRuneError && d.size == 1) return false;
        i += size_t(d.size);
        continue;
      }
      i++;
    }
    return false;
  }

  // A bare literal: a JSON number, true, false or null.
  bool Bare() {
    size_t start = n_;
    size_t i = n_;
    auto is_bare = [](char c) {
      return c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
             (c >= 'a' && c <= 'z');
    };
    while (i < b_.size() && is_bare(b_[i])) i++;
    std::string_view lit(b_.data() + start, i - start);
    if (lit.empty()) return false;
    n_ = i;
    if (lit == "true" || lit == "false" || lit == "null") return true;
    return Number(lit);
  }

  static bool Number(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && s[i] == '-') i++;
    if (i >= s.size()) return false;
    if (s[i] == '0') {
      i++;
    } else if (s[i] >= '1' && s[i] <= '9') {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    } else {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t d = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
      if (i == d) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      i++;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
      size_t d = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
      if (i == d) return false;
    }
    return i == s.size();
  }

  // A composite's elements; a trailing comma before the closing bracket is recorded for
  // blanking.
  template <class Elem>
  bool Composite(char close, Elem elem) {
    if (++depth_ > kMaxDepth) return false;
    n_++;  // the opening bracket
    if (!Extra()) return false;
    if (!AtEnd() && Peek() == close) {
      n_++;
      depth_--;
      return true;
    }
    for (;;) {
      if (!elem()) return false;
      if (AtEnd()) return false;
      if (Peek() == close) {
        n_++;
        depth_--;
        return true;
      }
      if (Peek() != ',') return false;
      size_t comma = n_++;
      if (!Extra()) return false;
      if (!AtEnd() && Peek() == close) {
        commas.push_back(comma);
        n_++;
        depth_--;
        return true;
      }
    }
  }

  bool Array() {
    return Composite(']', [&] { return Value(); });
  }

  bool Object() {
    return Composite('}', [&] {
      if (!Extra() || AtEnd() || Peek() != '"' || !String() || !Extra()) return false;
      if (AtEnd() || Peek() != ':') return false;
      n_++;
      return Value();
    });
  }

  std::span<char> b_;
  size_t n_ = 0;
  int depth_ = 0;
};

}  // namespace

bool FastStandardize(std::span<char> b, std::string* out) {
  Fast f(b);
  if (!f.Run()) return false;
  // Blank as the tree path does: in comments every byte other than tab, line feed, carriage
  // return and space becomes a space, in the caller's buffer too; a trailing comma becomes a
  // space in the output.
  for (const auto& r : f.blanks) {
    for (size_t i = r.start; i < r.end; i++) {
      if (!IsWS(b[i])) b[i] = ' ';
    }
  }
  out->assign(b.data(), b.size());
  for (size_t c : f.commas) (*out)[c] = ' ';
  return true;
}

}  // namespace hujson::detail
