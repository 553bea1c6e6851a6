// The syntax tree: extras, literals, standardizing, packing, offsets and cloning.
#include "hujson/hujson.h"
#include "hujson/text.h"

namespace hujson {

// Borrows b instead of copying it: b must outlive the extra, and Blank writes straight into it. An
// empty b still counts as present, which matters to the trailing comma rule.
Extra Extra::Ref(std::span<char> b) {
  Extra e;
  e.present_ = true;
  e.bytes_ = b;
  return e;
}

std::string_view Extra::View() const {
  if (const auto* s = std::get_if<std::string>(&bytes_)) return *s;
  const auto& sp = std::get<std::span<char>>(bytes_);
  return std::string_view(sp.data(), sp.size());
}

// Overwrites in place and keeps length and whitespace, so line breaks and the offsets of
// everything after it stay as they were.
void Extra::Blank() {
  std::span<char> b;
  if (auto* s = std::get_if<std::string>(&bytes_)) {
    b = std::span<char>(s->data(), s->size());
  } else {
    b = std::get<std::span<char>>(bytes_);
  }
  for (char& c : b) {
    if (!text::IsSpace(c)) c = ' ';
  }
}

// Borrows b, which must outlive the literal; Clone is the way to get one that owns its bytes.
Literal Literal::Ref(std::string_view b) {
  Literal l;
  l.bytes_ = b;
  return l;
}

std::string_view Literal::Bytes() const {
  if (const auto* s = std::get_if<std::string>(&bytes_)) return *s;
  return std::get<std::string_view>(bytes_);
}

// Looks at the first byte alone, so "nope" counts as Null and "-" as Number; IsValid is the full
// check.
Kind Literal::Kind() const {
  std::string_view b = Bytes();
  if (b.empty()) return Kind::Invalid;
  switch (b[0]) {
    case '"':
      return Kind::String;
    case 'f':
      return Kind::False;
    case 'n':
      return Kind::Null;
    case 't':
      return Kind::True;
    case '-':
      return Kind::Number;
    default:
      return b[0] >= '0' && b[0] <= '9' ? Kind::Number : Kind::Invalid;
  }
}

bool Literal::IsValid() const {
  // ValidJSON allows whitespace around a value, but in the tree that belongs to the extras, so
  // both ends are tested here.
  std::string_view b = Bytes();
  return !b.empty() && !text::IsSpace(b.front()) && !text::IsSpace(b.back()) && text::ValidJSON(b);
}

// A string literal that fails to decode falls through and comes back as its raw bytes, like the
// other kinds.
std::string Literal::String() const {
  if (Kind() == Kind::String) {
    if (std::optional<std::string> s = text::DecodeString(Bytes())) return *s;
  }
  return std::string(Bytes());
}

Kind ValueTrimmed::Kind() const {
  // The cases are positions in the variant v_, so reordering its alternatives would change the
  // kinds without a compile error.
  switch (v_.index()) {
    case 1:
      return std::get<Literal>(v_).Kind();
    case 2:
      return Kind::Object;
    case 3:
      return Kind::Array;
    default:
      return Kind::Invalid;
  }
}

Object* ValueTrimmed::AsObject() const {
  const auto* p = std::get_if<std::shared_ptr<Object>>(&v_);
  return p ? p->get() : nullptr;
}

Array* ValueTrimmed::AsArray() const {
  const auto* p = std::get_if<std::shared_ptr<Array>>(&v_);
  return p ? p->get() : nullptr;
}

namespace {

// The last element of a composite: for an object the last member's value. Null when empty.
Value* LastElement(const ValueTrimmed& t) {
  if (Object* o = t.AsObject()) return o->Members.empty() ? nullptr : &o->Members.back().Value;
  if (Array* a = t.AsArray()) return a->Elements.empty() ? nullptr : &a->Elements.back();
  return nullptr;
}

Extra* CompositeAfterExtra(const ValueTrimmed& t) {
  if (Object* o = t.AsObject()) return &o->AfterExtra;
  if (Array* a = t.AsArray()) return &a->AfterExtra;
  return nullptr;
}

// Tree walks recurse once per nesting level; parsed trees are at most kMaxDepth deep.
void StandardizeTree(Value& v) {
  v.BeforeExtra.Blank();
  if (Object* o = v.Trimmed.AsObject()) {
    for (ObjectMember& m : o->Members) {
      StandardizeTree(m.Name);
      StandardizeTree(m.Value);
    }
  } else if (Array* a = v.Trimmed.AsArray()) {
    for (Value& e : a->Elements) StandardizeTree(e);
  }
  if (Extra* after = CompositeAfterExtra(v.Trimmed)) {
    // Blanked before any joining too, so that no comment survives in the caller's buffer.
    after->Blank();
    Value* last = LastElement(v.Trimmed);
    // A present extra on the last element, even an empty one, means a comma followed it. In "[1 ,
    // ]" one byte before the comma, the comma and one byte after it join into three spaces, so the
    // length is unchanged.
    if (last != nullptr && last->AfterExtra.IsPresent()) {
      // The trailing comma becomes a space; the joined text lives in new storage.
      std::string joined(last->AfterExtra.View());
      joined += ' ';
      joined += after->View();
      *after = Extra(std::move(joined));
      // Dropping the extra is what removes the comma, since PackTo writes one after the last
      // element only while it is present.
      last->AfterExtra = Extra();
    }
    after->Blank();
  }
  v.AfterExtra.Blank();
}

// Writes the tree in source order. Brackets, colons and commas are not stored, so they are put
// back here; PackedSize and UpdateOffsetsFrom repeat the walk and its comma rule, and the three
// must change together.
void PackTo(const Value& v, std::string& out) {
  out += v.BeforeExtra.View();
  if (const Literal* l = v.Trimmed.AsLiteral()) {
    out += l->Bytes();
  } else if (const Object* o = v.Trimmed.AsObject()) {
    out += '{';
    for (size_t i = 0; i < o->Members.size(); i++) {
      const ObjectMember& m = o->Members[i];
      PackTo(m.Name, out);
      out += ':';
      PackTo(m.Value, out);
      if (i + 1 < o->Members.size() || m.Value.AfterExtra.IsPresent()) out += ',';
    }
    out += o->AfterExtra.View();
    out += '}';
  } else if (const Array* a = v.Trimmed.AsArray()) {
    out += '[';
    for (size_t i = 0; i < a->Elements.size(); i++) {
      PackTo(a->Elements[i], out);
      if (i + 1 < a->Elements.size() || a->Elements[i].AfterExtra.IsPresent()) out += ',';
    }
    out += a->AfterExtra.View();
    out += ']';
  }
  out += v.AfterExtra.View();
}

// Gives exactly the length PackTo writes, so that Pack can reserve it up front; {"a":1} is 2
// braces + 3 + 1 colon + 1 = 7.
size_t PackedSize(const Value& v) {
  size_t n = v.BeforeExtra.size() + v.AfterExtra.size();
  if (const Literal* l = v.Trimmed.AsLiteral()) {
    n += l->Bytes().size();
  } else if (const Object* o = v.Trimmed.AsObject()) {
    n += 2 + o->AfterExtra.size();
    for (size_t i = 0; i < o->Members.size(); i++) {
      const ObjectMember& m = o->Members[i];
      n += PackedSize(m.Name) + 1 + PackedSize(m.Value);
      if (i + 1 < o->Members.size() || m.Value.AfterExtra.IsPresent()) n++;
    }
  } else if (const Array* a = v.Trimmed.AsArray()) {
    n += 2 + a->AfterExtra.size();
    for (size_t i = 0; i < a->Elements.size(); i++) {
      n += PackedSize(a->Elements[i]);
      if (i + 1 < a->Elements.size() || a->Elements[i].AfterExtra.IsPresent()) n++;
    }
  }
  return n;
}

// On entry n is the position of v's leading extra, on return the one just past its trailing extra.
// A value's own extras lie outside its offsets: " 1 " gets start 1 and end 2, and leaves n at 3.
void UpdateOffsetsFrom(Value& v, int64_t& n) {
  n += int64_t(v.BeforeExtra.size());
  v.StartOffset = n;
  if (const Literal* l = v.Trimmed.AsLiteral()) {
    n += int64_t(l->Bytes().size());
  } else if (Object* o = v.Trimmed.AsObject()) {
    n++;
    for (size_t i = 0; i < o->Members.size(); i++) {
      ObjectMember& m = o->Members[i];
      UpdateOffsetsFrom(m.Name, n);
      n++;
      UpdateOffsetsFrom(m.Value, n);
      if (i + 1 < o->Members.size() || m.Value.AfterExtra.IsPresent()) n++;
    }
    n += int64_t(o->AfterExtra.size()) + 1;
  } else if (Array* a = v.Trimmed.AsArray()) {
    n++;
    for (size_t i = 0; i < a->Elements.size(); i++) {
      UpdateOffsetsFrom(a->Elements[i], n);
      if (i + 1 < a->Elements.size() || a->Elements[i].AfterExtra.IsPresent()) n++;
    }
    n += int64_t(a->AfterExtra.size()) + 1;
  }
  v.EndOffset = n;
  n += int64_t(v.AfterExtra.size());
}

Extra CloneExtra(const Extra& e) {
  if (!e.IsPresent() || e.size() == 0) return Extra();
  return Extra(std::string(e.View()));
}

}  // namespace

void Value::Standardize() {
  StandardizeTree(*this);
  UpdateOffsets();
}

std::string Value::Pack() const {
  std::string out;
  out.reserve(PackedSize(*this));
  PackTo(*this, out);
  return out;
}

// Counts from 0, so it belongs on the root; called on a nested value it would make the offsets
// relative to that value.
void Value::UpdateOffsets() {
  int64_t n = 0;
  UpdateOffsetsFrom(*this, n);
}

// Copies borrowed text into strings of its own, so the clone does not depend on the parsed buffer.
// Offsets are carried over as they stand, even if they are out of date.
Value Value::Clone() const {
  Value c;
  c.BeforeExtra = CloneExtra(BeforeExtra);
  c.StartOffset = StartOffset;
  c.EndOffset = EndOffset;
  c.AfterExtra = CloneExtra(AfterExtra);
  if (const Literal* l = Trimmed.AsLiteral()) {
    c.Trimmed = Literal(std::string(l->Bytes()));
  } else if (const Object* o = Trimmed.AsObject()) {
    auto co = std::make_shared<Object>();
    co->Members.reserve(o->Members.size());
    for (const ObjectMember& m : o->Members) {
      co->Members.push_back({m.Name.Clone(), m.Value.Clone()});
    }
    co->AfterExtra = CloneExtra(o->AfterExtra);
    c.Trimmed = std::move(co);
  } else if (const Array* a = Trimmed.AsArray()) {
    auto ca = std::make_shared<Array>();
    ca->Elements.reserve(a->Elements.size());
    for (const Value& e : a->Elements) ca->Elements.push_back(e.Clone());
    ca->AfterExtra = CloneExtra(a->AfterExtra);
    c.Trimmed = std::move(ca);
  }
  return c;
}

}  // namespace hujson
