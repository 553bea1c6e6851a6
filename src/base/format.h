// Printf-style formatting with the verbs and flags of the texts this system prints:
//   %v %+v %#v %s %q %d %x %X %o %b %e %f %g %t %T %p %w %c %U %%
// with the flags + - # 0 space, width, precision and '*'.
//
// How a value prints, in order of precedence:
//   1. a member `void Format(base::FmtState& f, char32_t verb) const` takes full control;
//   2. base::Error prints its text (verbs v s q x X);
//   3. a member `String() const` returning text prints that text (verbs v s q x X);
//   4. built-in kinds: booleans, integers, floats, strings, byte lists, pointers, optionals,
//      sequences ([a b c]), maps (map[k:v], keys sorted), pairs and tuples;
//   5. records declared with LK_RECORD (base/reflect.h) print as {a b}, %+v as {Name:a Age:b}.
// A wrong verb, a missing or an extra argument prints the %!v(MISSING) / %!d(string=x) /
// %!(EXTRA type=value) forms rather than failing.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/reflect.h"
#include "base/typename.h"

namespace base {

class FmtState;

namespace fmt_detail {

class Printer;

// One type-erased argument.
struct Arg {
  const void* ptr;
  void (*print)(Printer&, const void*, char32_t verb);
  std::string (*type_name)();
  // Integer arguments can serve as a '*' width or precision.
  bool is_int = false;
  int64_t int_value = 0;
};

template <class T>
void PrintValue(Printer& p, const T& v, char32_t verb);

template <class T>
void PrintErased(Printer& p, const void* v, char32_t verb) {
  PrintValue(p, *static_cast<const T*>(v), verb);
}

template <class T>
std::string TypeNameOf() {
  return std::string(base::TypeName<T>());
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a{&v, &PrintErased<T>, &TypeNameOf<T>};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    a.is_int = true;
    a.int_value = static_cast<int64_t>(v);
  }
  return a;
}

// Formats into out. When wrapped is non-null, the errors given to %w are appended to it.
void Format(std::string& out, std::string_view format, std::span<const Arg> args,
            std::vector<Error>* wrapped);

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
  // Appends text padded to the width.
  void Pad(std::string_view s);
  // Prints a nested value under the given verb with the current flags.
  template <class T>
  void Print(const T& v, char32_t verb);

 private:
  friend class fmt_detail::Printer;
  explicit FmtState(fmt_detail::Printer* p) : p_(p) {}
  fmt_detail::Printer* p_;
};

// Formats the arguments according to format.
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

// The text of values as %v prints them, separated by spaces where neither side is a string.
template <class... A>
std::string Sprint(const A&... args);

// Formats an error: the text as Sprintf gives it, wrapping every argument given to %w.
template <class... A>
Error Errorf(std::string_view format, const A&... args);

namespace fmt_detail {
Error MakeFormattedError(std::string msg, std::vector<Error> wrapped);
}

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
concept HasFormat = requires(const T& v, FmtState& f, char32_t verb) { v.Format(f, verb); };

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> &&
                     !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;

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
concept ByteSequence =
    Sequence<T> && std::ranges::contiguous_range<T> &&
    (std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<T>>, uint8_t> ||
     std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<T>>, std::byte>);

// The printer: state of one Format call. Its primitive operations live in format.cc.
class Printer {
 public:
  Printer(std::string& out, std::vector<Error>* wrapped) : out_(out), wrapped_(wrapped) {}

  FmtState& state() { return st_; }
  void ResetState();
  std::string& out() { return out_; }
  int depth() const { return depth_; }

