// Printf-style formatting with Go's fmt semantics:
//   %v %+v %#v %s %q %d %x %X %o %O %b %e %E %f %F %g %G %t %T %p %w %c %U %%
// with the flags + - # 0 space, width, precision and '*' (taking an int operand). Width counts
// runes.
//
// How a value prints, in order of precedence:
//   1. a member `void Format(base::FmtState& f, char32_t verb) const` takes full control;
//   2. base::Error prints its text (verbs v s q x X); a null Error prints as nil;
//   3. a member `String() const` returning text prints that text (verbs v s q x X); a
//      base::Duration, an integer count at heart, prints its nanoseconds under d o O b c U;
//   4. built-in kinds: booleans, integers, floats, strings, byte lists, pointers, optionals,
//      sequences ([a b c]), maps (map[k:v], keys sorted by operator<), pairs and tuples;
//   5. records declared with LK_RECORD (base/reflect.h) print as {a b}, %+v as {Name:a Age:b},
//      %#v as Type{Name:a, Age:b}.
// A pointer to a record, sequence or map prints as &{...} as an operand and as its address
// inside another value. A wrong verb, a missing or an extra operand prints Go's %!d(string=x),
// %!v(MISSING), %!(EXTRA type=value) and %!(NOVERB) forms rather than failing.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/reflect.h"
#include "base/typename.h"

namespace base {

class FmtState;
class Duration;

namespace fmt_detail {

class Printer;

// One type-erased operand. Building one does not allocate.
struct Arg {
  const void* ptr;
  void (*print)(Printer&, const void*, char32_t verb);
  std::string_view type;  // TypeName of the operand
  int64_t int_value;      // the value, for integers that can serve as a '*' width or precision
  bool is_int;
  bool is_nil;     // nullptr or a null Error: prints as Go's untyped nil
  bool is_string;  // a string kind (for Sprint's spacing)
};

template <class T>
void PrintValue(Printer& p, const T& v, char32_t verb);

// TypeName as a constant, so that no operand pays for computing it.
template <class T>
inline constexpr std::string_view kTypeName = TypeName<T>();

template <class T>
void PrintErased(Printer& p, const void* v, char32_t verb) {
  PrintValue(p, *static_cast<const T*>(v), verb);
}

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> &&
    !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;

template <class T>
Arg MakeArg(const T& v) {
  Arg a{&v, &PrintErased<T>, kTypeName<T>, 0, false, false, false};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (std::is_signed_v<T> || uint64_t(v) <= uint64_t(INT64_MAX)) {
      a.is_int = true;
      a.int_value = static_cast<int64_t>(v);
    }
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.is_nil = true;
  } else if constexpr (std::is_same_v<T, Error>) {
    a.is_nil = v.IsNull();
  } else if constexpr (StringLike<T>) {
    a.is_string = true;
  }
  return a;
}

// Formats into out. When wrapped is non-null (Errorf), the errors given to %w are appended.
void Format(std::string& out, std::string_view format, std::span<const Arg> args,
            std::vector<Error>* wrapped);
// Sprint: each operand as %v, with a space between operands when neither is a string.
void Print(std::string& out, std::span<const Arg> args);
Error MakeFormattedError(std::string msg, std::vector<Error> wrapped);

}  // namespace fmt_detail

// The formatting state handed to a custom Format member.
class FmtState {
 public:
  bool plus = false;    // '+' flag (and not %+v)
  bool minus = false;   // '-' flag: pad on the right
  bool sharp = false;   // '#' flag (and not %#v)
  bool space = false;   // ' ' flag
  bool zero = false;    // '0' flag
  bool plusV = false;   // %+v
  bool sharpV = false;  // %#v
  int width = -1;       // -1 when absent
  int prec = -1;        // -1 when absent

  // Appends raw text.
  void Write(std::string_view s);
  // Appends text padded to the width (in runes), on the right under '-', with zeros under '0'.
  void Pad(std::string_view s);
  // Prints a nested value under the given verb with the current flags.
  template <class T>
  void Print(const T& v, char32_t verb);

