// The reflection-driven encoder and decoder behind json.h. Included by json.h only.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/reflect.h"
#include "base/time.h"
#include "base/typename.h"

namespace base::json::detail {

// ---------------------------------------------------------------------------------------------
// Validation, done in full before decoding so that a syntax error leaves the target untouched.

// The element count of an array at input offset `at` (arrays of fewer than two elements are left
// out): decoding reserves vectors to their final size.
struct ArrayCount {
  uint32_t at;
  uint32_t n;
};

// Checks that input is one JSON value with whitespace around it, within opts' limits, and
// appends the counts of its arrays in input order. Returns the syntax error when it is not.
Error Validate(std::string_view input, size_t base, const DecodeOptions& opts,
               std::vector<ArrayCount>* counts);
// The scan behind Validate: whether input is valid JSON nested at most max_depth deep.
bool Scan(std::string_view input, int max_depth, std::vector<ArrayCount>* counts);
// The reference check that also words the error (a plain reader run); Validate defers to it.
Error ReferenceCheck(std::string_view input, size_t base, const DecodeOptions& opts);

// ---------------------------------------------------------------------------------------------
// Type traits.

template <class T>
concept HasMarshalJSON = requires(const T& v, Writer& w) {
  v.MarshalJSON(w);
};
// The byte form: `Result<std::string> MarshalJSON() const` returns the value's JSON text.
template <class T>
concept HasMarshalJSONBytes = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<Result<std::string>>;
};
template <class T>
concept HasUnmarshalJSON = requires(T& v, std::string_view raw) {
  { v.UnmarshalJSON(raw) } -> std::same_as<Error>;
};
template <class T>
concept HasMarshalText = requires(const T& v) {
  { v.MarshalText() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasUnmarshalText = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::same_as<Error>;
};
// Enums get a text form through free functions found by argument-dependent lookup.
template <class T>
concept HasFreeMarshalText = std::is_enum_v<T> && requires(const T& v) {
  { MarshalText(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFreeUnmarshalText = std::is_enum_v<T> && requires(T& v, std::string_view s) {
  { UnmarshalText(v, s) } -> std::same_as<Error>;
};
template <class T>
concept TextForm = HasMarshalText<T> || HasFreeMarshalText<T>;

template <class T>
constexpr bool kIsByteVector = std::is_same_v<T, std::vector<uint8_t>>;
template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The Go-style name of T in error texts: int64, string, []string, map[string]int, Node.
template <class T>
std::string TypeLabel() {
  if constexpr (std::is_same_v<T, RawMessage>) {
    return "RawMessage";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "Value";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (kIsByteVector<T>) {
    return "[]uint8";
  } else if constexpr (reflect::IsVector<T>::value) {
    return "[]" + TypeLabel<typename T::value_type>();
  } else if constexpr (reflect::IsStdArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeLabel<typename T::value_type>();
  } else if constexpr (reflect::IsMap<T>::value) {
    return "map[" + TypeLabel<typename T::key_type>() + "]" + TypeLabel<typename T::mapped_type>();
  } else if constexpr (reflect::IsOptional<T>::value) {
    return "*" + TypeLabel<typename T::value_type>();
  } else if constexpr (reflect::IsSharedPtr<T>::value) {
    return "*" + TypeLabel<std::remove_const_t<typename T::element_type>>();
  } else {
    std::string_view n = TypeName<T>();
    if (n.find('<') == std::string_view::npos) {
      size_t c = n.rfind("::");
      if (c != std::string_view::npos) n = n.substr(c + 2);
    }
    return std::string(n);
  }
}
// ---------------------------------------------------------------------------------------------
// Decoding.

struct DecodeState {
  DecodeState(std::string_view in, size_t b, const DecodeOptions& o,
              const std::vector<ArrayCount>& c)
      : begin(in.data()),
        p(in.data()),
        end(in.data() + in.size()),
        base(b),
        opts(o),
        counts(c.data()),
        ncounts(c.size()) {}
  // The input, already validated; p is the read position. Between values p rests on the first
  // byte of the next value.
  const char* begin;
  const char* p;
  const char* end;
  size_t base;  // offset of the input within the whole stream, for error texts
  const DecodeOptions& opts;
  const ArrayCount* counts;
  size_t ncounts;
  size_t next_count = 0;
  const char* stack_base = nullptr;
  std::string scratch;  // unescaped text of the string last read
  // Set when decoding fails.
  Error err;
  std::unique_ptr<UnmarshalTypeError> type_err;  // filled in on the way up with the field path
  std::string path;
  std::string record;

  char Peek() const { return p < end ? *p : '\0'; }
  void SkipSpace() {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) p++;
  }
  // The element count of the array starting at p, when known (else 0).
  size_t ArrayLen() {
    const uint32_t at = uint32_t(p - begin);
    while (next_count < ncounts && counts[next_count].at < at) next_count++;
    if (next_count < ncounts && counts[next_count].at == at) return counts[next_count++].n;
    return 0;
  }
};

// Reads the string at st.p (its opening quote) and moves past it. The text is a view of the
// input when it holds no escapes and is valid UTF-8, else of *scratch, which gets the unescaped
// text with invalid UTF-8 bytes replaced by U+FFFD.
std::string_view ReadString(DecodeState& st, std::string* scratch);
// Reads the number at st.p and moves past it.
std::string_view ReadNumber(DecodeState& st);
// Moves past the value at st.p.
void SkipValue(DecodeState& st);
// Refuses input the validator let through but the decoder cannot follow (never expected).
bool Malformed(DecodeState& st);

// Calls elem(i) for each element of the array at st.p, with st.p on the element; stops at the
// first false. Leaves st.p past the array.
template <class F>
bool ForEachElement(DecodeState& st, F&& elem) {
  st.p++;
  st.SkipSpace();
  if (st.Peek() == ']') {
    st.p++;
    return true;
  }
  for (size_t i = 0;; i++) {
    if (!elem(i)) return false;
    st.SkipSpace();
    char c = st.Peek();
    st.p++;
    if (c == ']') return true;
    if (c != ',') return Malformed(st);
    st.SkipSpace();
  }
}

// Calls member(key, key_start) for each member of the object at st.p, with st.p on the value;
// stops at the first false. The key may view *kbuf. Leaves st.p past the object.
template <class F>
bool ForEachMember(DecodeState& st, std::string* kbuf, F&& member) {
  st.p++;
  st.SkipSpace();
  if (st.Peek() == '}') {
    st.p++;
    return true;
  }
  for (;;) {
    const char* key_at = st.p;
    if (st.Peek() != '"') return Malformed(st);
    std::string_view key = ReadString(st, kbuf);
    st.SkipSpace();
    if (st.Peek() != ':') return Malformed(st);
    st.p++;
    st.SkipSpace();
    if (!member(key, key_at)) return false;
    st.SkipSpace();
    char c = st.Peek();
    st.p++;
    if (c == '}') return true;
    if (c != ',') return Malformed(st);
    st.SkipSpace();
  }
}

// What the value starting with c is, as Go names it in type errors.
std::string_view KindLabel(char c);
// Records a type mismatch of the value at st.p and returns false.
bool TypeError(DecodeState& st, std::string type, std::string value = {}, Error cause = nullptr);
bool SetError(DecodeState& st, Error err);
bool DepthError(DecodeState& st);
bool UnknownField(DecodeState& st, std::string_view key);
bool StringTagError(DecodeState& st, std::string_view inner, std::string type);
// Builds the final error from the state.
Error FinishError(DecodeState& st);

inline bool StackExhausted(const DecodeState& st) {
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  return size_t(st.stack_base - here) > st.opts.max_stack_bytes;
}

bool DecodeValue(DecodeState& st, Value& v);

// Parses all of s into out; out is left as it was when s is not an integer in T's range.
template <class T>
bool ParseInteger(std::string_view s, T& out) {
  T tmp;
  auto r = std::from_chars(s.data(), s.data() + s.size(), tmp);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  out = tmp;
  return true;
}

// Whether the decimal number text s (digits, a point, an exponent) is below 1 in magnitude.
bool BelowOne(std::string_view s);

// Parses all of s into out; a value too small for T reads as zero of its sign, as Go reads it,
// and one too large is refused.
template <class T>
bool ParseFloat(std::string_view s, T& out) {
  T tmp;
  auto r = std::from_chars(s.data(), s.data() + s.size(), tmp);
  if (r.ptr != s.data() + s.size()) return false;
  if (r.ec == std::errc::result_out_of_range && BelowOne(s)) {
    tmp = s.starts_with('-') ? -T(0) : T(0);
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = tmp;
  return true;
}

template <class T>
bool DecodeNumberText(DecodeState& st, std::string_view text, T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_enum_v<U>) {
    std::underlying_type_t<U> raw{};
    if (!ParseInteger(text, raw)) {
      return TypeError(st, TypeLabel<U>(), "number " + std::string(text));
    }
    v = static_cast<U>(raw);
    return true;
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!ParseFloat(text, v)) return TypeError(st, TypeLabel<U>(), "number " + std::string(text));
    return true;
  } else {
    if (!ParseInteger(text, v)) return TypeError(st, TypeLabel<U>(), "number " + std::string(text));
    return true;
  }
}

template <class T>
bool Decode(DecodeState& st, T& v);

template <class T, uint32_t kOpts>
bool DecodeField(DecodeState& st, T& v) {
  if constexpr ((kOpts & reflect::kAsString) != 0 &&
                (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)) {
    // ",string": the value is a JSON string holding the literal.
    const char c = st.Peek();
    if (c == 'n') {
      st.p += 4;
      return true;
    }
    if (c != '"') return TypeError(st, TypeLabel<T>());
    const char* at = st.p;
    std::string_view inner = ReadString(st, &st.scratch);
    if constexpr (std::is_same_v<T, bool>) {
      if (inner == "true" || inner == "false") {
        v = inner == "true";
        return true;
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      // The content is itself a JSON string.
      std::string s;
      DecodeOptions o = st.opts;
      if (!inner.empty() && inner.front() == '"' && !Unmarshal(inner, s, o)) {
        v = std::move(s);
        return true;
      }
    } else {
      T tmp{};
      bool ok = !inner.empty() &&
                ((inner.front() >= '0' && inner.front() <= '9') || inner.front() == '-');
      if constexpr (std::is_floating_point_v<T>) {
        ok = ok && ParseFloat(inner, tmp);
      } else {
        ok = ok && ParseInteger(inner, tmp);
      }
      if (ok) {
        v = tmp;
        return true;
      }
    }
    st.p = at;
    return StringTagError(st, inner, TypeLabel<T>());
  } else {
    return Decode(st, v);
  }
}

// A record's fields, flattened through embedded records, with per-field thunks.
template <class T>
struct FieldEntry {
  std::string_view key;
  std::string quoted;       // "key": with HTML escaping
  std::string quoted_bare;  // "key": without it
  bool (*decode)(DecodeState&, T&);
  void (*encode)(Writer&, const T&);
  bool (*omit)(const T&);  // null when the field is never omitted
  int depth;
};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.Nanoseconds() == 0;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (reflect::IsOptional<T>::value) {
    // An optional list or map stands for a Go slice or map that may be nil: empty either way.
    if constexpr (reflect::IsVector<typename T::value_type>::value ||
                  reflect::IsMap<typename T::value_type>::value) {
      return !v || v->empty();
    } else {
      return !v;
    }
  } else if constexpr (reflect::IsSharedPtr<T>::value) {
    return !v;
  } else if constexpr (reflect::IsStdArray<T>::value) {
    return std::tuple_size_v<T> == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawMessage> ||
                       reflect::IsVector<T>::value || reflect::IsMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records and other values are never empty
  }
}

template <class T>
void Encode(Writer& w, const T& v);

template <class T, uint32_t kOpts>
void EncodeField(Writer& w, const T& v) {
  if constexpr ((kOpts & reflect::kAsString) != 0 &&
                (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)) {
    std::string tmp;
    Writer inner(&tmp, w.options());
    Encode(inner, v);
    if (inner.error()) return w.SetError(inner.error());
    w.String(tmp);
  } else {
    Encode(w, v);
  }
}

template <class T, class Holder, size_t I>
bool DecodeThunk(DecodeState& st, T& rec) {
  constexpr auto fd = std::get<I>(reflect::FieldsOf<Holder>());
  return DecodeField<typename decltype(fd)::Member, fd.opts>(st,
                                                             static_cast<Holder&>(rec).*(fd.ptr));
}
template <class T, class Holder, size_t I>
void EncodeThunk(Writer& w, const T& rec) {
  constexpr auto fd = std::get<I>(reflect::FieldsOf<Holder>());
  EncodeField<typename decltype(fd)::Member, fd.opts>(w, static_cast<const Holder&>(rec).*(fd.ptr));
}
template <class T, class Holder, size_t I>
bool OmitThunk(const T& rec) {
  constexpr auto fd = std::get<I>(reflect::FieldsOf<Holder>());
  const auto& v = static_cast<const Holder&>(rec).*(fd.ptr);
  if constexpr ((fd.opts & reflect::kOmitEmpty) != 0) {
    if (IsEmptyValue(v)) return true;
  }
  if constexpr ((fd.opts & reflect::kOmitZero) != 0) {
    if (reflect::IsZero(v)) return true;
  }
  return false;
}

std::string QuoteKey(std::string_view key, bool escape_html);
// Drops keys that a shallower field shadows, and keys claimed by several fields at the same
// depth (as Go's embedding rules do). `keys`/`depths` parallel the entries; returns the kept
// indices in order.
std::vector<size_t> ResolveFields(const std::vector<std::string_view>& keys,
                                  const std::vector<int>& depths);
// Finds key among keys: exactly (trying the hint first, then the keys after it), else ignoring
// ASCII case (the first in order); -1 when absent.
int FindKey(const std::string_view* keys, size_t n, std::string_view key, size_t hint);

template <class T, class Holder>
void CollectFields(std::vector<FieldEntry<T>>& out, int depth) {
  constexpr auto fields = reflect::FieldsOf<Holder>();
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using FD = std::remove_cvref_t<decltype(std::get<I>(fields))>;
          if constexpr (reflect::IsEmbed<FD>::value) {
            CollectFields<T, typename FD::Base>(out, depth + 1);
          } else {
            constexpr auto fd = std::get<I>(fields);
            if constexpr ((fd.opts & reflect::kSkip) == 0) {
              FieldEntry<T> e;
              e.key = fd.key;
              e.quoted = QuoteKey(fd.key, true);
              e.quoted_bare = QuoteKey(fd.key, false);
              e.decode = &DecodeThunk<T, Holder, I>;
              e.encode = &EncodeThunk<T, Holder, I>;
              e.omit = (fd.opts & (reflect::kOmitEmpty | reflect::kOmitZero))
                           ? &OmitThunk<T, Holder, I>
                           : nullptr;
              e.depth = depth;
              out.push_back(std::move(e));
            }
          }
        }(),
        ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(fields)>>());
}

template <class T>
struct RecordInfo {
  std::vector<FieldEntry<T>> fields;
  std::vector<std::string_view> keys;
  std::string name;

  static const RecordInfo& Get() {
    static const RecordInfo info = [] {
      RecordInfo r;
      std::vector<FieldEntry<T>> all;
      CollectFields<T, T>(all, 0);
      std::vector<std::string_view> keys;
      std::vector<int> depths;
      for (const auto& e : all) {
        keys.push_back(e.key);
        depths.push_back(e.depth);
      }
      for (size_t i : ResolveFields(keys, depths)) {
        r.fields.push_back(std::move(all[i]));
        r.keys.push_back(r.fields.back().key);
      }
      r.name = TypeLabel<T>();
      return r;
    }();
    return info;
  }
};

template <class T>
bool DecodeRecord(DecodeState& st, T& v) {
  if (StackExhausted(st)) return DepthError(st);
  if (st.Peek() != '{') return TypeError(st, TypeLabel<T>());
  const RecordInfo<T>& info = RecordInfo<T>::Get();
  size_t hint = 0;
  return ForEachMember(st, &st.scratch, [&](std::string_view key, const char*) {
    int i = FindKey(info.keys.data(), info.keys.size(), key, hint);
    if (i < 0) {
      if (st.opts.disallow_unknown_fields) return UnknownField(st, key);
      SkipValue(st);
      return true;
    }
    hint = size_t(i) + 1;
    const FieldEntry<T>& f = info.fields[size_t(i)];
    if (!f.decode(st, v)) {
      if (st.type_err) {
        st.path.insert(0, f.key);
        st.path.insert(0, 1, '.');
        st.record = info.name;
      }
      return false;
    }
    return true;
  });
}

template <class K>
bool DecodeMapKey(DecodeState& st, std::string_view text, K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    key.assign(text);
    return true;
  } else if constexpr (HasUnmarshalText<K>) {
    if (Error err = key.UnmarshalText(text)) return TypeError(st, TypeLabel<K>(), "string", err);
    return true;
  } else if constexpr (HasFreeUnmarshalText<K>) {
    if (Error err = UnmarshalText(key, text)) return TypeError(st, TypeLabel<K>(), "string", err);
    return true;
  } else if constexpr (kIsInteger<K>) {
    if (!ParseInteger(text, key)) {
      return TypeError(st, TypeLabel<K>(), "number " + std::string(text));
    }
    return true;
  } else {
    static_assert(sizeof(K) == 0, "json: map keys must be strings, integers or text forms");
  }
}