  void PrintBool(bool v, char32_t verb);
  void PrintInt(uint64_t bits, bool is_signed, int size_bits, char32_t verb,
                const char* type_name);
  void PrintFloat(double v, int size_bits, char32_t verb, const char* type_name);
  void PrintString(std::string_view s, char32_t verb, const char* type_name);
  void PrintBytes(std::span<const uint8_t> b, char32_t verb, const std::string& type_name);
  void PrintPointer(const void* p, char32_t verb, const std::string& type_name);
  void PrintNil(char32_t verb, const std::string& type_name);
  void PrintError(const Error& e, char32_t verb);
  void PrintStringer(const std::string& s, char32_t verb, const std::string& type_name);
  void BadVerb(char32_t verb, const std::string& type_name, const std::string& value_text);
  // Calls a custom Format member with the current state.
  template <class T>
  void PrintCustom(const T& v, char32_t verb) {
    v.Format(st_, verb);
  }

  // Composite printing: "[", "map[", "{" with separators, at depth+1.
  void Open(char32_t verb, std::string_view open, const std::string& type_name);
  void Sep(std::string_view sep);
  void Close(std::string_view close);
  void FieldName(std::string_view name);
  bool SharpV() const { return st_.sharpV; }
  bool PlusV() const { return st_.plusV; }

  // Prints a map's elements sorted by the key's printed text, as "k:v".
  void PrintSortedEntries(std::vector<std::pair<std::string, std::string>>& entries);
  // Renders a nested value to text with the current flags (for sorting map keys).
  template <class T>
  std::string Render(const T& v, char32_t verb) {
    std::string tmp;
    Printer sub(tmp, nullptr);
    sub.st_ = st_;
    sub.st_.p_ = &sub;
    sub.depth_ = depth_ + 1;
    PrintValue(sub, v, verb);
    return tmp;
  }

  std::vector<Error>* wrapped() { return wrapped_; }

 private:
  friend class base::FmtState;
  std::string& out_;
  std::vector<Error>* wrapped_;
  FmtState st_{this};
  int depth_ = 0;
};

template <class R>
void PrintRecord(Printer& p, const R& v, char32_t verb) {
  p.Open(verb, "{", TypeNameOf<R>());
  bool first = true;
  reflect::ForEachField(v, [&](const auto& field, const auto& value) {
    if (!first) p.Sep(p.SharpV() ? ", " : " ");
    first = false;
    if (p.PlusV() || p.SharpV()) p.FieldName(field.name);
    PrintValue(p, value, verb);
  });
  p.Close("}");
}

