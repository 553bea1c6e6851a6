// Logf, the printf-style logging function that components take, and its wrappers: a fixed
// prefix, per-format rate limiting, suppression of repeated lines, a waiting limiter, structured
// JSON records and lazily formatted arguments.
//
//   logf("magicsock: %v", err);
//
// A call hands the format and its arguments, still unformatted, to the function inside; a
// wrapper can therefore key on the format text (the rate limiter does) and formats only the
// lines it keeps. Arguments refer to the caller's values and are valid during the call only.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/errors.h"
#include "base/format.h"
#include "base/time.h"

namespace types::logger {

// One type-erased log argument (see base/format.h).
using Arg = base::fmt_detail::Arg;
// The clock function taken by the timed wrappers: the current wall time.
using Now = std::function<base::Time()>;

// The logging function. The default Logf discards everything. Safe to call from any thread when
// its function is. Copies share one function object.
class Logf {
 public:
  using Fn = std::function<void(std::string_view format, std::span<const Arg> args)>;

  Logf() = default;
  // Wraps fn, which receives each call's format and arguments.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Logf> && std::is_constructible_v<Fn, F>)
      Logf(F&& fn)  // NOLINT: any matching callable is a Logf
      : fn_(std::make_shared<const Fn>(std::forward<F>(fn))) {}

  // Logs format with args.
  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    if (!fn_) return;
    if constexpr (sizeof...(A) == 0) {
      (*fn_)(format, {});
    } else {
      const Arg list[] = {base::fmt_detail::MakeArg(args)...};
      (*fn_)(format, std::span<const Arg>(list));
    }
  }
  // Logs format with already erased arguments (for wrappers).
  void Call(std::string_view format, std::span<const Arg> args) const {
    if (fn_) (*fn_)(format, args);
  }

  // Writes a structured record {"<recType>":<v as compact JSON>} at the given verbosity level.
  template <class T>
  void JSON(int level, std::string_view recType, const T& v) const;

  // Whether both are the same function (copies of one Logf).
  bool SameAs(const Logf& o) const { return fn_ == o.fn_; }
  // False for a Logf that discards by default construction.
  explicit operator bool() const { return fn_ != nullptr; }

 private:
  std::shared_ptr<const Fn> fn_;
};

// A Logf that does nothing.
inline const Logf Discard{};

// The formatted text of one call.
std::string FormatLine(std::string_view format, std::span<const Arg> args);

// Passes prefix + format (the format text, so a '%' in prefix acts as a verb) to logf.
Logf WithPrefix(Logf logf, std::string_view prefix);

// Limits each format text to burst lines, refilled one per interval, tracking at most
// maxCache formats (least recently used evicted). Formats containing one of the exempt texts
// are never limited. With LK_DEBUG_LOG_RATE=all, returns logf itself.
Logf RateLimitedFnWithClock(Logf logf, base::Duration interval, int burst, int maxCache, Now now);
// RateLimitedFnWithClock with the real clock.
Logf RateLimitedFn(Logf logf, base::Duration interval, int burst, int maxCache);

// Drops a line identical to the last logged one within maxInterval of it.
Logf LogOnChange(Logf logf, base::Duration maxInterval, Now now);

// A limiter that waits instead of dropping: burst lines at once, then one per tick; a caller
// waits up to 2 * tick per attempt, or until stop is requested, which drops the line.
Logf SlowLoggerWithClock(std::stop_token stop, Logf logf, base::Duration tick, int burst, Now now);

// A buffered text writer (1024 bytes) handed to an ArgWriter, writing into the line being
// formatted.
class BufWriter {
 public:
  // Appends text.
  void Write(std::string_view s);
  void WriteByte(char c) { Write(std::string_view(&c, 1)); }
  // Appends formatted text.
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Write(base::Sprintf(format, args...));
  }
  // Writes out the buffered text.
  void Flush();

 private:
  friend struct ArgWriter;
  static constexpr size_t kSize = 1024;
  base::FmtState* out_ = nullptr;  // null: a discarding sink
  size_t n_ = 0;
  char buf_[kSize];
};

// A log argument whose text is written by fn, run only when the line is formatted.
struct ArgWriter {
  std::function<void(BufWriter&)> fn;
  void Format(base::FmtState& f, char32_t verb) const;
};

// A log argument whose %v form is v's compact JSON, or "%!JSON-ERROR:<error>" when v can't be
// encoded.
template <class T>
struct AsJSONResult {
  const T* v;
  void Format(base::FmtState& f, char32_t verb) const;
};
template <class T>
AsJSONResult<T> AsJSON(const T& v) {
  return AsJSONResult<T>{&v};
}

// A byte-stream writer that logs each write with the format "%s".
class FuncWriter {
 public:
  explicit FuncWriter(Logf f) : f_(std::move(f)) {}
  // Logs p; reports every byte written.
  base::Result<size_t> Write(std::string_view p) const;

