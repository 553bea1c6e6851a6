// Visible errors: errors whose text is fit to show to users as it is (a bad DNS label, a login
// refusal from the coordination server). The backend finds one along a failure chain with As and
// hands its text to the clients; every other error text stays in logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/format.h"

namespace util::vizerror {

// A visible error: shows publicErr's text and unwraps to wrapped. For errors made by New and
// Errorf the two are the same error.
class Error final : public base::ErrorBase {
 public:
  Error(base::Error publicErr, base::Error wrapped)
      : publicErr_(std::move(publicErr)), wrapped_(std::move(wrapped)) {}

  // The text of the public error.
  std::string Message() const override { return publicErr_.String(); }
  // The error this one stands for.
  base::Error Unwrap() const override { return wrapped_; }
  // The same text as Message, for printing.
  std::string String() const { return Message(); }

 private:
  base::Error publicErr_;
  base::Error wrapped_;
};

// A visible error with the given text.
base::Error New(std::string_view text);

// A visible error formatted like base::Errorf; unwrapping reaches what %w wrapped.
template <class... A>
base::Error Errorf(std::string_view format, const A&... args);

// A visible error that shows publicMsg but unwraps to wrapped.
base::Error WrapWithMessage(base::Error wrapped, std::string_view publicMsg);

// The first visible error along err's chain (err itself included), if any.
std::optional<Error> As(const base::Error& err);

namespace detail {
// Makes err a visible error of its own text.
base::Error Wrap(base::Error err);
}  // namespace detail

template <class... A>
base::Error Errorf(std::string_view format, const A&... args) {
  return detail::Wrap(base::Errorf(format, args...));
}

}  // namespace util::vizerror