 private:
  friend class fmt_detail::Printer;
  explicit FmtState(fmt_detail::Printer* p) : p_(p) {}
  fmt_detail::Printer* p_;
};

// Formats the operands according to format.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    fmt_detail::Format(out, format, {}, nullptr);
  } else {
    const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)...};
    fmt_detail::Format(out, format, list, nullptr);
  }
  return out;
}

// Appends the formatted text to dst.
template <class... A>
void Appendf(std::string& dst, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    fmt_detail::Format(dst, format, {}, nullptr);
  } else {
    const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)...};
    fmt_detail::Format(dst, format, list, nullptr);
  }
}

// The operands as %v prints them, separated by a space where neither side is a string.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)...};
    fmt_detail::Print(out, list);
  }
  return out;
}

// An error whose text is Sprintf's; each Error given to %w is wrapped (one: Unwrap, several:
// UnwrapAll).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string out;
  std::vector<Error> wrapped;
  if constexpr (sizeof...(A) == 0) {
    fmt_detail::Format(out, format, {}, &wrapped);
  } else {
    const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)...};
    fmt_detail::Format(out, format, list, &wrapped);
  }
  return fmt_detail::MakeFormattedError(std::move(out), std::move(wrapped));
}

// ---------------------------------------------------------------------------------------------
// Implementation details: the per-kind printers.

namespace fmt_detail {

template <class T>
concept HasFormat = requires(const T& v, FmtState& f, char32_t verb) {
  v.Format(f, verb);
};

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

// A type that prints through a method (and so a pointer to it prints the pointee's text).
template <class T>
concept HasMethods = HasFormat<T> || HasString<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... A>
struct IsTuple<std::tuple<A...>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

template <class T>
concept MapLike = std::ranges::range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept Sequence = std::ranges::range<T> && !StringLike<T> && !MapLike<T>;

template <class T>
using RangeElem = std::remove_cv_t<std::ranges::range_value_t<T>>;

template <class T>
concept ByteSequence = Sequence<T> && std::ranges::contiguous_range<T> &&
    (std::is_same_v<RangeElem<T>, uint8_t> || std::is_same_v<RangeElem<T>, char> ||
     std::is_same_v<RangeElem<T>, std::byte>);

template <class T>
concept Ordered = requires(const T& a, const T& b) {
  { a < b } -> std::convertible_to<bool>;
};

// Containers whose iteration order already is ascending by operator<.
template <class T>
struct SortedByLess : std::false_type {};
template <class K, class V, class A>
struct SortedByLess<std::map<K, V, std::less<K>, A>> : std::true_type {};
template <class K, class V, class A>
struct SortedByLess<std::map<K, V, std::less<>, A>> : std::true_type {};
template <class K, class A>
struct SortedByLess<std::set<K, std::less<K>, A>> : std::true_type {};
template <class K, class A>
struct SortedByLess<std::set<K, std::less<>, A>> : std::true_type {};

template <class T>
concept UnorderedSet = Sequence<T> && requires {
  typename T::key_type;
} && !SortedByLess<T>::value;

constexpr bool IsTextVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
}
// The verbs that only an integer takes (x, X and q also take text).
constexpr bool IsIntegerVerb(char32_t verb) {
  return verb == 'd' || verb == 'b' || verb == 'o' || verb == 'O' || verb == 'c' || verb == 'U';
}

// The state of one Format call. The primitive printers live in format.cc.
class Printer {
 public:
  Printer(std::string& out, std::vector<Error>* wrapped) : out_(out), wrapped_(wrapped) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  FmtState& state() { return st_; }
  std::string& out() { return out_; }
  int depth() const { return depth_; }
  bool erroring() const { return erroring_; }
  bool SharpV() const { return st_.sharpV; }
  bool PlusV() const { return st_.plusV; }
  void ClearFlags();