 private:
  Logf f_;
};

// A line logger (no prefix, no date or time) writing through a FuncWriter; each line ends in a
// newline.
class LineLogger {
 public:
  explicit LineLogger(Logf f) : w_(std::move(f)) {}
  template <class... A>
  void Printf(std::string_view format, const A&... args) const {
    Output(base::Sprintf(format, args...));
  }
  template <class... A>
  void Print(const A&... args) const {
    Output(base::Sprint(args...));
  }
  void Output(std::string line) const;

 private:
  FuncWriter w_;
};
// The line logger over logf.
LineLogger StdLogger(Logf logf);
// A Logf writing each line to standard error (a newline added when missing).
Logf StderrLogf();

namespace detail {

// A token bucket; not safe for concurrent use.
struct TokenBucket {
  int64_t remaining;
  int64_t max;
  base::Duration tick;
  base::Time t;  // time of the last whole tick counted

  TokenBucket(base::Duration tick, int64_t max, base::Time now)
      : remaining(max), max(max), tick(tick), t(now) {}
  // Takes a token when one is left.
  bool Get();
  // Counts the whole ticks since t (negative if the clock went back) into remaining.
  void AdvanceTo(base::Time now);
  // Returns n tokens, up to max.
  void Refund(int64_t n);
};

// An argument for v that prints only its type name (under any verb).
template <class T>
void PrintTypeName(base::fmt_detail::Printer& p, const void*, char32_t) {
  base::fmt_detail::PrintValue(p, base::TypeName<T>(), 's');
}
template <class T>
Arg TypeOnlyArg(const T& v) {
  return Arg{&v, &PrintTypeName<T>, base::TypeName<T>(), 0, false, false, false};
}

// Whether the format contains one of the texts exempt from rate limiting.
bool Exempt(std::string_view format);

// A pooled buffer for structured records.
std::string* GetBuffer();
void PutBuffer(std::string* b);

void AppendJSONString(std::string& out, std::string_view s);

template <class T>
concept JSONMarshaler = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<base::Result<std::string>>;
};
template <class T>
concept JSONSequence = std::ranges::range<T> && !std::is_convertible_v<const T&, std::string_view>;

// Appends v's compact JSON. Covers values with a MarshalJSON member, booleans, numbers, strings,
// null, optionals and sequences of these.
template <class T>
base::Error AppendJSON(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (JSONMarshaler<U>) {
    base::Result<std::string> r = v.MarshalJSON();
    if (!r)
      return base::Errorf("json: error calling MarshalJSON for type %s: %v", base::TypeName<U>(),
                          r.error());
    out += *r;
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "null";
  } else if constexpr (std::is_integral_v<U>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!std::isfinite(v)) {
      return base::Errorf("json: unsupported value: %s", std::isnan(v) ? "NaN"
                                                         : v > 0       ? "+Inf"
                                                                       : "-Inf");
    }
    out += base::Sprintf("%v", v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    AppendJSONString(out, std::string_view(v));
  } else if constexpr (base::fmt_detail::IsOptional<U>::value) {
    if (!v) {
      out += "null";
    } else {
      return AppendJSON(out, *v);
    }
  } else if constexpr (JSONSequence<U>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      if (base::Error err = AppendJSON(out, e)) return err;
    }
    out += ']';
  } else {
    static_assert(sizeof(U) == 0, "no JSON form: give the type a MarshalJSON member");
  }
  return nullptr;
}

}  // namespace detail

template <class T>
void Logf::JSON(int level, std::string_view recType, const T& v) const {
  std::string* buf = detail::GetBuffer();
  buf->clear();
  *buf += '{';
  detail::AppendJSONString(*buf, recType);
  *buf += ':';
  if (base::Error err = detail::AppendJSON(*buf, v)) {
    // v need not be printable; its argument serves %T only.
    const Arg args[] = {base::fmt_detail::MakeArg(recType), detail::TypeOnlyArg<T>(v),
                        base::fmt_detail::MakeArg(err)};
    Call("[unexpected]: failed to encode structured JSON log record of type %q / %T: %v", args);
  } else {
    *buf += '}';
    static constexpr char kFormat[] = "[v\0JSON]%d%s";
    const int digit = level % 10;
    (*this)(std::string_view(kFormat, sizeof kFormat - 1), digit, std::string_view(*buf));
  }
  detail::PutBuffer(buf);
}

template <class T>
void AsJSONResult<T>::Format(base::FmtState& f, char32_t /*verb*/) const {
  std::string out;
  if (base::Error err = detail::AppendJSON(out, *v)) {
    f.Write("%!JSON-ERROR:");
    f.Write(err.String());
    return;
  }
  f.Write(out);
}

}  // namespace types::logger
