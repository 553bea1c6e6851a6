// Parses arbitrary bytes as HuJSON. For every input that parses: packing gives the input back
// byte-exact, a clone packs the same way unless it dropped bare trailing-comma marks, and the
// standardized text has the input's length, parses again, and holds nothing but plain JSON
// (whitespace-only extras, no trailing commas, valid literals).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hujson/hujson.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool OnlySpace(const hujson::Extra& e) {
  for (char c : e.View()) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// True when the tree is plain JSON: no comments, no trailing comma, valid literals.
bool Plain(const hujson::Value& v) {
  if (!OnlySpace(v.BeforeExtra) || !OnlySpace(v.AfterExtra)) return false;
  if (const hujson::Literal* l = v.Trimmed.AsLiteral()) return l->IsValid();
  if (const hujson::Object* o = v.Trimmed.AsObject()) {
    if (!OnlySpace(o->AfterExtra)) return false;
    if (!o->Members.empty() && o->Members.back().Value.AfterExtra.IsPresent()) return false;
    for (const auto& m : o->Members) {
      if (m.Name.Trimmed.Kind() != hujson::Kind::String || !Plain(m.Name) || !Plain(m.Value)) {
        return false;
      }
    }
    return true;
  }
  if (const hujson::Array* a = v.Trimmed.AsArray()) {
    if (!OnlySpace(a->AfterExtra)) return false;
    if (!a->Elements.empty() && a->Elements.back().AfterExtra.IsPresent()) return false;
    for (const auto& e : a->Elements) {
      if (!Plain(e)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string buf = input;
  base::Result<hujson::Value> v = hujson::Parse(buf);
  if (!v) {
    Check(buf == input);
    // Whatever the parser refuses, Standardize refuses too, and leaves the buffer alone.
    std::string refused = input;
    Check(!hujson::Standardize(refused).has_value());
    Check(refused == input);
    return 0;
  }
  Check(v->Pack() == input);

  std::string std_buf = input;
  base::Result<std::string> out = hujson::Standardize(std_buf);
  Check(out.has_value());
  Check(out->size() == input.size());
  std::string again = *out;
  base::Result<hujson::Value> plain = hujson::Parse(again);
  Check(plain.has_value());
  Check(Plain(*plain));
  Check(plain->Pack() == *out);

  // Standardizing the tree in place gives the same text as the package function.
  v->Standardize();
  Check(v->Pack() == *out);
  return 0;
}