template <class T>
void PrintValue(Printer& p, const T& v, char32_t verb) {
  using U = std::remove_cvref_t<T>;
  if (verb == 'T') {
    p.PrintString(TypeNameOf<U>(), 's', "string");
    return;
  }
  if constexpr (HasFormat<U>) {
    p.PrintCustom(v, verb);
  } else if constexpr (std::is_same_v<U, Error>) {
    p.PrintError(v, verb);
  } else if constexpr (HasString<U>) {
    if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
      p.PrintStringer(std::string(std::string_view(v.String())), verb, TypeNameOf<U>());
    } else if constexpr (reflect::IsRecord<U>) {
      PrintRecord(p, v, verb);
    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
      PrintValue(p, static_cast<std::underlying_type_t<U>>(v), verb);
    } else {
      p.PrintStringer(std::string(std::string_view(v.String())), verb, TypeNameOf<U>());
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    p.PrintBool(v, verb);
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, char8_t>) {
    // A lone char prints as its byte value (as Go's byte does); %c and %q print the character.
    p.PrintInt(static_cast<uint8_t>(v), false, 8, verb, "uint8");
  } else if constexpr (std::is_same_v<U, char32_t>) {
    p.PrintInt(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))), true, 32,
               verb, "int32");
  } else if constexpr (std::is_integral_v<U>) {
    p.PrintInt(static_cast<uint64_t>(v), std::is_signed_v<U>, int(sizeof(U) * 8), verb,
               TypeName<U>().data());
  } else if constexpr (std::is_enum_v<U>) {
    PrintValue(p, static_cast<std::underlying_type_t<U>>(v), verb);
  } else if constexpr (std::is_floating_point_v<U>) {
    p.PrintFloat(static_cast<double>(v), sizeof(U) == 4 ? 32 : 64, verb, TypeName<U>().data());
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    p.PrintNil(verb, "nil");
  } else if constexpr (StringLike<U>) {
    p.PrintString(std::string_view(v), verb, "string");
  } else if constexpr (IsOptional<U>::value) {
    if (v.has_value()) {
      PrintValue(p, *v, verb);
    } else {
      p.PrintNil(verb, TypeNameOf<U>());
    }
  } else if constexpr (IsSmartPtr<U>::value || std::is_pointer_v<U>) {
    using Elem = std::remove_cvref_t<decltype(*v)>;
    const void* raw = nullptr;
    if constexpr (std::is_pointer_v<U>) {
      raw = static_cast<const void*>(v);
    } else {
      raw = static_cast<const void*>(v.get());
    }
    if (raw == nullptr) {
      p.PrintNil(verb, TypeNameOf<U>());
      return;
    }
    // At the top level a pointer to a record or sequence prints as &value, as Go does.
    if constexpr (reflect::IsRecord<Elem> || Sequence<Elem> || MapLike<Elem>) {
      if (p.depth() == 0 && verb == 'v') {
        p.out() += '&';
        PrintValue(p, *v, verb);
        return;
      }
    }
    p.PrintPointer(raw, verb, TypeNameOf<U>());
  } else if constexpr (IsPair<U>::value) {
    p.Open(verb, "{", TypeNameOf<U>());
    PrintValue(p, v.first, verb);
    p.Sep(" ");
    PrintValue(p, v.second, verb);
    p.Close("}");
  } else if constexpr (IsTuple<U>::value) {
    p.Open(verb, "{", TypeNameOf<U>());
    bool first = true;
    std::apply(
        [&](const auto&... e) {
          ((first ? void(first = false) : p.Sep(" "), PrintValue(p, e, verb)), ...);
        },
        v);
    p.Close("}");
  } else if constexpr (IsVariant<U>::value) {
    std::visit([&](const auto& e) { PrintValue(p, e, verb); }, v);
  } else if constexpr (std::is_same_v<U, std::monostate>) {
    p.PrintNil(verb, "nil");
  } else if constexpr (ByteSequence<U>) {
    auto* data = reinterpret_cast<const uint8_t*>(std::ranges::data(v));
    p.PrintBytes(std::span<const uint8_t>(data, std::ranges::size(v)), verb, TypeNameOf<U>());
  } else if constexpr (MapLike<U>) {
    p.Open(verb, "map[", TypeNameOf<U>());
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [k, val] : v) {
      entries.emplace_back(p.Render(k, verb), p.Render(val, verb));
    }
    p.PrintSortedEntries(entries);
    p.Close("]");
  } else if constexpr (Sequence<U>) {
    p.Open(verb, "[", TypeNameOf<U>());
    bool first = true;
    for (const auto& e : v) {
      if (!first) p.Sep(p.SharpV() ? ", " : " ");
      first = false;
      PrintValue(p, e, verb);
    }
    p.Close("]");
  } else if constexpr (reflect::IsRecord<U>) {
    PrintRecord(p, v, verb);
  } else {
    static_assert(sizeof(U) == 0,
                  "type is not printable: give it String(), Format() or LK_RECORD");
  }
}

}  // namespace fmt_detail

template <class T>
void FmtState::Print(const T& v, char32_t verb) {
  fmt_detail::PrintValue(*p_, v, verb);
}

template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool prev_string = false;
  bool first = true;
  auto one = [&](const auto& a) {
    using U = std::remove_cvref_t<decltype(a)>;
    bool is_string = fmt_detail::StringLike<U>;
    if (!first && !is_string && !prev_string) out += ' ';
    first = false;
    prev_string = is_string;
    Appendf(out, "%v", a);
  };
  (one(args), ...);
  return out;
}

}  // namespace base