  void FmtBool(bool v, char32_t verb);
  void FmtInt(uint64_t bits, bool is_signed, char32_t verb, std::string_view type);
  void FmtFloat(double v, int size_bits, char32_t verb, std::string_view type);
  void FmtString(std::string_view s, char32_t verb, std::string_view type);
  void FmtBytes(std::span<const uint8_t> b, char32_t verb, std::string_view type);
  void FmtPointer(const void* p, char32_t verb, std::string_view type);
  // Go's untyped nil: "<nil>" for %v and %T, %!d(<nil>) otherwise.
  void FmtNil(char32_t verb);
  // %T.
  void FmtType(std::string_view type);
  // "%!d(type=" ... ")": the value in between prints with %v.
  void BadVerbOpen(char32_t verb, std::string_view type);
  void BadVerbClose();
  // Records err for Errorf's %w; false when %w is not allowed here.
  bool Wrap(const Error& err);

  // Composite printing: opens with the type name under %#v, tracks nesting depth.
  void Open(std::string_view type, std::string_view open, std::string_view sharp_open);
  void Sep() { out_ += st_.sharpV ? ", " : " "; }
  void Close(std::string_view close, std::string_view sharp_close);
  void FieldName(std::string_view name) {
    out_ += name;
    out_ += ':';
  }
  void Char(char c) { out_ += c; }

  // Prints a value into a separate string with the current flags (for sorting map keys).
  template <class T>
  std::string Render(const T& v, char32_t verb) {
    std::string tmp;
    Printer sub(tmp, nullptr);
    sub.st_ = st_;
    sub.st_.p_ = &sub;
    sub.depth_ = depth_;
    PrintValue(sub, v, verb);
    return tmp;
  }

  template <class T>
  void BadVerb(const T& v, char32_t verb) {
    BadVerbOpen(verb, kTypeName<T>);
    PrintValue(*this, v, 'v');
    BadVerbClose();
  }

 private:
  friend class base::FmtState;
  void Pad(std::string_view s);
  void WritePadding(int64_t n);
  void Integer(uint64_t u, int base, bool is_signed, char32_t verb, bool upper);
  void Fmt0x64(uint64_t u, bool leading0x);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t u);
  void Float(double v, int size_bits, char verb, int prec);
  void FmtS(std::string_view s);
  void FmtQ(std::string_view s);
  void FmtSbx(std::string_view s, bool upper);

  std::string& out_;
  std::vector<Error>* wrapped_;
  FmtState st_{this};
  int depth_ = 0;
  bool erroring_ = false;
};

template <class R>
void PrintRecord(Printer& p, const R& v, char32_t verb) {
  p.Open(kTypeName<R>, "{", "{");
  bool first = true;
  reflect::ForEachField(v, [&](const auto& field, const auto& value) {
    if (!first) p.Sep();
    first = false;
    if (p.PlusV() || p.SharpV()) p.FieldName(field.name);
    PrintValue(p, value, verb);
  });
  p.Close("}", "}");
}

template <class M>
void PrintMap(Printer& p, const M& m, char32_t verb) {
  using K = typename M::key_type;
  p.Open(kTypeName<M>, "map[", "{");
  auto entry = [&](bool first, const auto& kv) {
    if (!first) p.Sep();
    PrintValue(p, kv.first, verb);
    p.Char(':');
    PrintValue(p, kv.second, verb);
  };
  if constexpr (SortedByLess<M>::value) {
    bool first = true;
    for (const auto& kv : m) {
      entry(first, kv);
      first = false;
    }
  } else if constexpr (Ordered<K>) {
    std::vector<const typename M::value_type*> sorted;
    sorted.reserve(m.size());
    for (const auto& kv : m) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (size_t i = 0; i < sorted.size(); i++) entry(i == 0, *sorted[i]);
  } else {
    // Keys without an order sort by their printed text.
    std::vector<std::pair<std::string, const typename M::value_type*>> sorted;
    for (const auto& kv : m) sorted.emplace_back(p.Render(kv.first, verb), &kv);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < sorted.size(); i++) entry(i == 0, *sorted[i].second);
  }
  p.Close("]", "}");
}

