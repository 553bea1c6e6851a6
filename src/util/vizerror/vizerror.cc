/*
 * Builds errors whose text may be displayed and finds them again along a failure chain.
 */
#include "util/vizerror/vizerror.h"

namespace util::vizerror {

// The same error fills both roles, so its text shows and its causes stay reachable.
base::Error detail::Wrap(base::Error err) { return base::MakeError<Error>(err, err); }

base::Error New(std::string_view text) { return detail::Wrap(base::NewError(std::string(text))); }

base::Error WrapWithMessage(base::Error wrapped, std::string_view publicMsg) {
  return base::MakeError<Error>(base::NewError(std::string(publicMsg)), std::move(wrapped));
}

std::optional<Error> As(const base::Error& err) {
  if (const Error* v = base::As<Error>(err)) return *v;
  return std::nullopt;
}

}  // namespace util::vizerror