template <class T>
bool Decode(DecodeState& st, T& v) {
  using U = std::remove_cv_t<T>;
  const char c = st.Peek();
  if constexpr (std::is_same_v<U, RawMessage>) {
    const char* at = st.p;
    SkipValue(st);
    v = RawMessage(std::string(at, size_t(st.p - at)));
    return true;
  } else if constexpr (std::is_same_v<U, Value>) {
    return DecodeValue(st, v);
  } else if constexpr (HasUnmarshalJSON<U>) {
    const char* at = st.p;
    SkipValue(st);
    if (Error err = v.UnmarshalJSON(std::string_view(at, size_t(st.p - at)))) {
      st.p = at;
      return SetError(st, err);
    }
    return true;
  } else {
    if (c == 'n') {
      // null clears what can be absent and leaves everything else as it was.
      if constexpr (reflect::IsOptional<U>::value || reflect::IsSharedPtr<U>::value) {
        v.reset();
      } else if constexpr (reflect::IsVector<U>::value || reflect::IsMap<U>::value) {
        v.clear();
      }
      st.p += 4;
      return true;
    }
    if constexpr (HasUnmarshalText<U> || HasFreeUnmarshalText<U>) {
      if (c != '"') return TypeError(st, TypeLabel<U>());
      const char* at = st.p;
      std::string_view text = ReadString(st, &st.scratch);
      Error err;
      if constexpr (HasUnmarshalText<U>) {
        err = v.UnmarshalText(text);
      } else {
        err = UnmarshalText(v, text);
      }
      if (err) {
        st.p = at;
        return TypeError(st, TypeLabel<U>(), "string", err);
      }
      return true;
    } else if constexpr (std::is_same_v<U, bool>) {
      if (c != 't' && c != 'f') return TypeError(st, "bool");
      v = c == 't';
      st.p += c == 't' ? 4 : 5;
      return true;
    } else if constexpr (std::is_same_v<U, Duration>) {
      if (c != '-' && (c < '0' || c > '9')) return TypeError(st, "Duration");
      const char* at = st.p;
      std::string_view text = ReadNumber(st);
      int64_t ns;
      if (!ParseInteger(text, ns)) {
        st.p = at;
        return TypeError(st, "Duration", "number " + std::string(text));
      }
      v = Duration(ns);
      return true;
    } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U>) {
      if (c != '-' && (c < '0' || c > '9')) return TypeError(st, TypeLabel<U>());
      const char* at = st.p;
      std::string_view text = ReadNumber(st);
      const char* past = st.p;
      st.p = at;  // a range error names the number's offset
      if (!DecodeNumberText(st, text, v)) return false;
      st.p = past;
      return true;
    } else if constexpr (std::is_same_v<U, std::string>) {
      if (c != '"') return TypeError(st, "string");
      v.assign(ReadString(st, &st.scratch));
      return true;
    } else if constexpr (reflect::IsOptional<U>::value) {
      if (!v) v.emplace();
      return Decode(st, *v);
    } else if constexpr (reflect::IsSharedPtr<U>::value) {
      auto fresh = std::make_shared<std::remove_const_t<typename U::element_type>>();
      if (!Decode(st, *fresh)) return false;
      v = std::move(fresh);
      return true;
    } else if constexpr (kIsByteVector<U>) {
      if (c != '"') return TypeError(st, "[]uint8");
      const char* at = st.p;
      std::string_view text = ReadString(st, &st.scratch);
      v.clear();
      if (Error err = Base64::Std.AppendDecode(v, text)) {
        st.p = at;
        return TypeError(st, "[]uint8", "string", err);
      }
      return true;
    } else if constexpr (reflect::IsVector<U>::value || reflect::IsStdArray<U>::value) {
      if (c != '[') return TypeError(st, TypeLabel<U>());
      size_t n = 0;
      if constexpr (reflect::IsVector<U>::value) {
        v.clear();
        if (size_t len = st.ArrayLen()) v.reserve(len);
      }
      bool ok = ForEachElement(st, [&](size_t i) {
        n = i + 1;
        bool done;
        if constexpr (reflect::IsVector<U>::value) {
          done = Decode(st, v.emplace_back());
        } else if (i < v.size()) {
          done = Decode(st, v[i]);
        } else {
          SkipValue(st);  // a fixed array ignores extra elements
          done = true;
        }
        if (!done && st.type_err) st.path.insert(0, "[" + std::to_string(i) + "]");
        return done;
      });
      if (!ok) return false;
      if constexpr (reflect::IsStdArray<U>::value) {
        for (size_t i = n; i < v.size(); i++) v[i] = typename U::value_type{};
      }
      return true;
    } else if constexpr (reflect::IsMap<U>::value) {
      if (c != '{') return TypeError(st, TypeLabel<U>());
      std::string kbuf;
      return ForEachMember(st, &kbuf, [&](std::string_view text, const char* key_at) {
        typename U::key_type key{};
        const char* at = st.p;
        st.p = key_at;
        if (!DecodeMapKey(st, text, key)) return false;
        st.p = at;
        typename U::mapped_type val{};
        if (!Decode(st, val)) {
          if (st.type_err) st.path.insert(0, "." + std::string(text));
          return false;
        }
        v.insert_or_assign(std::move(key), std::move(val));
        return true;
      });
    } else if constexpr (reflect::IsRecord<U>) {
      return DecodeRecord(st, v);
    } else {
      static_assert(sizeof(U) == 0, "json: type cannot be decoded; declare it with LK_RECORD");
    }
  }
}