template <class S>
void PrintSequence(Printer& p, const S& s, char32_t verb) {
  p.Open(kTypeName<S>, "[", "{");
  if constexpr (UnorderedSet<S> && Ordered<RangeElem<S>>) {
    std::vector<const RangeElem<S>*> sorted;
    for (const auto& e : s) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return *a < *b; });
    for (size_t i = 0; i < sorted.size(); i++) {
      if (i) p.Sep();
      PrintValue(p, *sorted[i], verb);
    }
  } else {
    bool first = true;
    for (auto it = std::ranges::begin(s); it != std::ranges::end(s); ++it) {
      if (!first) p.Sep();
      first = false;
      // Binding to the value type also turns proxies (vector<bool>) into values.
      const RangeElem<S>& e = *it;
      PrintValue(p, e, verb);
    }
  }
  p.Close("]", "}");
}

template <class T>
void PrintValue(Printer& p, const T& v, char32_t verb) {
  using U = std::remove_cvref_t<T>;
  // Untyped nil first: it has no type to print for %T.
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate>) {
    p.FmtNil(verb);
    return;
  } else if constexpr (std::is_same_v<U, Error>) {
    if (v.IsNull()) {
      p.FmtNil(verb);
      return;
    }
  }
  if (verb == 'T') {
    p.FmtType(kTypeName<U>);
    return;
  }
  if (verb == 'w') {
    if constexpr (std::is_same_v<U, Error>) {
      if (p.Wrap(v)) {
        verb = 'v';
      } else {
        p.BadVerb(v, verb);
        return;
      }
    } else {
      p.BadVerb(v, verb);
      return;
    }
  }
  if (verb == 'p') {
    if constexpr (std::is_pointer_v<U> && !StringLike<U>) {
      p.FmtPointer(static_cast<const void*>(v), 'p', kTypeName<U>);
    } else if constexpr (IsSmartPtr<U>::value) {
      p.FmtPointer(static_cast<const void*>(v.get()), 'p', kTypeName<U>);
    } else if constexpr (Sequence<U> && std::ranges::contiguous_range<U>) {
      p.FmtPointer(static_cast<const void*>(std::ranges::data(v)), 'p', kTypeName<U>);
    } else {
      p.BadVerb(v, verb);
    }
    return;
  }

  if constexpr (HasFormat<U>) {
    v.Format(p.state(), verb);
  } else if constexpr (std::is_same_v<U, Error>) {
    if (IsTextVerb(verb)) {
      p.FmtString(v.String(), p.SharpV() ? 's' : verb, kTypeName<U>);
    } else if (p.erroring()) {
      p.FmtString(v.String(), 's', kTypeName<U>);
    } else {
      p.BadVerb(v, verb);
    }
  } else if constexpr (HasString<U>) {
    if constexpr (reflect::IsRecord<U>) {
      // Under %#v and in an error text a record shows its fields, as Go's reflection would.
      if (p.SharpV() || p.erroring() || !IsTextVerb(verb)) {
        PrintRecord(p, v, verb);
        return;
      }
    }
    if (IsTextVerb(verb) || p.erroring()) {
      const auto& text = v.String();
      p.FmtString(std::string_view(text), p.SharpV() || p.erroring() ? 's' : verb, kTypeName<U>);
    } else {
      if constexpr (std::is_same_v<U, Duration>) {
        // A duration is a count of nanoseconds: the integer verbs print the count.
        if (IsIntegerVerb(verb)) {
          p.FmtInt(static_cast<uint64_t>(v.Nanoseconds()), true, verb, kTypeName<U>);
          return;
        }
      }
      p.BadVerb(v, verb);
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    p.FmtBool(v, verb);
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, char8_t>) {
    // A lone char prints as its byte value (as Go's byte does); %c and %q print the character.
    p.FmtInt(static_cast<uint8_t>(v), false, verb, "uint8");
  } else if constexpr (std::is_same_v<U, char32_t>) {
    p.FmtInt(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))), true, verb,
             "int32");
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      p.FmtInt(static_cast<uint64_t>(static_cast<int64_t>(v)), true, verb, kTypeName<U>);
    } else {
      p.FmtInt(static_cast<uint64_t>(v), false, verb, kTypeName<U>);
    }
  } else if constexpr (std::is_enum_v<U>) {
    PrintValue(p, static_cast<std::underlying_type_t<U>>(v), verb);
  } else if constexpr (std::is_floating_point_v<U>) {
    p.FmtFloat(static_cast<double>(v), sizeof(U) == 4 ? 32 : 64, verb, kTypeName<U>);
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>) {
    p.FmtString(std::string_view(v, strnlen(v, std::extent_v<U>)), verb, "string");
  } else if constexpr (std::is_pointer_v<U> && StringLike<U>) {
    if (v == nullptr) {
      p.FmtNil(verb);
    } else {
      p.FmtString(std::string_view(v), verb, "string");
    }
  } else if constexpr (StringLike<U>) {
    p.FmtString(std::string_view(v), verb, "string");
  } else if constexpr (IsOptional<U>::value) {
    if (v.has_value()) {
      PrintValue(p, *v, verb);
    } else {
      p.FmtNil(verb);
    }
  } else if constexpr (IsSmartPtr<U>::value || std::is_pointer_v<U>) {
    using Elem = std::remove_cvref_t<decltype(*v)>;
    const void* raw = nullptr;
    if constexpr (std::is_pointer_v<U>) {
      raw = static_cast<const void*>(v);
    } else {
      raw = static_cast<const void*>(v.get());
    }
    if constexpr (HasMethods<Elem> || std::is_same_v<Elem, Error>) {
      // The pointee's methods print it, as Go's method sets include a pointer's.
      if (HasFormat<Elem> || (IsTextVerb(verb) && !p.SharpV())) {
        if (raw == nullptr) {
          p.state().Pad("<nil>");
        } else {
          PrintValue(p, *v, verb);
        }
        return;
      }
    }
    if constexpr (reflect::IsRecord<Elem> || Sequence<Elem> || MapLike<Elem>) {
      // An operand that points to a composite prints as &value; nested, only its address.
      if (p.depth() == 0 && raw != nullptr) {
        p.Char('&');
        PrintValue(p, *v, verb);
        return;
      }
    }
    p.FmtPointer(raw, verb, kTypeName<U>);
  } else if constexpr (IsPair<U>::value) {
    p.Open(kTypeName<U>, "{", "{");
    PrintValue(p, v.first, verb);
    p.Sep();
    PrintValue(p, v.second, verb);
    p.Close("}", "}");
  } else if constexpr (IsTuple<U>::value) {
    p.Open(kTypeName<U>, "{", "{");
    bool first = true;
    std::apply(
        [&](const auto&... e) {
          ((first ? void(first = false) : p.Sep(), PrintValue(p, e, verb)), ...);
        },
        v);
    p.Close("}", "}");
  } else if constexpr (IsVariant<U>::value) {
    std::visit([&](const auto& e) { PrintValue(p, e, verb); }, v);
  } else if constexpr (ByteSequence<U>) {
    auto* data = reinterpret_cast<const uint8_t*>(std::ranges::data(v));
    p.FmtBytes(std::span<const uint8_t>(data, std::ranges::size(v)), verb, kTypeName<U>);
  } else if constexpr (MapLike<U>) {
    PrintMap(p, v, verb);
  } else if constexpr (Sequence<U>) {
    PrintSequence(p, v, verb);
  } else if constexpr (reflect::IsRecord<U>) {
    PrintRecord(p, v, verb);
  } else if constexpr (!std::is_same_v<U, std::nullptr_t> && !std::is_same_v<U, std::monostate>) {
    static_assert(sizeof(U) == 0, "type is not printable: give it String(), Format() or LK_RECORD");
  }
}

}  // namespace fmt_detail

template <class T>
void FmtState::Print(const T& v, char32_t verb) {
  fmt_detail::PrintValue(*p_, v, verb);
}

}  // namespace base
