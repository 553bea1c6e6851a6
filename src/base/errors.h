// Errors as values: a null Error is success; a non-null one carries a message and, optionally,
// the errors it wraps. Sentinel errors are global Error objects compared by identity.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error;

// The interface an error implementation provides. Custom error types derive from it and are
// wrapped into an Error with MakeError; base::As finds them along the chain.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The error's full text, including the text of anything it wraps where that is part of it.
  virtual std::string Message() const = 0;
  // The single error this one wraps, or null.
  virtual Error Unwrap() const;
  // The errors this one wraps when it wraps several (Join, Errorf with several %w).
  virtual std::vector<Error> UnwrapAll() const;
  // Lets an error claim equivalence with a target beyond identity.
  virtual bool Is(const Error& target) const;
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: `return nullptr;` reads as success
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  // True for a failure.
  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNull() const { return impl_ == nullptr; }

  // The error text; "<nil>" for success.
  std::string String() const;
  // The wrapped error (null when none or when several are wrapped).
  Error Unwrap() const;
  const ErrorBase* Impl() const { return impl_.get(); }

  // Identity: two Errors are equal when they are the same error object.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }
  friend bool operator==(const Error& a, std::nullptr_t) { return a.impl_ == nullptr; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// The result of an operation that yields a T or fails.
template <class T>
using Result = std::expected<T, Error>;

// Wraps an error for returning from a function whose type is Result<T>.
inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }

// A new error with the given text and no cause.
Error NewError(std::string msg);

// A sentinel error: one that is never destroyed, so a thread still running while the process
// exits may return or compare it after static destruction has begun. Declare sentinels as
//   inline const base::Error& ErrNoChanges = base::Sentinel("no changes made to Engine config");
const Error& Sentinel(std::string msg);
// The same for a sentinel of a custom error type.
const Error& Sentinel(Error err);

// Builds an Error around a custom ErrorBase implementation.
template <class E, class... A>
Error MakeError(A&&... args) {
  return Error(std::make_shared<const E>(std::forward<A>(args)...));
}

// Reports whether err or any error it wraps is target (by identity, or by an Is override).
bool Is(const Error& err, const Error& target);

// Finds the first error of implementation type E along err's chain (depth first); null if none.
template <class E>
const E* As(const Error& err);

// Joins the non-null errors into one whose text is their texts joined by newlines; null when
// every one is null. Is and As see each joined error.
Error Join(std::vector<Error> errs);
template <class... E>
Error Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

// Stops the process for a programming error: prints msg and the stack, then aborts.
[[noreturn]] void Fatal(std::string_view msg);

namespace detail {
void WalkErrors(const Error& err, bool (*visit)(const Error&, void*), void* arg);
}  // namespace detail

template <class E>
const E* As(const Error& err) {
  struct State {
    const E* found = nullptr;
  } st;
  detail::WalkErrors(
      err,
      [](const Error& e, void* p) {
        auto* s = static_cast<State*>(p);
        if (auto* hit = dynamic_cast<const E*>(e.Impl())) {
          s->found = hit;
          return false;
        }
        return true;
      },
      &st);
  return st.found;
}

}  // namespace base