template <class T>
Error UnmarshalAt(std::string_view data, size_t base, T& v, const DecodeOptions& opts) {
  std::vector<ArrayCount> counts;
  if (Error err = Validate(data, base, opts, &counts)) return err;
  DecodeState st(data, base, opts, counts);
  st.stack_base = static_cast<const char*>(__builtin_frame_address(0));
  st.SkipSpace();
  if (!Decode(st, v)) return FinishError(st);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Encoding.

void EncodeValue(Writer& w, const Value& v);
void EncodeRaw(Writer& w, const RawMessage& m);
Error NotFiniteError(double f);
Error MarshalerError(std::string type, Error err);

template <class K>
std::string MapKeyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(k));
  } else if constexpr (HasMarshalText<K>) {
    return std::string(k.MarshalText());
  } else if constexpr (HasFreeMarshalText<K>) {
    return std::string(MarshalText(k));
  } else if constexpr (kIsInteger<K>) {
    return std::to_string(k);
  } else {
    static_assert(sizeof(K) == 0, "json: map keys must be strings, integers or text forms");
  }
}

template <class T>
void Encode(Writer& w, const T& v) {
  using U = std::remove_cv_t<T>;
  if (w.error()) return;
  if constexpr (std::is_same_v<U, RawMessage>) {
    EncodeRaw(w, v);
  } else if constexpr (std::is_same_v<U, Value>) {
    EncodeValue(w, v);
  } else if constexpr (HasMarshalJSON<U>) {
    if constexpr (std::is_same_v<decltype(v.MarshalJSON(w)), Error>) {
      if (Error err = v.MarshalJSON(w)) {
        w.SetError(MarshalerError(TypeLabel<U>(), err));
      }
    } else {
      v.MarshalJSON(w);
    }
  } else if constexpr (HasMarshalJSONBytes<U>) {
    Result<std::string> r = v.MarshalJSON();
    if (!r) {
      w.SetError(MarshalerError(TypeLabel<U>(), r.error()));
    } else {
      w.Raw(*r);
    }
  } else if constexpr (HasMarshalText<U>) {
    w.String(v.MarshalText());
  } else if constexpr (HasFreeMarshalText<U>) {
    w.String(MarshalText(v));
  } else if constexpr (std::is_same_v<U, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<U, Duration>) {
    w.Int(v.Nanoseconds());
  } else if constexpr (std::is_enum_v<U>) {
    Encode(w, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (kIsInteger<U> && std::is_signed_v<U>) {
    w.Int(int64_t(v));
  } else if constexpr (kIsInteger<U>) {
    w.Uint(uint64_t(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    w.Float(double(v), sizeof(U) == 4);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (reflect::IsOptional<U>::value || reflect::IsSharedPtr<U>::value) {
    if (!v) {
      w.Null();
    } else {
      Encode(w, *v);
    }
  } else if constexpr (kIsByteVector<U>) {
    std::string s;
    Base64::Std.AppendEncode(s, v);
    w.String(s);
  } else if constexpr (reflect::IsVector<U>::value || reflect::IsStdArray<U>::value) {
    w.BeginArray();
    for (const auto& e : v) Encode(w, e);
    w.EndArray();
  } else if constexpr (reflect::IsMap<U>::value) {
    using K = typename U::key_type;
    w.BeginObject();
    if constexpr (std::is_same_v<U, std::map<std::string, typename U::mapped_type>>) {
      for (const auto& [k, e] : v) {  // already in byte order
        w.Key(k);
        Encode(w, e);
      }
    } else {
      std::vector<std::pair<std::string, const typename U::mapped_type*>> entries;
      entries.reserve(v.size());
      for (const auto& [k, e] : v) entries.emplace_back(MapKeyText<K>(k), &e);
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, e] : entries) {
        w.Key(k);
        Encode(w, *e);
      }
    }
    w.EndObject();
  } else if constexpr (reflect::IsRecord<U>) {
    const RecordInfo<U>& info = RecordInfo<U>::Get();
    bool html = w.options().escape_html;
    w.BeginObject();
    for (const FieldEntry<U>& f : info.fields) {
      if (f.omit && f.omit(v)) continue;
      w.RawKey(html ? f.quoted : f.quoted_bare);
      f.encode(w, v);
    }
    w.EndObject();
  } else {
    static_assert(sizeof(U) == 0, "json: type cannot be encoded; declare it with LK_RECORD");
  }
}

}  // namespace base::json::detail

namespace base::json {

template <class T>
Error AppendMarshal(std::string& out, const T& v, const EncodeOptions& opts) {
  size_t keep = out.size();
  Writer w(&out, opts);
  detail::Encode(w, v);
  if (w.error()) {
    out.resize(keep);
    return w.error();
  }
  return nullptr;
}

template <class T>
Result<std::string> Marshal(const T& v, const EncodeOptions& opts) {
  std::string out;
  if (Error err = AppendMarshal(out, v, opts)) return Unexpected(err);
  return out;
}

template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent,
                                  const EncodeOptions& opts) {
  auto compact = Marshal(v, opts);
  if (!compact) return compact;
  std::string out;
  if (Error err = Indent(out, *compact, prefix, indent)) return Unexpected(err);
  return out;
}

template <class T>
Error Unmarshal(std::string_view data, T& v, const DecodeOptions& opts) {
  return detail::UnmarshalAt(data, 0, v, opts);
}

template <class T>
Error Decoder::Decode(T& v) {
  std::string_view value;
  size_t offset = 0;
  if (Error err = Next(&value, &offset)) return err;
  Error err = detail::UnmarshalAt(value, offset, v, opts_);
  if (err && As<SyntaxError>(err)) sticky_ = err;  // the stream cannot be resynchronised
  return err;
}

}  // namespace base::json
